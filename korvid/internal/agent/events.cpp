#include "korvid/internal/agent/events.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>

#include "common/log.h"
#include "common/rate_limited_log.h"
#include "common/thread.h"
#include "common/timefmt.h"
#include "common/unicode_nfd.h"
#include "common/utf8.h"
#include "korvid/internal/agent/agent.h"

namespace korvid::agent {

const common::Error ErrStopping = common::Error::Sentinel("korvid stops: nothing more is recorded");

namespace {

std::string sessionOf(const SessionIDFunc& f) { return f ? f() : std::string(); }

common::Result<std::vector<Event>> reloaded(store::Rows<store::ConversationEventRecord> rows) {
  // Rows read before a failure are dropped: a history page is whole or not given.
  if (rows.err) return rows.err;
  std::vector<Event> out;
  out.reserve(rows.rows.size());
  for (const auto& rec : rows.rows) out.push_back(Event{rec.Seq, std::make_shared<const EventData>(ReloadedEventData(rec))});
  return out;
}

}  // namespace

struct EventManager::unsavedBook {
  struct row {
    std::string sessionID;
    EventPtr data;
    bool update = false;  // a new version of a number the store may hold already
    uint64_t version = 0;  // a later update of the same number gets a new one
  };
  struct agentLog {
    std::weak_ptr<Agent> agent;
    uint64_t generation = 0;  // of the agent's ring: a reset makes the rows meaningless
    std::map<uint64_t, row> rows;
    size_t dropped = 0;  // rows past the bound, oldest first
    uint64_t firstDropped = 0, lastDropped = 0;
    bool flushing = false;  // one writer per agent: a late write must not undo a newer one
  };

  unsavedBook(std::shared_ptr<store::Store> s, EventManagerOptions o) : store(std::move(s)), opts(o) {}

  const std::shared_ptr<store::Store> store;
  const EventManagerOptions opts;
  std::mutex mu;  // taken after an agent's history lock, never before it
  std::condition_variable_any cv;
  std::unordered_map<std::string, agentLog> logs;
  std::atomic<size_t> count{0};  // entries of logs, read without the lock
  std::vector<std::pair<std::string, EventPtr>> notices;
  SaveNoticeFunc onNotice;
  uint64_t nextVersion = 0;
  common::RateLimitedLog failureLog{opts.saveFailureLogInterval};  // one log line per interval, however many failures

  static EventPtr notice(std::string text) {
    auto e = std::make_shared<EventData>();
    (*e)[keys::kRole] = "system";
    (*e)[keys::kText] = std::move(text);
    (*e)[keys::kRaw] = false;
    (*e)[keys::kKind] = "error";
    return e;
  }

  // What the agent's log holds unwritten: the kept rows and those dropped past the bound.
  static store::LostEvents unwritten(const agentLog& log) {
    store::LostEvents lost;
    lost.count = log.rows.size() + log.dropped;
    if (lost.count == 0) return lost;
    lost.firstSeq = log.dropped > 0 ? log.firstDropped : log.rows.begin()->first;
    lost.lastSeq = log.rows.empty() ? log.lastDropped : log.rows.rbegin()->first;
    return lost;
  }

  void eraseLocked(std::unordered_map<std::string, agentLog>::iterator it) {
    logs.erase(it);
    --count;
  }

  // The agent's history was cleared under the kept rows: they go with it, said in the log and
  // to the conversation.
  void retireLocked(std::unordered_map<std::string, agentLog>::iterator it) {
    store::LostEvents lost = unwritten(it->second);
    if (lost.count > 0) {
      common::Logf("[Store] {} unsaved events of agent {} (seq {}-{}) were dropped with its cleared history",
                   lost.count, it->first, lost.firstSeq, lost.lastSeq);
      notices.emplace_back(it->first, notice(fmt::format("{} events kept in memory while saving had stopped "
                                                         "(numbers {}-{}) were never saved; they went with the "
                                                         "cleared history.",
                                                         lost.count, lost.firstSeq, lost.lastSeq)));
      cv.notify_all();
    }
    eraseLocked(it);
  }

