#pragma once
// How an agent stands towards the Claude API provider: derived on demand, never stored.
#include <string>

#include "korvid/internal/ws/agent_facts.h"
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

// `a` null: no agent (none named, or none found).
std::string deriveProviderScope(const AgentFacts* a, const agentRoster& roster);
providerSnapshot deriveProviderSnapshot(const AgentFacts* a, const agentRoster& roster, providerDataCache& cache);

}  // namespace korvid::ws
