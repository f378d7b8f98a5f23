// Imported history and the watchers given to existing agents.
#include "common/log.h"
#include "common/timefmt.h"
#include "korvid/internal/agent/manager_launch.h"
#include "korvid/internal/store/agent_not_found.h"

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
      // Events kept for a store that could not write belong to the history being replaced:
      // written first, or the history stays as it is.
      if ((err = events_.SaveUnsavedLocked(agentID, agent))) return;
    } else {
      shared.lock();
    }
    eventbuf::EventBuffer& buf = agent.EventBuf();
    if (buf.Closed()) {
      err = ErrStopping;
      return;
    }
    if ((err = events_.ReserveNext(agentID, buf, events.size()))) return;
    // A rebuilt history is numbered on from the old one: its numbers may have been shown.
    const uint64_t before = buf.LastSeq();
    if (replace) {
      buf.Reset();
      buf.InitSeq(before);
    }
    std::vector<store::EventRow> rows;
    rows.reserve(events.size());
    const int64_t now = common::NowUnixMilli();
    for (const EventPtr& e : events) {
      if (!e->contains(keys::kTimestamp)) (*e)[keys::kTimestamp] = now;
      rows.push_back({buf.Append(e), e.get(), false});
    }
    const std::string sessionID = agent.ResumeSessionID();
    err = events_.Store()->SaveConversationEventsBatch(agentID, sessionID, rows, replace);
    if (!err) return;
    if (replace) {
      // The stored events stay; the numbering goes on above every number used.
      const uint64_t used = buf.LastSeq();
      buf.Reset();
      buf.InitSeq(used);
      return;
    }
    // Numbered and held in the ring: kept until the store can take them, like any event.
    events_.KeepUnsaved(agentID, agent, rows, sessionID, err);
  };
  if (!registered) {
    run();
  } else if (!whileRegistered(agentID, agent, run)) {
    return store::AgentNotFound(store::AgentNotFoundWording::Quoted, agentID);
  }
  return err;
}

watcher::HistoryLoad loadTranscriptHistory(store::Store& s, const std::string& agentID, const std::string& path) {
  common::Result<std::optional<store::TranscriptMarkRecord>> m = s.TranscriptMark(agentID);
  if (!m.ok() || !m->has_value() || (*m)->Path != path) return watcher::LoadClaudeJSONLHistory(path);
  const store::TranscriptMarkRecord& r = **m;
  return watcher::LoadClaudeJSONLHistoryFrom(path, {r.Dev, r.Ino, r.Offset, r.Events, r.Tail});
}

void saveTranscriptMark(store::Store& s, const std::string& agentID, const std::string& path,
                        const watcher::HistoryLoad& h) {
  if (h.Err || h.Mark.Tail.empty()) return;
  const watcher::TranscriptMark& m = h.Mark;
  if (common::Error e = s.SaveTranscriptMark(agentID, {path, m.Dev, m.Ino, m.Offset, m.Events, m.Tail})) {
    common::Logf("warning: keep how far the transcript of agent {} was read: {}", agentID, e);
  }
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