  void noteFailure(const std::string& line) {
    const std::optional<size_t> held = failureLog.Admit();
    if (!held) return;
    if (*held > 0) {
      common::Logf("{} ({} more failed saves since the last line)", line, *held);
    } else {
      common::LogLine(line);
    }
  }

  // Caller holds mu.
  void keepLocked(agentLog& log, uint64_t seq, std::string sessionID, EventPtr data, bool update) {
    row& r = log.rows[seq];
    r.update = r.update || update;
    r.sessionID = std::move(sessionID);
    r.data = std::move(data);
    r.version = ++nextVersion;
    if (log.rows.size() > kMaxUnsavedEvents) {
      auto oldest = log.rows.begin();
      if (log.dropped == 0) log.firstDropped = oldest->first;
      log.lastDropped = oldest->first;
      log.rows.erase(oldest);
      ++log.dropped;
    }
  }

  // True when the event went behind the agent's unsaved ones (it must not be written before
  // them); false when the agent has none.
  bool keepBehind(const std::string& agentID, Agent& agent, uint64_t seq, const std::string& sessionID,
                  const EventPtr& data, bool update) {
    if (count.load() == 0) return false;
    const uint64_t generation = agent.EventBuf().Generation();
    std::lock_guard l(mu);
    auto it = logs.find(agentID);
    if (it == logs.end()) return false;
    if (it->second.generation != generation) {
      retireLocked(it);
      return false;
    }
    keepLocked(it->second, seq, sessionID, data, update);
    return true;
  }

  // After a failed write: the event is kept, and the conversation told when it is the first.
  void keepFailed(const std::string& agentID, Agent& agent, uint64_t seq, const std::string& sessionID,
                  const EventPtr& data, bool update, const common::Error& e) {
    const uint64_t generation = agent.EventBuf().Generation();
    std::lock_guard l(mu);
    auto it = logs.find(agentID);
    if (it != logs.end() && it->second.generation != generation) {
      retireLocked(it);
      it = logs.end();
    }
    if (it == logs.end()) {
      it = logs.try_emplace(agentID).first;
      ++count;
      it->second.agent = agent.weak_from_this();
      it->second.generation = generation;
      notices.emplace_back(agentID, notice(fmt::format("Saving this conversation stopped: {}. New events are kept "
                                                       "in memory until korvid stops, and saved if the store can "
                                                       "write again before then.",
                                                       e)));
    }
    keepLocked(it->second, seq, sessionID, data, update);
    cv.notify_all();
  }

  // Writes the agent's unsaved rows in order; the caller holds the agent's history lock.
  common::Error flushLocked(const std::string& agentID, Agent& agent) {
    const uint64_t generation = agent.EventBuf().Generation();
    {
      std::unique_lock l(mu);
      for (;;) {
        auto it = logs.find(agentID);
        if (it == logs.end()) return {};
        if (it->second.generation != generation) {
          retireLocked(it);
          return {};
        }
        if (!it->second.flushing) {
          it->second.flushing = true;
          break;
        }
        cv.wait(l);
      }
    }
    auto done = [&] {
      if (auto it = logs.find(agentID); it != logs.end()) it->second.flushing = false;
      cv.notify_all();
    };
    size_t written = 0;
    for (;;) {
      std::vector<std::pair<uint64_t, row>> batch;
      {
        std::lock_guard l(mu);
        auto it = logs.find(agentID);
        if (it == logs.end()) {
          cv.notify_all();
          return {};
        }
        // One session per batch: each row keeps the session it was made in.
        for (const auto& [seq, r] : it->second.rows) {
          if (batch.size() == store::kMaxCommitBatch ||
              (!batch.empty() && batch.front().second.sessionID != r.sessionID)) {
            break;
          }
          batch.emplace_back(seq, r);
        }
      }
      if (!batch.empty()) {
        std::vector<store::EventRow> rows;
        rows.reserve(batch.size());
        for (const auto& [seq, r] : batch) rows.push_back({seq, r.data.get(), r.update});
        if (common::Error e = store->SaveConversationEventsBatch(agentID, batch.front().second.sessionID, rows, false)) {
          std::lock_guard l(mu);
          done();
          return e;
        }
        written += batch.size();
      }
      std::lock_guard l(mu);
      auto it = logs.find(agentID);
      if (it == logs.end()) {
        cv.notify_all();
        return {};
      }
      for (const auto& [seq, r] : batch) {
        auto found = it->second.rows.find(seq);
        if (found == it->second.rows.end()) continue;
        if (found->second.version == r.version) {
          it->second.rows.erase(found);
        } else {
          // An update that came during the write goes next round, over the row now stored.
          found->second.update = true;
        }
      }
      if (!it->second.rows.empty()) continue;
      std::string lost;
      if (it->second.dropped > 0) {
        lost = fmt::format("; {} older ones (numbers {}-{}) no longer held in memory were lost", it->second.dropped,
                           it->second.firstDropped, it->second.lastDropped);
      }
      eraseLocked(it);
      common::Logf("[Store] conversation events of agent {} are saved again: {} kept events written{}", agentID,
                   written, lost);
      notices.emplace_back(agentID, notice(fmt::format("Saving this conversation resumed: {} kept events were "
                                                       "saved{}.",
                                                       written, lost)));
      cv.notify_all();
      return {};
    }
  }

