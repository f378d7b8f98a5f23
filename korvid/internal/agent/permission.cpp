/*
 * Converts permission requests to and from JSON and tracks which of them still wait for an answer.
 * ToJSON builds the object key by key, MarshalJSON prints it in that order, and FromJSON reads the
 * same keys back; PermissionRequestFromPayload adds the id and input that a stored payload may
 * lack. PermissionManager takes a request into pendingRequests_ and, once it is answered, keeps
 * only its id in resolved_, which bars that id from being added again. Both containers are guarded
 * by mu_, held exclusively for changes and shared for reads.
 */
#include "korvid/internal/agent/permission.h"

#include <mutex>

#include "common/timefmt.h"

namespace korvid::agent {

using common::Error;
using common::Errorf;
using common::json::Array;
using common::json::Decoder;
using common::json::Object;
using common::json::Value;

namespace {

// An empty string and an unset one look the same in the output, since both leave the key out.
void putIfNotEmpty(Object& o, std::string_view key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

Array stringsToJSON(const std::vector<std::string>& v) {
  Array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

// A rule with nothing set becomes an empty object and keeps its place in the list.
Object ruleToJSON(const Rule& r) {
  Object o;
  putIfNotEmpty(o, "tool", r.Tool);
  putIfNotEmpty(o, "ruleType", r.RuleType);
  putIfNotEmpty(o, "ruleContent", r.RuleContent);
  return o;
}

// Reads a JSON list whose items are records read by `item`.
template <typename T, typename Fn>
Error decodeList(const Value& v, std::string_view key, std::string_view goType, std::vector<T>& out, Fn&& item) {
  if (!v.is_array()) {
    return Errorf("json: cannot unmarshal {} into field {} of type {}", common::json::TypeName(v), key, goType);
  }
  // Items gather in a local list and replace out only when all have decoded, so a failure leaves
  // out as it was.
  std::vector<T> items;
  for (const Value& e : v.get_array()) {
    // A null item is added in this blank state: [null, {"tool":"x"}] gives two rules, the first
    // one empty.
    T t{};
    if (!e.is_null()) {
      if (!e.is_object()) {
        return Errorf("json: cannot unmarshal {} into field {} of type {}", common::json::TypeName(e), key, goType);
      }
      if (Error err = item(e.get_object(), t)) return err;
    }
    items.push_back(std::move(t));
  }
  out = std::move(items);
  return {};
}

Error decodeRule(const Object& o, Rule& r) {
  Decoder d(o);
  d.Field("tool", r.Tool).Field("ruleType", r.RuleType).Field("ruleContent", r.RuleContent);
  return d.error();
}

Error decodeSuggestion(const Object& o, PermissionSuggestion& s) {
  Decoder d(o);
  d.Field("type", s.Type).Field("mode", s.Mode);
  // An error from decodeRule passes through decodeList into d, so one bad rule fails the whole
  // suggestion.
  d.Custom("rules", [&](const Value& v) { return decodeList(v, "rules", "[]Rule", s.Rules, decodeRule); });
  d.Field("directories", s.Directories).Field("destination", s.Destination);
  return d.error();
}

Error decodeOption(const Object& o, PermissionOption& p) {
  Decoder d(o);
  d.Field("behavior", p.Behavior).Field("label", p.Label).Field("key", p.Key);
  return d.error();
}

}  // namespace

Object ToJSON(const PermissionSuggestion& s) {
  Object o;
  o["type"] = s.Type;
  putIfNotEmpty(o, "mode", s.Mode);
  if (!s.Rules.empty()) {
    Array rules;
    for (const auto& r : s.Rules) rules.emplace_back(ruleToJSON(r));
    o["rules"] = std::move(rules);
  }
  if (!s.Directories.empty()) o["directories"] = stringsToJSON(s.Directories);
  putIfNotEmpty(o, "destination", s.Destination);
  return o;
}

// behavior and label are written even when empty; only key may be missing.
Object ToJSON(const PermissionOption& p) {
  Object o;
  o["behavior"] = p.Behavior;
  o["label"] = p.Label;
  putIfNotEmpty(o, "key", p.Key);
  return o;
}

Object PermissionRequest::ToJSON() const {
  Object o;
  o["request_id"] = RequestID;
  o["tool_name"] = ToolName;
  putIfNotEmpty(o, "display_name", DisplayName);
  putIfNotEmpty(o, "title", Title);
  putIfNotEmpty(o, "description", Description);
  // The input key is there in every request: null when Input is unset, an object, perhaps an empty
  // one, when it is set.
  if (Input) {
    o["input"] = *Input;
  } else {
    o["input"] = nullptr;
  }
  if (!PermissionSuggestions.empty()) {
    Array a;
    // The agent:: prefix is needed because the member ToJSON hides the free functions of that name
    // inside this class.
    for (const auto& s : PermissionSuggestions) a.emplace_back(agent::ToJSON(s));
    o["permission_suggestions"] = std::move(a);
  }
  putIfNotEmpty(o, "tool_use_id", ToolUseID);
  putIfNotEmpty(o, "agent_id", AgentID);
  putIfNotEmpty(o, "blocked_path", BlockedPath);
  putIfNotEmpty(o, "decision_reason", DecisionReason);
  if (AIValidation) {
    Object v;
    v["verdict"] = AIValidation->Verdict;
    v["reason"] = AIValidation->Reason;
    o["ai_validation"] = std::move(v);
  }
  if (!Options.empty()) {
    Array a;
    for (const auto& p : Options) a.emplace_back(agent::ToJSON(p));
    o["options"] = std::move(a);
  }
  putIfNotEmpty(o, "source", Source);
  o["timestamp"] = Timestamp;
  return o;
}

std::string PermissionRequest::MarshalJSON() const {
  // AsInserted makes the statement order in ToJSON part of the output, so moving a line there
  // changes the text.
  return common::json::Marshal(Value(ToJSON()), common::json::KeyOrder::AsInserted);
}

// Checks types only and accepts a request without any id; PermissionRequestFromPayload is the one
// that insists on an id.
common::Result<PermissionRequest> PermissionRequest::FromJSON(const Value& v) {
  if (!v.is_object()) {
    return Errorf("json: cannot unmarshal {} into Go value of type PermissionRequest", common::json::TypeName(v));
  }
  PermissionRequest r;
  Decoder d(v.get_object());
  d.Field("request_id", r.RequestID)
      .Field("tool_name", r.ToolName)
      .Field("display_name", r.DisplayName)
      .Field("title", r.Title)
      .Field("description", r.Description);
  d.Custom("input", [&](const Value& in) -> Error {
    if (!in.is_object()) {
      // The doubled braces are a format escape and print as one pair.
      return Errorf("json: cannot unmarshal {} into field input of type map[string]interface {{}}",
                    common::json::TypeName(in));
    }
    r.Input = in.get_object();
    return {};
  });
  d.Custom("permission_suggestions", [&](const Value& in) {
    return decodeList(in, "permission_suggestions", "[]PermissionSuggestion", r.PermissionSuggestions,
                      decodeSuggestion);
  });
  d.Field("tool_use_id", r.ToolUseID)
      .Field("agent_id", r.AgentID)
      .Field("blocked_path", r.BlockedPath)
      .Field("decision_reason", r.DecisionReason);
  d.Custom("ai_validation", [&](const Value& in) -> Error {
    if (!in.is_object()) {
      return Errorf("json: cannot unmarshal {} into field ai_validation of type AIValidationInfo",
                    common::json::TypeName(in));
    }
    AIValidationInfo info;
    Decoder vd(in.get_object());
    vd.Field("verdict", info.Verdict).Field("reason", info.Reason);
    if (vd.error()) return vd.error();
    // Assigned only after both fields have decoded, so a failed read never leaves a half-filled
    // AIValidation.
    r.AIValidation = std::move(info);
    return {};
  });
  d.Custom("options", [&](const Value& in) {
    return decodeList(in, "options", "[]PermissionOption", r.Options, decodeOption);
  });
  d.Field("source", r.Source).Field("timestamp", r.Timestamp);
  if (d.error()) return d.error();
  return r;
}

std::optional<PermissionRequest> PermissionRequestFromPayload(const Object* payload) {
  if (payload == nullptr) return std::nullopt;
  // Through the JSON text, as any other reader of the stored form would see it.
  auto parsed = common::json::Parse(common::json::Marshal(Value(*payload)));
  if (!parsed.ok()) return std::nullopt;
  auto req = PermissionRequest::FromJSON(*parsed);
  if (!req.ok()) return std::nullopt;
  PermissionRequest r = std::move(*req);
  // A payload with only tool_use_id "t1" gets RequestID "t1". With neither id it is refused,
  // because PermissionManager finds requests by RequestID.
  if (r.RequestID.empty()) r.RequestID = r.ToolUseID;
  if (r.RequestID.empty()) return std::nullopt;
  // Callers can dereference Input without a check, and ToJSON writes {} for it, not null.
  if (!r.Input) r.Input.emplace();
  return r;
}

std::optional<PermissionRequest> PermissionRequestFromPayload(const Value& payload) {
  if (!payload.is_object()) return std::nullopt;
  return PermissionRequestFromPayload(&payload.get_object());
}

void PermissionManager::AddRequest(PermissionRequest req) {
  std::unique_lock lk(mu_);
  // An answered request that is added again, for instance on a replay, is dropped and does not
  // return to the pending list.
  if (resolved_.count(req.RequestID) != 0) return;
  // A time already set is kept; only 0 is replaced.
  if (req.Timestamp == 0) req.Timestamp = common::NowUnixMilli();
  // The key needs its own copy because req, RequestID included, is moved into the map as the
  // value. Adding an id that is still pending replaces the earlier request.
  std::string id = req.RequestID;
  pendingRequests_.insert_or_assign(std::move(id), std::move(req));
}

std::optional<PermissionRequest> PermissionManager::GetRequest(const std::string& requestID) const {
  std::shared_lock lk(mu_);
  auto it = pendingRequests_.find(requestID);
  if (it == pendingRequests_.end()) return std::nullopt;
  // Returned as a copy, so the caller can go on using it after the lock is released and the entry
  // erased.
  return it->second;
}

std::vector<PermissionRequest> PermissionManager::GetPendingRequests() const {
  std::shared_lock lk(mu_);
  std::vector<PermissionRequest> out;
  out.reserve(pendingRequests_.size());
  // The result is a snapshot in the map's iteration order, which is not sorted by Timestamp.
  for (const auto& [id, r] : pendingRequests_) out.push_back(r);
  return out;
}

bool PermissionManager::IsResolved(const std::string& requestID) const {
  std::shared_lock lk(mu_);
  return resolved_.count(requestID) != 0;
}

// The lookup, erase and insert share one exclusive lock, so when two threads answer the same id,
// one gets true and the other false. False covers both an unknown id and one already answered;
// IsResolved tells them apart. Only RequestID is read from the response, so acting on the decision
// is left to the caller.
bool PermissionManager::HandleResponse(const PermissionResponse& resp) {
  std::unique_lock lk(mu_);
  auto it = pendingRequests_.find(resp.RequestID);
  if (it == pendingRequests_.end()) return false;
  pendingRequests_.erase(it);
  resolved_.insert(resp.RequestID);
  return true;
}

std::shared_ptr<PermissionManager> NewPermissionManager() { return std::make_shared<PermissionManager>(); }

}  // namespace korvid::agent
