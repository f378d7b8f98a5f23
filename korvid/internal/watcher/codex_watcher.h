#pragma once
// Following a Codex rollout file: the Claude watcher's tailing, with Codex's own line reader,
// refreshes only after polls that read nothing, and skip-existing honoured after a switch.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korvid/internal/watcher/claude_watcher.h"
#include "korvid/internal/watcher/codex_lines.h"
#include "korvid/internal/watcher/watcher.h"

namespace korvid::watcher {

class CodexWatcher;

class codexSessionProvider : public SessionProvider {
 public:
  explicit codexSessionProvider(CodexWatcher* w) : w(w) {}
  AuthoritativeResult AuthoritativeFile(int pid, const std::string& workDir, const std::string& currentPath) override;
  std::vector<SessionCandidate> ListCandidates(const std::string& workDir) override;

 private:
  CodexWatcher* w;
};

class CodexWatcher : public JSONLTailWatcher {
 public:
  using AuthoritativeFileFunc =
      std::function<AuthoritativeResult(int pid, const std::string& workDir, const std::string& currentPath)>;
  // Replaces the provider's open-file lookup (tests).
  void SetAuthoritativeFileFunc(AuthoritativeFileFunc f) { authoritativeFileFunc_ = std::move(f); }

 protected:
  CodexWatcher(std::string path, EventCallback callback);
  std::vector<ConversationEvent> lineEvents(std::string_view line) override;
  bool canRefresh() const override;
  std::unique_ptr<SessionProvider> newProvider() override;

 private:
  friend class codexSessionProvider;
  friend std::shared_ptr<CodexWatcher> NewCodexWatcher(std::string path, EventCallback callback);
  CodexLineReader reader_;  // call names and turn id carry over a switch
  AuthoritativeFileFunc authoritativeFileFunc_;
};

std::shared_ptr<CodexWatcher> NewCodexWatcher(std::string path, EventCallback callback);

// Rollout files below ~/.codex/sessions that the process holds open, in the order met.
std::vector<std::string> codexOpenJSONLForPID(int pid);
// Every rollout file of the working directory below ~/.codex/sessions, in lexical walk order.
std::vector<SessionCandidate> listCodexSessionCandidates(const std::string& workDir);
// Whether the rollout's session_meta line names the working directory (either side empty: yes).
bool codexSessionMatchesWorkDir(const std::string& path, const std::string& workDir);

}  // namespace korvid::watcher