  void loop(std::stop_token st) {
    common::SetThreadName("event-saver");
    std::unique_lock l(mu);
    while (!st.stop_requested()) {
      if (!notices.empty()) {
        auto due = std::move(notices);
        notices.clear();
        SaveNoticeFunc f = onNotice;
        l.unlock();
        if (f) {
          for (auto& [id, ev] : due) f(id, std::move(ev));
        }
        l.lock();
        continue;
      }
      if (logs.empty()) {
        cv.wait(l, st, [&] { return !notices.empty() || !logs.empty(); });
        continue;
      }
      std::vector<std::pair<std::string, std::weak_ptr<Agent>>> agents;
      for (const auto& [id, log] : logs) agents.emplace_back(id, log.agent);
      l.unlock();
      common::Error failed;
      bool skipped = false;
      for (auto& [id, weak] : agents) {
        if (std::shared_ptr<Agent> a = weak.lock()) {
          std::shared_lock history(a->HistoryMu(), std::try_to_lock);
          // A history held exclusively is being cleared or stopped: tried again later.
          if (!history.owns_lock()) {
            skipped = true;
            continue;
          }
          if (common::Error e = flushLocked(id, *a)) failed = e;
          continue;
        }
        std::lock_guard g(mu);
        if (auto it = logs.find(id); it != logs.end() && it->second.agent.expired()) eraseLocked(it);
      }
      if (failed) noteFailure(fmt::format("[Store] conversation events kept in memory, the store still refuses: {}", failed));
      l.lock();
      if (failed || skipped) cv.wait_for(l, st, opts.saveRetryInterval, [&] { return !notices.empty(); });
    }
  }
};

EventManager::EventManager(std::shared_ptr<store::Store> store, EventManagerOptions opts)
    : store_(std::move(store)) {
  // Every load goes to the store, so a manager without one would fail only on first use.
  if (!store_) throw std::invalid_argument("event manager needs a store");
  book_ = std::make_shared<unsavedBook>(store_, opts);
}

EventManager::~EventManager() {
  std::lock_guard l(saverMu_);
  if (!saver_.joinable()) return;
  saver_.request_stop();
  // A notice may drop the last reference to whoever owns this manager: the saver then ends on
  // its own, with the book it shares.
  if (saver_.get_id() == std::this_thread::get_id()) saver_.detach();
}

void EventManager::SetSaveNotice(SaveNoticeFunc f) {
  std::lock_guard l(book_->mu);
  book_->onNotice = std::move(f);
}

void EventManager::startSaver() {
  std::lock_guard l(saverMu_);
  if (!saver_.joinable()) {
    saver_ = std::jthread([book = book_](std::stop_token st) { book->loop(st); });
  }
}

common::Error EventManager::reserve(const std::string& agentID, eventbuf::EventBuffer& buf, uint64_t seq,
                                   bool urgent) {
  const EventManagerOptions& o = book_->opts;
  const uint64_t generation = buf.Generation();
  // A ring this manager did not raise (another manager's agent) has nothing reserved by it.
  const uint64_t ceiling = buf.Ceiling();
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard l(seqMu_);
    seqMark& m = seqMarks_[agentID];
    if (m.generation != generation) {
      m.generation = generation;
      m.reserved = 0;
    }
    if (seq + o.seqReserveRenew <= std::min(m.reserved, ceiling)) return {};
    if (!urgent && m.refusedAt != std::chrono::steady_clock::time_point{} && now - m.refusedAt < o.saveRetryInterval) {
      return {};
    }
  }
  const uint64_t upTo = seq + o.seqReserveAhead;
  common::Error e = store_->ReserveSeq(agentID, upTo);
  uint64_t dropped = 0;
  {
    std::lock_guard l(seqMu_);
    seqMark& m = seqMarks_[agentID];
    if (e) {
      m.refusedAt = now;
    } else {
      m.refusedAt = {};
      if (m.generation == generation) m.reserved = std::max(m.reserved, upTo);
      dropped = std::exchange(m.dropped, 0);
    }
  }
  if (e) {
    book_->noteFailure(fmt::format("[Store] {}", e));
    return e;
  }
  buf.RaiseCeiling(generation, upTo);
  if (dropped > 0) {
    common::Logf("[Store] event numbers are reserved for agent {} again; {} events that came meanwhile were dropped",
                 agentID, dropped);
    Tell(agentID, fmt::format("{} events of this conversation were dropped while the store could not write: korvid "
                              "gives an event only a number the store has set aside, so that no number is ever "
                              "given twice.",
                              dropped));
  }
  return {};
}

