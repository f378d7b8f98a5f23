/*
 * Builds the params of agent notifications and passes them to broadcast. onOutput chooses one of
 * three methods from the content of an output event. onStatusChange takes the status and name from
 * the notification where they are present, and statusChangedParams supplies the rest from the
 * manager, so an incomplete notification still yields a full picture of a known agent.
 */
#include <optional>

#include "korvid/internal/ws/launch.h"
#include "korvid/internal/ws/provider_snapshot.h"
#include "korvid/internal/ws/server.h"

namespace korvid::ws {

namespace json = common::json;

namespace {

// A missing key goes out as null, so the field is present either way; copyNonEmptyText instead
// leaves the field out.
void copyOrNull(json::Object& out, const EventData& m, std::string_view key) {
  const json::Value* v = m.if_contains(key);
  out[key] = v ? *v : json::Value(nullptr);
}

void copyNonEmptyText(json::Object& out, const EventData& m, std::string_view key) {
  if (auto s = json::GetStringOpt(m, key); s && !s->empty()) out[key] = *s;
}

}  // namespace

void Server::onOutput(const std::string& agentId, const EventData& m) {
  json::Object p;
  p["agentId"] = agentId;
  p["nodeId"] = nodeID_;
  // Tested before the type, so an update ends here and its role, raw flag and kind are not
  // forwarded.
  if (json::GetBool(m, "_update") == true) {
    copyOrNull(p, m, "msg_id");
    copyOrNull(p, m, "text");
    copyOrNull(p, m, "seq");
    copyNonEmptyText(p, m, "sessionId");
    broadcast("2.0", "conversation.message_update", p);
    return;
  }
  if (json::GetStringOpt(m, "type") == "conversation.cleared") {
    copyNonEmptyText(p, m, "sessionId");
    broadcast("2.0", "conversation.cleared", p);
    return;
  }
  copyOrNull(p, m, "role");
  copyOrNull(p, m, "text");
  copyNonEmptyText(p, m, "sessionId");
  // Tests for presence, not truth: a raw of false is sent as false, an absent one stays absent.
  if (auto raw = json::GetBool(m, "raw")) p["raw"] = *raw;
  // Left out when missing, unlike in an update, where it becomes null.
  if (const json::Value* seq = m.if_contains("seq")) p["seq"] = *seq;
  copyNonEmptyText(p, m, "msg_id");
  copyNonEmptyText(p, m, "kind");
  // Looks at what was copied, not at the event: an empty kind was dropped above, and its payloads
  // are dropped with it.
  if (p.contains("kind")) {
    for (std::string_view key : {"askUserQuestion", "exitPlanMode", "permissionRequest"}) {
      if (const json::Value* v = m.if_contains(key)) p[key] = *v;
    }
  }
  broadcast("2.0", "conversation.message", p);
}

void Server::onStatusChange(const std::string& agentId, const json::Object& n) {
  const json::Object* p = json::GetObject(n, "params");
  std::optional<std::string> status;
  // Without a status here, statusChangedParams falls back to the one in the agent's record.
  if (p) status = json::GetStringOpt(*p, "status");
  json::Object params = statusChangedParams(agentId, status);
  if (p) {
    // After a session switch the notification knows the new name before the record does.
    if (const json::Value* name = p->if_contains("name")) params["name"] = *name;
  }
  broadcast("2.0", "agent.status_changed", params);
}

json::Object Server::statusChangedParams(const std::string& agentId, std::optional<std::string> status) {
  json::Object p;
  p["agentId"] = agentId;
  p["nodeId"] = nodeID_;
  std::optional<AgentFacts> a;
  if (auto found = manager_->Get(agentId)) a = AgentFacts::Of(found);
  if (status) {
    p["status"] = *status;
  } else if (a) {
    p["status"] = agent::StatusText(a->status);
  }
  // Derived before the record is required, so an agent the manager does not find still gets these
  // four fields.
  agent::AgentState st = manager_->DeriveAgentState(agentId);
  p["runtimeState"] = st.runtimeState;
  p["sessionState"] = st.sessionState;
  p["sessionStateReason"] = st.sessionStateReason;
  p["sessionControl"] = st.sessionControl;
  // For an unknown agent the params end here, with a status only if the caller gave one.
  if (!a) return p;
  p["name"] = a->name;
  p["provider"] = a->provider;
  p["workDir"] = a->workDir;
  p["projectName"] = projectName(a->workDir);
  p["pid"] = a->pid;
  std::string sid = manager_->GetResumeSessionID(agentId).value_or("");
  p["sessionId"] = sid;
  if (a->attachMode != agent::AttachMode::None) p["attachMode"] = agent::AttachModeText(a->attachMode);
  p["readOnly"] = a->attachReadOnly;
  if (!a->attachReadOnlyReason.empty()) p["readOnlyReason"] = a->attachReadOnlyReason;
  // A recorded current mode wins over the one in the launch arguments.
  p["permissionMode"] =
      a->currentPermissionMode.empty() ? agentService_->CurrentPermissionMode(a->args) : a->currentPermissionMode;
  // The other agents matter only to an unattached agent with a session of its own.
  agentRoster roster;
  if (a->attachMode == agent::AttachMode::None && !sid.empty()) roster = agentRoster::Read(*manager_);
  // Must follow the roster read, whose assignment would replace this entry.
  roster.sessionIDs[agentId] = sid;
  providerSnapshot snap = deriveProviderSnapshot(&*a, roster, providerCache_);
  p["providerState"] = snap.state;
  p["providerScope"] = snap.scope;
  p["providerWriteMode"] = snap.writeMode;
  p["providerReadOnlyReason"] = snap.readOnlyReason;
  p["lastMessageTime"] = lastMessageTime(*manager_, agentId);
  return p;
}

// A failed lookup and an unset time both give 0.
int64_t lastMessageTime(agent::Manager& m, const std::string& agentId) {
  auto t = m.LastConversationEventTime(agentId);
  return t.ok() && *t != common::SysTime{} ? common::UnixMilli(*t) : 0;
}

}  // namespace korvid::ws
