#pragma once
// What the RPC server needs of the agent manager. The daemon's Manager is adapted to it; tests
// use a small double.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/timefmt.h"

namespace korvid::ws {

using EventData = common::json::Object;

// Called with the agent id and one event map (or an update or clear signal).
using OutputCallback = std::function<void(const std::string& agentId, const EventData& data)>;
// Called with the agent id and a whole agent.status_changed notification.
using StatusCallback = std::function<void(const std::string& agentId, const common::json::Object& notification)>;

// The fields of one agent that the status params report, read through the agent's accessors.
struct AgentFacts {
  std::string id;
  std::string name;
  std::string provider;
  std::string workDir;
  std::vector<std::string> args;
  int64_t pid = 0;
  std::string status;
  std::string attachMode;
  bool attachReadOnly = false;
  std::string attachReadOnlyReason;
  std::string currentPermissionMode;
};

struct AgentState {
  std::string runtimeState;
  std::string sessionState;
  std::string sessionStateReason;
  std::string sessionControl;
};

class AgentManager {
 public:
  virtual ~AgentManager() = default;
  // Replace the manager's callbacks (under its write lock).
  virtual void SetOnOutput(OutputCallback cb) = 0;
  virtual void SetOnStatusChange(StatusCallback cb) = 0;
  // Every registered agent, in no fixed order.
  virtual std::vector<AgentFacts> List() = 0;
  // The registered agent with this id, or nothing.
  virtual std::optional<AgentFacts> Get(const std::string& agentId) = 0;
  // Four empty texts when the agent is not registered.
  virtual AgentState DeriveAgentState(const std::string& agentId) = 0;
  // The resume session id of the agent's stored row; empty when none.
  virtual common::Result<std::string> GetResumeSessionID(const std::string& agentId) = 0;
  // The creation time of the agent's newest stored event; the zero time when none.
  virtual common::Result<common::SysTime> LastConversationEventTime(const std::string& agentId) = 0;
};

}  // namespace korvid::ws