common::Error EventManager::reserveNext(const std::string& agentID, eventbuf::EventBuffer& buf, uint64_t count,
                                        bool urgent) {
  const uint64_t need = buf.LastSeq() + count;
  if (count == 0 || need <= buf.Ceiling()) return {};
  common::Error e = reserve(agentID, buf, need, urgent);
  if (need <= buf.Ceiling()) return {};
  if (e) return e;
  return common::Errorf("reserve event numbers for agent {}: the store could not write a moment ago", agentID);
}

void EventManager::noteDropped(const std::string& agentID, const eventbuf::EventBuffer& buf) {
  if (buf.Closed()) return;  // korvid stops
  uint64_t n;
  {
    std::lock_guard l(seqMu_);
    n = ++seqMarks_[agentID].dropped;
  }
  if (n == 1) {
    common::Logf("[Store] new events of agent {} are dropped until the store can set numbers aside for them (none "
                 "past {} is)",
                 agentID, buf.Ceiling());
  }
}

void EventManager::forgetReserved(const std::string& agentID, eventbuf::EventBuffer& buf) {
  std::lock_guard l(seqMu_);
  seqMarks_[agentID].reserved = 0;
  buf.SetCeiling(0);
}

void EventManager::persist(const std::string& agentID, Agent* agent, const SessionIDFunc& resumeSessionID,
                           uint64_t seq, const EventPtr& data, bool update) {
  // Reserved before the caller shows the number, after the event's own write: its failure is
  // the one to log.
  struct reserveOnReturn {
    EventManager& m;
    const std::string& id;
    Agent* a;
    uint64_t seq;
    ~reserveOnReturn() {
      if (a != nullptr) (void)m.reserve(id, a->EventBuf(), seq, false);
    }
  } reserved{*this, agentID, agent, seq};
  std::string sessionID = sessionOf(resumeSessionID);
  if (agent != nullptr && book_->keepBehind(agentID, *agent, seq, sessionID, data, update)) return;
  common::Error e = store_->SaveConversationEventWithSession(agentID, sessionID, seq, *data, update);
  if (!e) return;
  book_->noteFailure(fmt::format("{} conversation event agent={} seq={}: {}", update ? "update" : "save", agentID, seq, e));
  if (agent == nullptr) return;
  book_->keepFailed(agentID, *agent, seq, sessionID, data, update, e);
  startSaver();
}

