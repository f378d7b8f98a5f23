#pragma once
// What one Scan learns of the tmux servers, so each server's pane list is fetched once.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvid::scanner {

class ScanContext {
 public:
  // `list-panes -a` output of a server (empty socket: the default one); none when it failed.
  const std::optional<std::string>& paneList(const std::string& socket);
  // Our own tmux sockets under <tmuxSocketRoot>/tmux-*/, in name order.
  const std::vector<std::string>& sockets();

 private:
  std::map<std::string, std::optional<std::string>> lists_;
  std::optional<std::vector<std::string>> sockets_;
};

}  // namespace korvid::scanner
