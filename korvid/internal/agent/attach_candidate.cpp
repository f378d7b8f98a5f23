/*
 * Decides whether a scanned process is attached, and cuts session ids out of transcript paths.
 * ClassifyAttachCandidate tests the pid, then the gateway daemon, then the provider profile's
 * attach rule, and the first match wins. The daemon test must precede the interactive one, or a
 * gateway running in a tmux pane would be attached as a user's CLI.
 */
#include "korvid/internal/agent/attach_candidate.h"

#include <cstddef>

#include <fmt/format.h>

#include "common/json.h"
#include "common/utf8.h"
#include "korvid/internal/provider/provider.h"

namespace korvid::agent {

namespace {

// A trailing slash leaves an empty element: "/x/dir.jsonl/" gives "".
std::string_view lastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view cutSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

}  // namespace

// The two words must be neighbours in this order, anywhere in the list: {"--x", "Gateway", "RUN"}
// matches at i = 1, {"run", "gateway"} does not. Writing the bound as i + 1 keeps an empty list
// from wrapping below zero.
bool isHermesGatewayRunProcess(const ProcessInfo& p) {
  if (!provider::GetProfile(p.Provider).HasGatewayDaemon) return false;
  // No character outside ASCII folds to a letter of "gateway" or "run", so an ASCII fold is
  // the whole of Unicode simple folding for these two words.
  for (size_t i = 0; i + 1 < p.Args.size(); ++i) {
    if (common::json::KeyEqualFold(p.Args[i], "gateway") && common::json::KeyEqualFold(p.Args[i + 1], "run")) {
      return true;
    }
  }
  return false;
}

bool isHermesInteractiveProcess(const ProcessInfo& p) {
  if (provider::GetProfile(p.Provider).Attach != provider::AttachRule::Interactive) return false;
  // A pane is enough on its own, even when the terminal reads "/dev/null".
  if (!p.TmuxTarget.empty()) return true;
  std::string_view term = common::utf8::TrimSpace(p.Terminal);
  if (term.empty() || term == "/dev/null" || term.starts_with("pipe:")) return false;
  // The first prefix also takes consoles such as "/dev/tty3"; a regular file matches neither.
  return term.starts_with("/dev/tty") || term.starts_with("/dev/pts/");
}

AttachCandidate ClassifyAttachCandidate(const ProcessInfo& p) {
  auto judged = [&p](const char* mode, std::string reason) { return AttachCandidate{p, mode, std::move(reason)}; };
  if (p.PID < 1) return judged("skip", "missing pid");
  if (isHermesGatewayRunProcess(p)) return judged("skip", fmt::format("{} gateway daemon process", p.Provider));
  switch (provider::GetProfile(p.Provider).Attach) {
    case provider::AttachRule::Interactive:
      if (isHermesInteractiveProcess(p)) return judged("auto", fmt::format("interactive {} process", p.Provider));
      return judged("skip", fmt::format("{} process is not interactive", p.Provider));
    case provider::AttachRule::BySession:
      if (!p.SessionID.empty()) return judged("auto", "stable session identity");
      return judged("display", fmt::format("{} process has no stable session id", p.Provider));
    case provider::AttachRule::Any:
      break;
  }
  return judged("auto", "non-claude process");
}

std::string switchSessionIDFromPath(std::string_view path) {
  return std::string(cutSuffix(lastElement(path), ".jsonl"));
}

// The order matters: "abc.json.jsonl" loses both endings and gives "abc", while "abc.jsonl.jsonl"
// loses one and keeps "abc.jsonl".
std::string attachSessionIDFromPath(std::string_view path) {
  return std::string(cutSuffix(cutSuffix(lastElement(path), ".jsonl"), ".json"));
}

}  // namespace korvid::agent