void EventManager::KeepUnsaved(const std::string& agentID, Agent& agent, const std::vector<store::EventRow>& rows,
                               const std::string& sessionID, const common::Error& why) {
  if (rows.empty()) return;
  for (const store::EventRow& r : rows) {
    // The rows point into maps the ring holds; the ring keeps them alive as shared maps.
    auto data = std::make_shared<EventData>(*r.data);
    book_->keepFailed(agentID, agent, r.seq, sessionID, data, r.update, why);
  }
  startSaver();
}

common::Error EventManager::SaveUnsaved(const std::string& agentID, Agent& agent) {
  if (book_->count.load() == 0) return {};
  std::shared_lock history(agent.HistoryMu());
  return book_->flushLocked(agentID, agent);
}

common::Error EventManager::SaveUnsavedLocked(const std::string& agentID, Agent& agent) {
  if (book_->count.load() == 0) return {};
  return book_->flushLocked(agentID, agent);
}

size_t EventManager::UnsavedCount(const std::string& agentID) {
  std::lock_guard l(book_->mu);
  auto it = book_->logs.find(agentID);
  return it == book_->logs.end() ? 0 : it->second.rows.size();
}

std::vector<Event> EventManager::HeldEvents(const std::string& agentID, uint64_t beforeSeq) {
  std::vector<Event> out;
  if (book_->count.load() == 0) return out;
  std::lock_guard l(book_->mu);
  auto it = book_->logs.find(agentID);
  if (it == book_->logs.end()) return out;
  for (const auto& [seq, r] : it->second.rows) {
    if (beforeSeq != 0 && seq >= beforeSeq) break;
    out.push_back(Event{seq, r.data});
  }
  return out;
}

void EventManager::Stop(const std::vector<std::pair<std::string, std::shared_ptr<Agent>>>& agents) {
  for (const auto& [id, a] : agents) {
    // Exclusive: no write of this agent is under way while its kept events are counted.
    std::unique_lock history(a->HistoryMu());
    common::Error flushed = book_->flushLocked(id, *a);
    store::LostEvents lost;
    {
      std::lock_guard l(book_->mu);
      if (auto it = book_->logs.find(id); it != book_->logs.end()) {
        if (it->second.generation == a->EventBuf().Generation()) lost = unsavedBook::unwritten(it->second);
      }
    }
    // Closed before the last number is recorded: nothing is numbered above it afterwards.
    const uint64_t last = a->EventBuf().Close();
    common::Error recorded = store_->RecordStop(id, last, lost);
    if (recorded && store_->ReleaseReserve()) recorded = store_->RecordStop(id, last, lost);
    if (lost.count > 0) {
      common::Logf("[Store] korvid stops: {} events of agent {} kept in memory (seq {}-{}) could not be saved: {}",
                   lost.count, id, lost.firstSeq, lost.lastSeq, flushed);
    }
    if (recorded) {
      common::Logf("[Store] korvid stops: could not record the last number {} of agent {}: {}", last, id, recorded);
    }
    uint64_t dropped = 0;
    {
      std::lock_guard l(seqMu_);
      if (auto it = seqMarks_.find(id); it != seqMarks_.end()) dropped = it->second.dropped;
    }
    if (dropped > 0) {
      common::Logf("[Store] korvid stops: {} events of agent {} were dropped, unnumbered, while the store could not "
                   "set numbers aside",
                   dropped, id);
    }
  }
}

void EventManager::Tell(const std::string& agentID, std::string text) {
  {
    std::lock_guard l(book_->mu);
    book_->notices.emplace_back(agentID, unsavedBook::notice(std::move(text)));
    book_->cv.notify_all();
  }
  startSaver();
}

void EventManager::TellLostEvents(const std::string& agentID, Agent& agent) {
  auto lost = store_->TakeLostEvents(agentID);
  if (!lost.ok()) {
    common::Logf("[Store] read the events agent {} lost at the last stop: {}", agentID, lost.error());
    return;
  }
  for (const store::LostEvents& l : *lost) {
    AppendAndPersistEvent(agentID, agent,
                          unsavedBook::notice(fmt::format("{} events of this conversation (numbers {}-{}) were kept "
                                                          "in memory when korvid stopped and could not be saved; "
                                                          "they are lost.",
                                                          l.count, l.firstSeq, l.lastSeq)));
  }
}

