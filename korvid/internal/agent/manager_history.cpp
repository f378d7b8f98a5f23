// Imported history and the watchers given to existing agents.
#include "common/gofmt.h"
#include "common/log.h"
#include "common/timefmt.h"
#include "korvid/internal/agent/manager_launch.h"

namespace korvid::agent {

common::Error Manager::importHistory(const std::string& agentID, Agent& agent, const std::vector<EventPtr>& events,
                                     bool replace, bool registered) {
  common::Error err;
  auto run = [&] {
    // A replace clears the history: nothing may land between the reset and the store's delete,
    // nor between a refused delete and the rollback.
    std::shared_lock shared(agent.HistoryMu(), std::defer_lock);
    std::unique_lock exclusive(agent.HistoryMu(), std::defer_lock);
    if (replace) {
      exclusive.lock();
    } else {
      shared.lock();
    }
    eventbuf::EventBuffer& buf = agent.EventBuf();
    const uint64_t before = buf.LastSeq();
    if (replace) buf.Reset();
    std::vector<std::pair<uint64_t, const EventData*>> rows;
    rows.reserve(events.size());
    const int64_t now = common::NowUnixMilli();
    for (const EventPtr& e : events) {
      if (!e->contains(keys::kTimestamp)) (*e)[keys::kTimestamp] = now;
      rows.emplace_back(buf.Append(e), e.get());
    }
    err = events_.Store()->SaveConversationEventsBatch(agentID, agent.ResumeSessionID(), rows, replace);
    if (err && replace) {
      // The stored events stay; so must the numbering that continues them.
      buf.Reset();
      buf.InitSeq(before);
    }
  };
  if (!registered) {
    run();
  } else if (!whileRegistered(agentID, agent, run)) {
    return common::Errorf("agent {} not found", common::gofmt::Quote(agentID));
  }
  return err;
}

common::Error Manager::installAgentWatcher(const std::string& agentID, const std::shared_ptr<Agent>& agent,
                                           const std::shared_ptr<watcher::SessionWatcher>& w) {
  if (auto old = agent->Watcher(); old && old != w) {
    old->Stop();
  }
  agent->setWatcher(w);
  if (common::Error e = w->Start()) {
    if (agent->Watcher() == w) agent->setWatcher(nullptr);
    return e;
  }
  // Removed while the watcher started: nobody else would stop it.
  if (Get(agentID) != agent) {
    w->Stop();
    if (agent->Watcher() == w) agent->setWatcher(nullptr);
  }
  return {};
}

}  // namespace korvid::agent
