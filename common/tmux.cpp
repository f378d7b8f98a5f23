#include "common/tmux.h"

namespace common::tmux {

std::vector<std::string> Argv(const std::string& socket) {
  std::vector<std::string> argv = {"tmux"};
  if (!socket.empty()) {
    argv.push_back("-S");
    argv.push_back(socket);
  }
  // Without a UTF-8 locale (a service manager's bare environment) tmux writes every byte
  // outside ASCII, and the tabs our formats use as separators, as "_".
  argv.push_back("-u");
  return argv;
}

std::string Arg(std::string_view arg) {
  std::string out(arg);
  if (!out.empty() && out.back() == ';') out.insert(out.size() - 1, "\\");
  return out;
}

std::string ExactTarget(std::string_view target) {
  if (target.empty()) return {};
  char first = target.front();
  if (first == '=' || first == '%' || first == '@' || first == '$') return std::string(target);
  bool hasSession = target.find(':') != std::string_view::npos;
  // "win.1" without a session is a window of the current session: no session name to pin.
  if (!hasSession && target.find('.') != std::string_view::npos) return std::string(target);
  std::string out = "=";
  out.append(target);
  if (!hasSession) out.push_back(':');
  return out;
}

}  // namespace common::tmux
