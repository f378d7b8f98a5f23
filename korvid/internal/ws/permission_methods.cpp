// conversation.permission_response, conversation.tool_result and conversation.clear.
#include "common/log.h"
#include "korvid/internal/provider/provider.h"
#include "korvid/internal/pty/process.h"
#include "korvid/internal/ws/conversation.h"
#include "korvid/internal/ws/methods.h"

namespace korvid::ws {

namespace {

std::string_view defaultCodexKey(const std::string& behavior) {
  if (behavior == "allow") return "1";
  if (behavior == "allow_session") return "2";
  return "3";
}

// A line of text for the CLI as its input takes it: a user line for a run that reads
// stream-JSON (plain bytes there would end it), else the text and a line feed.
common::Error writeUserText(agent::Manager& m, agent::Agent& a, const std::string& text) {
  auto streamed = m.WriteStreamJSONUserLine(a.ID, text);
  if (!streamed.ok()) return streamed.error();
  if (*streamed) return {};
  return a.SendText(text, true);
}

void broadcastResolved(handler& h, const ConversationPermissionResponseParams& p) {
  json::Object params;
  params["agentId"] = p.agentId;
  params["requestId"] = p.requestId;
  params["behavior"] = p.behavior;
  h.server->broadcast("2.0", "permission.resolved", params);
}

}  // namespace

// Claude's answer line: compact, keys in byte order, then a line feed. Today's CLI refuses an
// allow whose updatedInput is null, so without one from the client the request's own input
// goes back (and none at all when the request had none).
std::string claudeControlResponse(const ConversationPermissionResponseParams& p,
                                  const std::optional<agent::PermissionRequest>& pending) {
  json::Object inner;
  if (p.behavior == "deny") {
    inner["behavior"] = "deny";
    inner["message"] = p.message;
  } else {
    inner["behavior"] = "allow";
    if (p.updatedInput) {
      inner["updatedInput"] = *p.updatedInput;
    } else if (pending && pending->Input) {
      inner["updatedInput"] = *pending->Input;
    }
    inner["updatedPermissions"] = nullptr;
  }
  json::Object response;
  response["request_id"] = p.requestId;
  response["response"] = std::move(inner);
  response["subtype"] = "success";
  json::Object line;
  line["response"] = std::move(response);
  line["type"] = "control_response";
  return json::Marshal(line) + "\n";
}

namespace {

Outcome conversationPermissionResponse(handler& h, const RPCRequest& req, const ConversationPermissionResponseParams& p) {
  if (p.requestId.empty()) return failOutcome(req, kInvalidParams, "requestId is required");
  if (p.behavior != "allow" && p.behavior != "allow_session" && p.behavior != "deny") {
    return failOutcome(req, kInvalidParams, "behavior must be 'allow', 'allow_session', or 'deny'");
  }
  std::shared_ptr<agent::Agent> a = h.server->manager().Get(p.agentId);
  if (!a) return failOutcome(req, kServerError, store::ErrAgentNotFound.Message());
  std::shared_ptr<agent::PermissionManager> pm = a->PermissionManager();
  std::optional<agent::PermissionRequest> pending = pm->GetRequest(p.requestId);
  if (!pending && pm->IsResolved(p.requestId)) return okTrue(req);  // a repeated answer
  agent::PermissionResponse resp{p.requestId, p.behavior, p.message, p.updatedInput, {}};
  if (!pm->HandleResponse(resp)) {
    return failOutcome(req, kServerError, "permission request not found or already handled");
  }

  auto byKeys = [](std::string_view name) {
    return provider::GetProfile(name).Answers == provider::PermissionAnswer::TerminalKeys;
  };
  // The request names the CLI that raised it, which may not be the agent's provider now.
  if (byKeys(a->Provider()) || (pending && byKeys(pending->Source))) {
    std::string key;
    if (pending && !pending->Options.empty()) {
      for (const auto& o : pending->Options) {
        if (o.Behavior == p.behavior && !o.Key.empty()) {
          key = o.Key;
          break;
        }
      }
      if (key.empty()) return failOutcome(req, kServerError, "no key mapping for behavior " + p.behavior);
    } else {
      key = defaultCodexKey(p.behavior);
    }
    if (common::Error e = a->SendText(key, false)) {
      return failOutcome(req, kServerError, "failed to send permission key to codex: " + e.Message());
    }
    broadcastResolved(h, p);
    return okTrue(req);
  }

  if (std::shared_ptr<pty::Process> proc = a->Process()) {
    if (auto w = proc->Write(claudeControlResponse(p, pending)); !w.ok()) {
      common::Logf("[Permission] Failed to send response to Claude: {}", w.error());
    }
  }
  broadcastResolved(h, p);
  return okTrue(req);
}

Outcome conversationToolResult(handler& h, const RPCRequest& req, const ConversationToolResultParams& p) {
  if (p.toolUseId.empty()) return failOutcome(req, kInvalidParams, "toolUseId is required");
  if (p.content.empty()) return failOutcome(req, kInvalidParams, "content is required");
  agent::Manager& m = h.server->manager();
  std::shared_ptr<agent::Agent> a = m.Get(p.agentId);
  if (!a) return failOutcome(req, kServerError, store::ErrAgentNotFound.Message());
  auto ev = std::make_shared<agent::EventData>();
  (*ev)[agent::keys::kRole] = "user";
  (*ev)[agent::keys::kText] = p.content;
  (*ev)[agent::keys::kRaw] = false;
  (*ev)[agent::keys::kToolUseID] = p.toolUseId;
  auto seq = m.RecordConversationEvent(p.agentId, ev);
  if (!seq.ok()) return failOutcome(req, kServerError, "record response: " + seq.error().Message());
  json::Object params = buildUserMessageBroadcast(*h.server, *a, p.content, {}, 0, *seq);
  params["toolUseId"] = p.toolUseId;
  h.server->broadcast("2.0", "conversation.message", params);
  if (common::Error e = writeUserText(m, *a, p.content)) {
    return failOutcome(req, kServerError, "write to agent: " + e.Message());
  }
  return okTrue(req);
}

Outcome conversationClear(handler& h, const RPCRequest& req, const ConversationClearParams& p) {
  agent::Manager& m = h.server->manager();
  std::shared_ptr<agent::Agent> a = m.Get(p.agentId);
  if (!a) return failOutcome(req, kServerError, store::ErrAgentNotFound.Message());
  // The daemon's history first: when the store refuses, nothing is cleared anywhere and the
  // caller is told; a CLI told first would have lost what the daemon still shows.
  if (common::Error e = m.events().ClearHistory(p.agentId, *a)) {
    common::Logf("[conversationClear] failed to clear persisted history for {}: {}", p.agentId, e);
    return failOutcome(req, kServerError, e.Message());
  }
  common::Error told = writeUserText(m, *a, "/clear");
  // An agent the CLI cannot be told about is still cleared in the daemon. So is one whose run
  // takes no more input: a print-mode run reads its one message and closes its input.
  if (told && (told.Is(agent::ErrNoWritableRuntime) || told.Is(agent::ErrAttachReadOnly) || told.Is(pty::ErrClosed))) {
    told = {};
  }
  a->setStatus(agent::Status::Idle);
  a->ResetWatcherOffset();
  json::Object params;
  params["agentId"] = p.agentId;
  params["nodeId"] = p.nodeId;
  params["sessionId"] = a->ResumeSessionID();
  // Cleared in the daemon either way, so every client learns it.
  h.server->broadcast("2.0", "conversation.cleared", params);
  if (told) return failOutcome(req, kServerError, "failed to clear agent session: " + told.Message());
  return okTrue(req);
}

}  // namespace

void registerPermissionMethods(MethodMap& t) {
  t["conversation.permission_response"] =
      withParams<ConversationPermissionResponseParams>(conversationPermissionResponse);
  t["conversation.tool_result"] = withParams<ConversationToolResultParams>(conversationToolResult);
  t["conversation.clear"] = withParams<ConversationClearParams>(conversationClear);
}

}  // namespace korvid::ws
