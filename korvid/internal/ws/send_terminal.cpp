// The two send paths that type into a terminal program: a tmux pane of an attached CLI, and the
// daemon's own pseudo-terminal child, whose permission prompts are dismissed around the send.
#include <array>
#include <thread>
#include <utility>

#include "common/log.h"
#include "common/tmux.h"
#include "common/utf8.h"
#include "korvid/internal/agent/input.h"
#include "korvid/internal/ws/conversation.h"
#include "korvid/internal/ws/methods.h"

namespace korvid::ws {

namespace {

constexpr std::string_view kDismissPrompt = "\t\r\r";

Outcome sent(const RPCRequest& req, const sendRequest& r, bool idResult) {
  json::Object result;
  if (idResult) {
    result["id"] = r.agentId;
  } else {
    result["ok"] = true;
  }
  return okOutcome(req, std::move(result));
}

// Codex takes keys that come fast as a paste, and an Enter within that paste as a line break
// inside the message; on a busy machine it reads text and Enter in one go however long we
// wait between them. So the text goes as a real (bracketed) paste, and the Enter alone after it.
common::Error writeMessage(agent::Agent& a, const std::string& prov, std::string text, bool raw,
                           std::chrono::milliseconds codexEnterDelay) {
  if (prov != "codex" || raw) return a.WriteInput(text);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (common::Error e = a.PasteInput(text)) return e;
  std::this_thread::sleep_for(codexEnterDelay);
  return a.WriteInput("\r");
}

}  // namespace

std::optional<std::string_view> keyToBytes(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kKeys{{
      {"up", "\x1b[A"},
      {"down", "\x1b[B"},
      {"right", "\x1b[C"},
      {"left", "\x1b[D"},
      {"esc", "\x1b"},
      {"tab", "\t"},
      {"enter", "\r"},
      {"backspace", "\x7f"},
      {"ctrl_a", "\x01"},
      {"ctrl_c", "\x03"},
      {"ctrl_d", "\x04"},
      {"ctrl_e", "\x05"},
      {"ctrl_z", "\x1a"},
  }};
  const std::string lower = common::utf8::ToLower(key);
  for (const auto& [name, bytes] : kKeys) {
    if (name == lower) return bytes;
  }
  return std::nullopt;
}

std::string formatTmuxMessageWithImages(const std::string& message, const std::vector<std::string>& paths) {
  if (paths.empty()) return message;
  std::string out = message;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i > 0 || !out.empty()) out.push_back(' ');
    out += paths[i];
  }
  return out;
}

Outcome handleSendTmux(handler& h, const sendRequest& r) {
  agent::Agent& a = *r.agent;
  const std::string prov = a.Provider();
  if (r.caps.RequiresTmuxForegroundValidation) {
    if (common::Error e = agent::ValidateNonShellPane(a.TmuxTarget(), a.TmuxSocket())) {
      // A server that does not answer says nothing of the CLI, which may well run.
      if (e.Is(common::tmux::ErrNoAnswer)) return failOutcome(r.req, kServerError, "send to tmux agent: " + e.Message());
      a.setStatus(agent::StatusStopped);
      return failOutcome(r.req, kServerError, "attached CLI not running in tmux pane: " + e.Message());
    }
  }
  if (auto bad = recordAndBroadcastUserMessage(h, a, r.message, r.tempPaths, r.storedPaths)) {
    return failOutcome(r.req, kServerError, *bad);
  }
  std::string text = r.message;
  if (prov != "hermes" && !r.storedPaths.empty()) text = formatTmuxMessageWithImages(r.message, r.storedPaths);
  if (!r.raw) text += "\n";
  const bool hermes = prov == "hermes";
  if (hermes) a.BeginSend();
  common::Error err = writeMessage(a, prov, text, r.raw, h.server->options().codexEnterDelay);
  if (hermes) a.EndSend();
  if (err) return failOutcome(r.req, kServerError, "write to tmux agent: " + err.Message());
  return sent(r.req, r, true);
}

Outcome handleSendPTY(handler& h, const sendRequest& r) {
  agent::Agent& a = *r.agent;
  const std::string prov = a.Provider();
  const ServerOptions& o = h.server->options();
  if (auto bad = recordAndBroadcastUserMessage(h, a, r.message, r.tempPaths, r.storedPaths)) {
    return failOutcome(r.req, kServerError, *bad);
  }
  std::string text = r.message;
  if (!r.raw) text += "\n";
  if (a.PermissionPromptActive()) {
    if (common::Error e = a.WriteInput(kDismissPrompt)) {
      return failOutcome(r.req, kServerError, "resolve permission prompt: " + e.Message());
    }
    a.SetPermissionPromptActive(false);
    std::this_thread::sleep_for(o.promptDismissDelay);
  }
  if (common::Error e = writeMessage(a, prov, text, r.raw, o.codexEnterDelay)) {
    std::string reason = a.AttachReadOnlyReason();
    if (a.AttachReadOnly() && !reason.empty()) {
      return failOutcome(r.req, kServerError, "write to agent: attached session is read-only: " + reason);
    }
    return failOutcome(r.req, kServerError, "write to agent: " + e.Message());
  }
  for (int i = 0; i < o.promptPolls; ++i) {
    std::this_thread::sleep_for(o.promptPollInterval);
    if (!a.PermissionPromptActive()) continue;
    if (common::Error e = a.WriteInput(kDismissPrompt)) {
      return failOutcome(r.req, kServerError, "resolve permission prompt(after send): " + e.Message());
    }
    a.SetPermissionPromptActive(false);
    std::this_thread::sleep_for(o.promptDismissDelay);
    if (common::Error e = writeMessage(a, prov, text, r.raw, o.codexEnterDelay)) {
      return failOutcome(r.req, kServerError, "re-send after permission prompt: " + e.Message());
    }
    break;
  }
  return sent(r.req, r, false);
}

}  // namespace korvid::ws
