#pragma once
// What one Scan learns of the tmux servers, so each server's pane list is fetched once.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "korvid/internal/scanner/session_activity.h"

namespace korvid::scanner {

// Every Codex rollout header found by one walk of the rollout tree.
struct CodexRollout {
  std::string path;
  std::string sessionID;
  std::string cwd;
};

class ScanContext {
 public:
  // The rollouts under `root`, walked once per scan and shared by every Codex CLI.
  const std::vector<CodexRollout>& codexRollouts(const std::string& root);

  // `list-panes -a` output of a server (empty socket: the default one); none when it failed.
  const std::optional<std::string>& paneList(const std::string& socket);
  // Our own tmux sockets under <tmuxSocketRoot>/tmux-*/, in name order.
  const std::vector<std::string>& sockets();
  // Our own Codex background app servers (see isCodexAppServer), found once per scan.
  const std::vector<int>& codexAppServers();

 private:
  std::map<std::string, std::optional<std::string>> lists_;
  std::optional<std::vector<std::string>> sockets_;
  std::map<std::string, std::vector<CodexRollout>> rollouts_;
  std::optional<std::vector<int>> codexServers_;
};

}  // namespace korvid::scanner
