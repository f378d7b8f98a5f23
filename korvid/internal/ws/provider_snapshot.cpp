/*
 * Derives an agent's provider snapshot from the roster and the cached store data, keeping no state
 * itself. The scope comes first, because the write mode depends on it; agents whose profile has
 * its own model provider stop there with the other fields empty. For the rest, the selected and
 * runtime ids are compared to give the state.
 */
#include "korvid/internal/ws/provider_snapshot.h"

#include <fmt/format.h>

#include "korvid/internal/provider/provider.h"

namespace korvid::ws {

std::string deriveProviderScope(const AgentFacts* a, const agentRoster& roster) {
  if (!a) return "standalone";
  if (a->attachMode != agent::AttachMode::None) return "root";
  const std::string& own = roster.sessionID(a->id);
  // Without this, agents that have no session would all match one another on the empty id.
  if (own.empty()) return "standalone";
  for (const auto& other : roster.agents) {
    if (other.id == a->id) continue;
    // An idle agent lends nothing: with a live and an idle one on session T, the idle one inherits
    // and the live one stays standalone.
    const bool attachedOrRunning = other.attachMode != agent::AttachMode::None || other.pid > 0;
    if (roster.sessionID(other.id) == own && attachedOrRunning) return "inherited";
  }
  return "standalone";
}

providerSnapshot deriveProviderSnapshot(const AgentFacts* a, const agentRoster& roster, providerDataCache& cache) {
  providerSnapshot s;
  s.scope = deriveProviderScope(a, roster);
  if (a && provider::GetProfile(a->provider).OwnModelProvider) return s;
  ProviderData d = cache.get();
  if (d.ok) {
    s.selectedProviderID = d.currentID;
    s.runtimeProviderID = d.runtimeID;
    if (d.currentID.empty() || d.runtimeID.empty()) {
      s.state = "unknown";
      // When both ids are missing, the runtime's reason is the one reported.
      s.stateReason = d.runtimeID.empty() ? d.runtimeReason : d.currentReason;
    } else if (d.currentID == d.runtimeID) {
      s.state = "synced";
      s.stateReason = d.runtimeReason;
    } else {
      s.state = "drifted";
      s.stateReason = fmt::format("runtime provider {} differs from selected provider {}", d.runtimeID, d.currentID);
    }
  } else {
    s.state = "unknown";
    s.stateReason = "provider state unavailable";
  }
  s.writeMode = "writable";
  if (s.scope == "inherited") {
    s.writeMode = "read_only";
    s.readOnlyReason = "provider scope is inherited from root session";
  } else if (a && a->attachMode != agent::AttachMode::None) {
    s.writeMode = "read_only";
    s.readOnlyReason = "attached runtime cannot guarantee immediate provider switch";
  }
  return s;
}

}  // namespace korvid::ws
