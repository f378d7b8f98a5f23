#include <optional>

#include "korvid/internal/ws/launch.h"
#include "korvid/internal/ws/provider_snapshot.h"
#include "korvid/internal/ws/server.h"

namespace korvid::ws {

namespace json = common::json;

namespace {

void copyOrNull(json::Object& out, const EventData& m, std::string_view key) {
  const json::Value* v = m.if_contains(key);
  out[key] = v ? *v : json::Value(nullptr);
}

void copyNonEmptyText(json::Object& out, const EventData& m, std::string_view key) {
  if (auto s = json::GetStringOpt(m, key); s && !s->empty()) out[key] = *s;
}

std::string projectName(std::string_view workDir) {
  if (workDir.empty()) return "";
  while (!workDir.empty() && workDir.back() == '/') workDir.remove_suffix(1);
  if (workDir.empty()) return ".";
  size_t slash = workDir.rfind('/');
  return std::string(slash == std::string_view::npos ? workDir : workDir.substr(slash + 1));
}

}  // namespace

void Server::onOutput(const std::string& agentId, const EventData& m) {
  json::Object p;
  p["agentId"] = agentId;
  p["nodeId"] = nodeID_;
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
  if (auto raw = json::GetBool(m, "raw")) p["raw"] = *raw;
  if (const json::Value* seq = m.if_contains("seq")) p["seq"] = *seq;
  copyNonEmptyText(p, m, "msg_id");
  copyNonEmptyText(p, m, "kind");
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
  std::optional<AgentFacts> a = manager_->Get(agentId);
  if (status) {
    p["status"] = *status;
  } else if (a) {
    p["status"] = a->status;
  }
  AgentState st = manager_->DeriveAgentState(agentId);
  p["runtimeState"] = st.runtimeState;
  p["sessionState"] = st.sessionState;
  p["sessionStateReason"] = st.sessionStateReason;
  p["sessionControl"] = st.sessionControl;
  if (!a) return p;
  p["name"] = a->name;
  p["provider"] = a->provider;
  p["workDir"] = a->workDir;
  p["projectName"] = projectName(a->workDir);
  p["pid"] = a->pid;
  auto sid = manager_->GetResumeSessionID(agentId);
  p["sessionId"] = sid ? *sid : std::string();
  if (!a->attachMode.empty()) p["attachMode"] = a->attachMode;
  p["readOnly"] = a->attachReadOnly;
  if (!a->attachReadOnlyReason.empty()) p["readOnlyReason"] = a->attachReadOnlyReason;
  p["permissionMode"] =
      a->currentPermissionMode.empty() ? agentService_->CurrentPermissionMode(a->args) : a->currentPermissionMode;
  providerSnapshot snap = deriveProviderSnapshot(&*a, agentRoster::Read(*manager_), providerCache_);
  p["providerState"] = snap.state;
  p["providerScope"] = snap.scope;
  p["providerWriteMode"] = snap.writeMode;
  p["providerReadOnlyReason"] = snap.readOnlyReason;
  int64_t last = 0;
  if (auto t = manager_->LastConversationEventTime(agentId); t && *t != common::SysTime{}) last = common::UnixMilli(*t);
  p["lastMessageTime"] = last;
  return p;
}

}  // namespace korvid::ws
