#include "common/tmux.h"

#include <algorithm>

#include "common/gofmt.h"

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

const Error ErrNoAnswer = Error::Sentinel("tmux did not answer");

namespace {
thread_local std::optional<std::chrono::steady_clock::time_point> requestDeadline;
// A call whose deadline has passed still gets this long: tmux answers at once when it can.
constexpr std::chrono::milliseconds kMinCallTimeout{1};
}  // namespace

Error RunError(const Error& err, std::chrono::milliseconds bound) {
  // Run's own words for a child it ended at the bound ("<name>: timed out after <d>").
  if (!err || err.Message().find(": timed out after ") == std::string::npos) return err;
  return Error::WithCause(ErrNoAnswer,
                          fmt::format("{} within {}", ErrNoAnswer.Message(), common::gofmt::FormatDuration(bound)));
}

Deadline::Deadline(std::chrono::steady_clock::time_point at) : prev_(requestDeadline) {
  requestDeadline = prev_ ? std::min(*prev_, at) : at;
}

Deadline::~Deadline() { requestDeadline = prev_; }

std::chrono::milliseconds CallTimeout(std::chrono::milliseconds perCall) {
  if (!requestDeadline) return perCall;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*requestDeadline - std::chrono::steady_clock::now());
  return std::clamp(left, kMinCallTimeout, std::max(perCall, kMinCallTimeout));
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
