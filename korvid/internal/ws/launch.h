#pragma once
// Turning a provider name and what a client gave into the command line of an agent CLI, and the
// few facts the handlers read back from a command line or from Claude's settings.
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace korvid::ws {

inline constexpr const char* kHomeRoot = "/home";

struct Launch {
  std::string provider;
  std::string cmd;
  std::vector<std::string> args;
  std::vector<std::string> env;  // NAME=value, added to the child's environment
};

class AgentService {
 public:
  virtual ~AgentService() = default;
  virtual std::string CurrentOpenCodeModel(const std::vector<std::string>& args) const = 0;
  virtual std::string CurrentPermissionMode(const std::vector<std::string>& args) const = 0;
  virtual std::string FindClaudeSettings() const = 0;
  virtual std::string FindExecutable(const std::string& name) const = 0;
  virtual std::string ProviderIDFromConfig(const std::string& configJSON, const common::json::Object& env,
                                           const std::string& model) const = 0;
  virtual Launch ResolveLaunch(const std::string& provider, const std::string& cmd, const std::vector<std::string>& args,
                               const std::string& sessionID, const std::string& model,
                               const std::string& permissionMode) const = 0;
};

// The one implementation. It keeps no state but where other users' homes are and whose files
// it trusts besides root's (a test points it at a folder and a user of its own).
class agentService : public AgentService {
 public:
  explicit agentService(std::string homeRoot = kHomeRoot, uid_t us = ::geteuid())
      : homeRoot_(std::move(homeRoot)), us_(us) {}
  std::string CurrentOpenCodeModel(const std::vector<std::string>& args) const override;
  std::string CurrentPermissionMode(const std::vector<std::string>& args) const override;
  std::string FindClaudeSettings() const override;
  std::string FindExecutable(const std::string& name) const override;
  std::string ProviderIDFromConfig(const std::string& configJSON, const common::json::Object& env,
                                   const std::string& model) const override;
  Launch ResolveLaunch(const std::string& provider, const std::string& cmd, const std::vector<std::string>& args,
                       const std::string& sessionID, const std::string& model,
                       const std::string& permissionMode) const override;
  const std::string& homeRoot() const { return homeRoot_; }
  uid_t us() const { return us_; }
  // Run before every start of `cmd`: a program under another user's home, found there or stored
  // since, is started only while it still passes trustedForeignFile.
  common::Error CheckLaunchCommand(const std::string& cmd) const;

 private:
  std::string homeRoot_;
  uid_t us_;
};

// Free forms of the two argument readers, for code that holds no service.
std::string CurrentPermissionMode(const std::vector<std::string>& args);
std::string CurrentOpenCodeModel(const std::vector<std::string>& args);

// The names of the directories in `dir` (symbolic links not followed), in byte order; empty
// when it cannot be listed.
std::vector<std::string> subdirectoryNames(const std::string& dir);
// The same for a directory already open.
std::vector<std::string> subdirectoryNamesAt(int dirFd);
// The directories under `homeRoot` (symbolic links not followed), in byte order of their names;
// empty when it cannot be listed.
std::vector<std::string> otherHomes(const std::string& homeRoot);
// A file under another user's home is trusted only when nobody but root or `us` could have put
// it there or changed it: every folder and link on its way, links followed by hand, is owned by
// root or `us` and writable by neither group nor others (common::fs::ResolveTrustedPath). A
// daemon running as root must not take what another user planted or links to.
bool trustedForeignFile(const std::string& path, uid_t us = ::geteuid());

}  // namespace korvid::ws
