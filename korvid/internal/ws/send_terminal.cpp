// The two send paths that type into a terminal program: a tmux pane of an attached CLI, and the
// daemon's own pseudo-terminal child, whose permission prompts are dismissed around the send.
// Either way the message goes as text through the agent's terminal input, never as keys.
#include <array>
#include <utility>

#include "common/log.h"
#include "common/tmux.h"
#include "common/utf8.h"
#include "korvid/internal/agent/input.h"
#include "korvid/internal/provider/provider.h"
#include "korvid/internal/ws/conversation.h"
#include "korvid/internal/ws/methods.h"

namespace korvid::ws {

namespace {

Outcome sent(const RPCRequest& req, const sendRequest& r, bool idResult) {
  json::Object result;
  if (idResult) {
    result["id"] = r.agentId;
  } else {
    result["ok"] = true;
  }
  return okOutcome(req, std::move(result));
}

// A message the CLI takes starts its turn: the agent works from the moment it is given, as a
// print-mode run does, until the turn's last event. A message not given changes nothing.
template <typename Write>
common::Error writeWorking(agent::Agent& a, Write&& write) {
  const agent::Status before = a.Status();
  a.setStatus(agent::Status::Working);
  common::Error err = write();
  if (err && a.Status() == agent::Status::Working) a.setStatus(before);
  return err;
}

}  // namespace

std::optional<std::string> keyByName(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kKeys{{
      {"up", "Up"},
      {"down", "Down"},
      {"right", "Right"},
      {"left", "Left"},
      {"esc", "Escape"},
      {"tab", "Tab"},
      {"enter", "Enter"},
      {"backspace", "BSpace"},
      {"ctrl_a", "C-a"},
      {"ctrl_c", "C-c"},
      {"ctrl_d", "C-d"},
      {"ctrl_e", "C-e"},
      {"ctrl_z", "C-z"},
  }};
  const std::string lower = common::utf8::ToLower(key);
  for (const auto& [name, agentKey] : kKeys) {
    if (name == lower) return std::string(agentKey);
  }
  return std::nullopt;
}

std::string formatTmuxMessageWithImages(std::string_view message, const std::vector<std::string>& paths) {
  std::string out(message);
  if (paths.empty()) return out;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i > 0 || !out.empty()) out.push_back(' ');
    out += paths[i];
  }
  return out;
}

Outcome handleSendTmux(handler& h, sendRequest r) {
  agent::Agent& a = *r.agent;
  if (r.caps.RequiresTmuxForegroundValidation) {
    if (common::Error e = agent::ValidateNonShellPane({a.TmuxTarget(), a.TmuxSocket()}, a.TmuxRunnerFn())) {
      // A server that does not answer says nothing of the CLI, which may well run.
      if (e.Is(common::tmux::ErrNoAnswer)) return failOutcome(r.req, kServerError, "send to tmux agent: " + e.Message());
      a.setStatus(agent::Status::Stopped);
      return failOutcome(r.req, kServerError, "attached CLI not running in tmux pane: " + e.Message());
    }
  }
  // Images go as their paths after the text; the text alone is recorded. Without any, what is
  // typed is read from the recorded event: the message is held once.
  const provider::Profile& prof = provider::GetProfile(a.Provider());
  const bool withPaths = prof.ImagePathsInText && !r.storedPaths.empty();
  const std::string typedWithPaths = withPaths ? formatTmuxMessageWithImages(r.message, r.storedPaths) : "";
  if (common::Error e = a.Input().CheckText(withPaths ? std::string_view(typedWithPaths) : std::string_view(r.message), !r.raw)) {
    return failOutcome(r.req, kInvalidParams, e.Message());
  }
  auto ev = recordAndBroadcastUserMessage(h, a, std::move(r.message), r.tempPaths, r.storedPaths);
  if (!ev.ok()) return failOutcome(r.req, kServerError, ev.error().Message());
  const std::string_view text = withPaths ? std::string_view(typedWithPaths) : eventText(**ev);
  // Its state-database watcher asks whether a message is on its way.
  const bool marked = prof.Sessions == provider::SessionStore::HermesStateDB;
  if (marked) a.BeginSend();
  common::Error err = writeWorking(a, [&] { return a.SendText(text, !r.raw); });
  if (marked) a.EndSend();
  if (err) return failOutcome(r.req, kServerError, "write to tmux agent: " + err.Message());
  return sent(r.req, r, true);
}

Outcome handleSendPTY(handler& h, sendRequest r) {
  agent::Agent& a = *r.agent;
  const ServerOptions& o = h.server->options();
  if (common::Error e = a.Input().CheckText(r.message, !r.raw)) {
    return failOutcome(r.req, kInvalidParams, e.Message());
  }
  auto ev = recordAndBroadcastUserMessage(h, a, std::move(r.message), r.tempPaths, r.storedPaths);
  if (!ev.ok()) return failOutcome(r.req, kServerError, ev.error().Message());
  const std::string_view text = eventText(**ev);
  // A prompt nobody answered takes the dismiss keys; the message follows once the CLI has
  // drawn again (the prompt going), or at the bound for one that draws nothing.
  auto dismissPrompt = [&]() -> common::Error {
    const uint64_t drawn = a.TerminalOutputCount();
    if (common::Error e = a.Input().Keys(agent::kPromptAnswerKeys)) return e;
    a.ResolvePermissionPrompt();
    a.AwaitTerminalOutput(drawn, o.promptDismissBound);
    return common::Error();
  };
  if (a.PermissionPromptActive()) {
    if (common::Error e = dismissPrompt()) return failOutcome(r.req, kServerError, "resolve permission prompt: " + e.Message());
  }
  if (common::Error e = writeWorking(a, [&] { return a.SendText(text, !r.raw); })) {
    std::string reason = a.AttachReadOnlyReason();
    if (a.AttachReadOnly() && !reason.empty()) {
      return failOutcome(r.req, kServerError, "write to agent: attached session is read-only: " + reason);
    }
    return failOutcome(r.req, kServerError, "write to agent: " + e.Message());
  }
  // A prompt the message brought up swallowed it: dismissed, and the message goes once more.
  if (a.AwaitPermissionPromptFlag(o.promptWatch)) {
    if (common::Error e = dismissPrompt()) {
      return failOutcome(r.req, kServerError, "resolve permission prompt(after send): " + e.Message());
    }
    if (common::Error e = a.SendText(text, !r.raw)) {
      return failOutcome(r.req, kServerError, "re-send after permission prompt: " + e.Message());
    }
  }
  return sent(r.req, r, false);
}

}  // namespace korvid::ws