uint64_t EventManager::AppendAndPersistEvent(const std::string& agentID, eventbuf::EventBuffer& buf,
                                             const SessionIDFunc& resumeSessionID, EventPtr data) {
  if (!data->contains(keys::kTimestamp)) (*data)[keys::kTimestamp] = common::NowUnixMilli();
  (void)reserveNext(agentID, buf, 1, false);
  uint64_t seq = buf.Append(data);
  if (seq == 0) {
    noteDropped(agentID, buf);
    return 0;
  }
  // The ring holds the map now and nobody changes it, so reading it here needs no lock.
  persist(agentID, nullptr, resumeSessionID, seq, data, false);
  (void)reserve(agentID, buf, seq, false);
  return seq;
}

std::pair<uint64_t, bool> EventManager::UpdateOrAppendEvent(const std::string& agentID, eventbuf::EventBuffer& buf,
                                                            const SessionIDFunc& resumeSessionID, EventPtr data) {
  std::string msgID = common::json::GetString(*data, keys::kMsgID);
  (void)reserveNext(agentID, buf, 1, false);
  auto [seq, updated] = buf.UpdateOrAppend(msgID, data);
  if (seq == 0) {
    noteDropped(agentID, buf);
    return {0, false};
  }
  persist(agentID, nullptr, resumeSessionID, seq, data, updated);
  (void)reserve(agentID, buf, seq, false);
  return {seq, updated};
}

uint64_t EventManager::AppendAndPersistEvent(const std::string& agentID, Agent& agent, EventPtr data) {
  std::shared_lock history(agent.HistoryMu());
  if (!data->contains(keys::kTimestamp)) (*data)[keys::kTimestamp] = common::NowUnixMilli();
  (void)reserveNext(agentID, agent.EventBuf(), 1, false);
  uint64_t seq = agent.EventBuf().Append(data);
  if (seq == 0) {
    noteDropped(agentID, agent.EventBuf());
    return 0;
  }
  persist(agentID, &agent, [&agent] { return agent.ResumeSessionID(); }, seq, data, false);
  return seq;
}

std::pair<uint64_t, bool> EventManager::UpdateOrAppendEvent(const std::string& agentID, Agent& agent, EventPtr data) {
  std::shared_lock history(agent.HistoryMu());
  std::string msgID = common::json::GetString(*data, keys::kMsgID);
  (void)reserveNext(agentID, agent.EventBuf(), 1, false);
  auto [seq, updated] = agent.EventBuf().UpdateOrAppend(msgID, data);
  if (seq == 0) {
    noteDropped(agentID, agent.EventBuf());
    return {0, false};
  }
  persist(agentID, &agent, [&agent] { return agent.ResumeSessionID(); }, seq, data, updated);
  return {seq, updated};
}

common::Result<uint64_t> EventManager::AppendStoredEvent(const std::string& agentID, Agent& agent, EventPtr data) {
  // The kept events go first, written while the agent's output goes on; under the exclusive
  // lock only what came during the last of those writes is left to write.
  constexpr int kSharedFlushes = 3;
  for (int i = 0; i < kSharedFlushes && book_->count.load() > 0; ++i) {
    if (common::Error e = SaveUnsaved(agentID, agent)) return e;
  }
  // Exclusive: the number taken here is the one the ring gives next.
  std::unique_lock history(agent.HistoryMu());
  eventbuf::EventBuffer& buf = agent.EventBuf();
  if (buf.Closed()) return ErrStopping;
  if (book_->count.load() > 0) {
    if (common::Error e = book_->flushLocked(agentID, agent)) return e;
  }
  if (common::Error e = reserveNext(agentID, buf, 1, true)) return e;
  if (!data->contains(keys::kTimestamp)) (*data)[keys::kTimestamp] = common::NowUnixMilli();
  const uint64_t seq = buf.LastSeq() + 1;
  (*data)[keys::kSeq] = seq;
  if (common::Error e = store_->SaveConversationEventWithSession(agentID, agent.ResumeSessionID(), seq, *data)) {
    data->erase(keys::kSeq);
    return e;
  }
  (void)reserve(agentID, buf, seq, false);
  return buf.Append(data);
}

