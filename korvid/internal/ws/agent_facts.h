#pragma once
// One agent's fields as the handlers report them, each read once through the agent's accessors,
// and the roster of all agents with their stored resume session ids.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvid/internal/agent/manager.h"

namespace korvid::ws {

struct AgentFacts {
  std::string id;
  std::string name;
  std::string provider;
  std::string workDir;
  std::vector<std::string> args;
  int64_t pid = 0;
  agent::Status status = agent::Status::Created;
  agent::AttachMode attachMode = agent::AttachMode::None;
  bool attachReadOnly = false;
  std::string attachReadOnlyReason;
  std::string currentPermissionMode;
  std::shared_ptr<agent::Agent> record;  // what the fields were read from

  static AgentFacts Of(const std::shared_ptr<agent::Agent>& a);
};

// The agents and their stored resume session ids, each read once: a listing derives every
// agent's scope from one roster instead of reading all the others' ids once per agent.
struct agentRoster {
  std::vector<AgentFacts> agents;
  std::map<std::string, std::string> sessionIDs;  // agent id -> stored resume session id

  static agentRoster Read(agent::Manager& m);
  const std::string& sessionID(const std::string& agentId) const;
};

// The last element of a working directory after its trailing "/" ("." when nothing remains,
// empty for an empty one).
std::string projectName(std::string_view workDir);

// Writes a text only when it is not empty.
void putNonEmpty(common::json::Object& o, std::string_view key, const std::string& v);
// id, name, provider, workDir, projectName (when not empty), status and pid (when not 0): the
// keys every record of an agent begins with.
void putIdentity(common::json::Object& o, const AgentFacts& a);

// Unix milliseconds of the agent's newest stored event; 0 when there is none or it cannot be read.
int64_t lastMessageTime(agent::Manager& m, const std::string& agentId);

}  // namespace korvid::ws
