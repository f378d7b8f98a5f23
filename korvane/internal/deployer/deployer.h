#pragma once
// The remote installer: puts the korvid executable into a folder on a node and starts it, step
// by step over one logged-in SSH connection, copying files with the scp sink protocol.
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "korvane/internal/deployer/ssh_client.h"

namespace korvane::deployer {

constexpr int kDefaultKorvidPort = 7373;

struct Step {
  std::string Kind;     // "mkdir", "exec", "upload", or "config"
  std::string Command;  // mkdir and exec
  std::string Path;     // the remote file of an upload or config; the folder of mkdir
  std::string Data;     // upload: the bytes; config: a JSON object of members to set
  int Mode = 0;         // upload: the file's mode
};

// `s` in single quotes for a POSIX shell, each ' written as '\''.
std::string shellQuote(std::string_view s);

// The remote path word: the shell takes every character literally, "~/" and "$HOME/" become
// the home folder ("$HOME"/'rest').
std::string shellCommandPath(const std::string& path);

// The shell line that starts `binWord` detached (setsid, else nohup), output to /tmp/korvid.log.
std::string startCommand(const std::string& binWord);
// Stops our running daemons, and then waits (10 s at most) until they are gone: one still
// exiting holds the data folder, and the new one would stop at once.
std::string stopDaemonsCommand();
std::string awaitStoppedDaemonsCommand();

// The plan: 8 steps, 10 with a token (the install folder's config.json and the token and port
// set in the login user's ~/.korvid/config.json, which the daemon reads). Nothing is sent.
std::vector<Step> PlanStepsWithToken(const std::string& dir, const std::string& executable, const std::string& token,
                                     int korvidPort = kDefaultKorvidPort);

class Deployer {
 public:
  explicit Deployer(SSHClient& client) : client_(client) {}

  // Runs the plan in order; the first failure ends it with "step %s %q: %w".
  common::Error DeployWithToken(const std::string& dir, const std::string& executable, const std::string& token,
                                int korvidPort = kDefaultKorvidPort);
  common::Error execStep(const Step& step);
  CommandResult runCommand(const std::string& command);
  common::Error scpUpload(const std::string& path, const std::string& data, int mode);

 private:
  common::Error mergeConfig(const Step& step);
  SSHClient& client_;
};

}  // namespace korvane::deployer
