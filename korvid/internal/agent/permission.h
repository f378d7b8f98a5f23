#pragma once
// Permission questions of agent CLIs: the request record and its JSON form, and the per-agent
// book of pending and answered requests.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace korvid::agent {

struct PermissionOption {
  std::string Behavior;  // "behavior"
  std::string Label;     // "label"
  std::string Key;       // "key", left out when empty: what is typed into the CLI for this answer
};

struct Rule {
  std::string Tool;         // "tool"
  std::string RuleType;     // "ruleType"
  std::string RuleContent;  // "ruleContent"
};

struct PermissionSuggestion {
  std::string Type;                      // "type", always written
  std::string Mode;                      // "mode"
  std::vector<Rule> Rules;               // "rules"
  std::vector<std::string> Directories;  // "directories"
  std::string Destination;               // "destination"
};

struct AIValidationInfo {
  std::string Verdict;  // "verdict"
  std::string Reason;   // "reason"
};

struct PermissionRequest {
  std::string RequestID;  // "request_id", always written
  std::string ToolName;   // "tool_name", always written
  std::string DisplayName;
  std::string Title;
  std::string Description;
  std::optional<common::json::Object> Input;  // "input", always written (null when absent)
  std::vector<PermissionSuggestion> PermissionSuggestions;
  std::string ToolUseID;
  std::string AgentID;  // the CLI's own agent id, not the daemon's
  std::string BlockedPath;
  std::string DecisionReason;
  std::optional<AIValidationInfo> AIValidation;
  std::vector<PermissionOption> Options;
  std::string Source;     // "codex" for Codex requests
  int64_t Timestamp = 0;  // Unix milliseconds when booked

  // The JSON object (snake_case keys, fields in declaration order, empty optional ones left out).
  common::json::Object ToJSON() const;
  // Compact JSON text of ToJSON().
  std::string MarshalJSON() const;
  // Reads the JSON form with the house rules (exact key else case-insensitive, wrong type fails).
  static common::Result<PermissionRequest> FromJSON(const common::json::Value& v);
};

common::json::Object ToJSON(const PermissionSuggestion& s);
common::json::Object ToJSON(const PermissionOption& o);

// The answer a client gives; only RequestID is used by the book.
struct PermissionResponse {
  std::string RequestID;
  std::string Behavior;  // "allow", "allow_session" or "deny"
  std::string Message;   // sent with a deny
  std::optional<common::json::Object> UpdatedInput;
  std::vector<PermissionSuggestion> UpdatedPermissions;
};

// Rebuilds a request from the map stored under an event's "permissionRequest" key. None when
// there is no map, it does not decode, or it has neither "request_id" nor "tool_use_id".
std::optional<PermissionRequest> PermissionRequestFromPayload(const common::json::Object* payload);
std::optional<PermissionRequest> PermissionRequestFromPayload(const common::json::Value& payload);

class PermissionManager {
 public:
  PermissionManager() = default;
  PermissionManager(const PermissionManager&) = delete;
  PermissionManager& operator=(const PermissionManager&) = delete;

  // Books the request unless its id was answered before; a Timestamp of 0 becomes now.
  void AddRequest(PermissionRequest req);
  std::optional<PermissionRequest> GetRequest(const std::string& requestID) const;
  std::vector<PermissionRequest> GetPendingRequests() const;
  bool IsResolved(const std::string& requestID) const;
  // True when the request was pending; it is then answered for good.
  bool HandleResponse(const PermissionResponse& resp);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, PermissionRequest> pendingRequests_;
  std::set<std::string> resolved_;
};

std::shared_ptr<PermissionManager> NewPermissionManager();

}  // namespace korvid::agent