common::Result<std::vector<Event>> EventManager::LoadPersistedEventsLatest(const std::string& agentID, int limit) {
  return reloaded(store_->ListConversationEventsLatest(agentID, limit));
}

common::Result<std::vector<Event>> EventManager::LoadPersistedEventsSince(const std::string& agentID,
                                                                          uint64_t afterSeq, int limit) {
  return reloaded(store_->ListConversationEventsSince(agentID, afterSeq, limit));
}

common::Result<std::vector<Event>> EventManager::LoadPersistedEventsBefore(const std::string& agentID,
                                                                           uint64_t beforeSeq, int limit) {
  return reloaded(store_->ListConversationEventsBefore(agentID, beforeSeq, limit));
}

common::Error EventManager::ClearConversationEvents(const std::string& agentID, eventbuf::EventBuffer& buf) {
  if (common::Error e = store_->ClearConversationEvents(agentID)) return e;
  forgetReserved(agentID, buf);
  return {};
}

common::Error EventManager::ClearHistory(const std::string& agentID, Agent& agent) {
  std::unique_lock history(agent.HistoryMu());
  if (common::Error e = ClearConversationEvents(agentID, agent.EventBuf())) return e;
  // The reset also retires the agent's unsaved events: they belonged to what was cleared.
  agent.EventBuf().Reset();
  return {};
}

EventData ReloadedEventData(const store::ConversationEventRecord& rec) {
  EventData d;
  d[keys::kRole] = rec.Role;
  d[keys::kText] = rec.Text;
  d[keys::kRaw] = rec.Raw;
  d[keys::kKind] = rec.Kind;
  d[keys::kTimestamp] = parseEventRowTimestamp(rec.CreatedAt);
  if (rec.Payload) {
    for (const auto& kv : *rec.Payload) d[kv.key()] = kv.value();
  }
  return d;
}

int64_t parseEventRowTimestamp(std::string_view createdAt) {
  if (createdAt.empty()) return 0;
  auto t = common::ParseRFC3339(createdAt);
  if (!t.ok()) return 0;
  return common::UnixMilli(*t);
}

namespace {

constexpr int kPastedTabSpaces = 4;  // a tab, as Claude keeps it
constexpr std::string_view kPasteOpen = "<pasted_content", kPasteClose = "</pasted_content", kPasteLead = "\n\n";
constexpr std::string_view kPasteStart = "\x1b[200~", kPasteEnd = "\x1b[201~";

// A message in the form in which any CLI's copy of it compares, a code point at a time (a
// long message is never copied to be compared): what the CLIs are seen to change made the same
// on both sides. Line breaks become LF (CR and CRLF too, as the terminal takes them); control
// bytes and the paste markers are gone, as they never reach the CLI; a tab is the four spaces
// Claude keeps; Unicode in canonical decomposition, as Claude composes it.
class echoForm {
 public:
  explicit echoForm(std::string_view text) : text_(text) {}

  std::optional<char32_t> Next() {
    char32_t c;
    while (!nfd_.Next(c)) {
      if (ended_) return std::nullopt;
      if (std::optional<char32_t> raw = nextRaw()) {
        nfd_.Push(*raw);
      } else {
        nfd_.End();
        ended_ = true;
      }
    }
    return c;
  }

 private:
  std::optional<char32_t> nextRaw() {
    if (spaces_ > 0) {
      --spaces_;
      return U' ';
    }
    while (i_ < text_.size()) {
      const unsigned char b = static_cast<unsigned char>(text_[i_]);
      if (b == 0x1b && (text_.substr(i_).starts_with(kPasteStart) || text_.substr(i_).starts_with(kPasteEnd))) {
        i_ += kPasteStart.size();
        continue;
      }
      if (b < 0x80) {
        ++i_;
        if (b == '\r') {
          if (i_ < text_.size() && text_[i_] == '\n') ++i_;
          return U'\n';
        }
        if (b == '\t') {
          spaces_ = kPastedTabSpaces - 1;
          return U' ';
        }
        if (b == '\n' || (b >= 0x20 && b != 0x7f)) return static_cast<char32_t>(b);
        continue;
      }
      const char32_t c = common::utf8::Next(text_, i_);
      if (LeftOutByClaude(c)) continue;
      if (c == 0x2028 || c == 0x2029 || c == 0x85) return U'\n';
      return c;
    }
    return std::nullopt;
  }

