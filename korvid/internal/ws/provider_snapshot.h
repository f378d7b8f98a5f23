#pragma once
// How an agent stands towards the Claude API provider: derived on demand, never stored.
#include <map>
#include <string>
#include <vector>

#include "korvid/internal/ws/manager.h"
#include "korvid/internal/ws/provider_store.h"

namespace korvid::ws {

struct providerSnapshot {
  std::string selectedProviderID;
  std::string runtimeProviderID;
  std::string state;
  std::string stateReason;
  std::string scope;
  std::string writeMode;
  std::string readOnlyReason;
};

// The agents and their stored resume session ids, each read once: a listing derives every
// agent's scope from one roster instead of reading all the others' ids once per agent.
struct agentRoster {
  std::vector<AgentFacts> agents;
  std::map<std::string, std::string> sessionIDs;  // agent id -> stored resume session id

  static agentRoster Read(AgentManager& m);
  const std::string& sessionID(const std::string& agentId) const;
};

// `a` null: no agent (none named, or none found).
std::string deriveProviderScope(const AgentFacts* a, const agentRoster& roster);
providerSnapshot deriveProviderSnapshot(const AgentFacts* a, const agentRoster& roster, providerDataCache& cache);

}  // namespace korvid::ws