  std::string_view text_;
  size_t i_ = 0;
  int spaces_ = 0;
  bool ended_ = false;
  common::utf8::Decomposer nfd_;
};

// The text between one paste wrapper that is the whole copy, up to the last closing tag: a
// message whose own text holds the markup keeps it.
std::optional<std::string_view> withoutOuterPaste(std::string_view seen) {
  if (seen.ends_with('\n')) seen.remove_suffix(1);
  if (seen.starts_with(kPasteLead)) seen.remove_prefix(kPasteLead.size());
  if (!seen.starts_with(kPasteOpen) || !seen.ends_with('>')) return std::nullopt;
  const size_t openEnd = seen.find('>');
  const size_t close = seen.rfind(kPasteClose);
  if (close == std::string_view::npos || close <= openEnd) return std::nullopt;
  if (seen.find('>', close) != seen.size() - 1) return std::nullopt;
  std::string_view inner = seen.substr(openEnd + 1, close - openEnd - 1);
  if (inner.starts_with('\n')) inner.remove_prefix(1);
  if (inner.ends_with('\n')) inner.remove_suffix(1);
  return inner;
}

// `seen` is `recorded` as a CLI stores it, both in echo form: with the line feed that ended it,
// or, for a paste of three lines or more, the space OpenCode puts after it.
bool sameEchoForm(std::string_view recorded, std::string_view seen) {
  echoForm want(recorded), got(seen);
  size_t lineFeeds = 0;
  for (;;) {
    const std::optional<char32_t> w = want.Next(), g = got.Next();
    if (!w) {
      if (!g) return true;
      if (*g == U'\n') return !got.Next();
      if (*g != U' ' || lineFeeds < 2) return false;
      const std::optional<char32_t> after = got.Next();
      return !after || (*after == U'\n' && !got.Next());
    }
    if (!g || *g != *w) return false;
    lineFeeds += *w == U'\n';
  }
}

}  // namespace

std::optional<std::string> withoutPasteMarkup(std::string_view text) {
  std::string out;
  bool found = false;
  size_t at = 0;
  for (size_t open; (open = text.find(kPasteOpen, at)) != std::string_view::npos;) {
    size_t openEnd = text.find('>', open);
    size_t close = openEnd == std::string_view::npos ? openEnd : text.find(kPasteClose, openEnd);
    size_t closeEnd = close == std::string_view::npos ? close : text.find('>', close);
    if (closeEnd == std::string_view::npos) break;
    std::string_view before = text.substr(at, open - at);
    // The blank line the CLI puts before a paste that begins the message is its own.
    if (at == 0 && before == kPasteLead) before = {};
    out.append(before);
    std::string_view inner = text.substr(openEnd + 1, close - openEnd - 1);
    if (inner.starts_with('\n')) inner.remove_prefix(1);
    if (inner.ends_with('\n')) inner.remove_suffix(1);
    out.append(inner);
    at = closeEnd + 1;
    found = true;
  }
  if (!found) return std::nullopt;
  out.append(text.substr(at));
  return out;
}

bool sameUserText(std::string_view recorded, std::string_view seen) {
  // The copy as it stands, without one wrapper around all of it, and without every wrapper:
  // the message's own text may hold the markup too.
  if (sameEchoForm(recorded, seen)) return true;
  if (std::optional<std::string_view> inner = withoutOuterPaste(seen); inner && sameEchoForm(recorded, *inner)) {
    return true;
  }
  std::optional<std::string> unwrapped = withoutPasteMarkup(seen);
  return unwrapped && sameEchoForm(recorded, *unwrapped);
}

}  // namespace korvid::agent
