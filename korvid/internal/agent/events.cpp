#include "korvid/internal/agent/events.h"

#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "common/log.h"
#include "common/timefmt.h"
#include "korvid/internal/agent/agent.h"

namespace korvid::agent {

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

EventManager::EventManager(std::shared_ptr<store::Store> store) : store_(std::move(store)) {
  // Every load goes to the store, so a manager without one would fail only on first use.
  if (!store_) throw std::invalid_argument("event manager needs a store");
}

void EventManager::persist(const std::string& agentID, const SessionIDFunc& resumeSessionID, uint64_t seq,
                           const EventData& data, std::string_view failVerb) {
  std::string sessionID = sessionOf(resumeSessionID);
  if (common::Error e = store_->SaveConversationEventWithSession(agentID, sessionID, seq, data)) {
    common::Logf("{} conversation event agent={} seq={}: {}", failVerb, agentID, seq, e);
  }
}

uint64_t EventManager::AppendAndPersistEvent(const std::string& agentID, eventbuf::EventBuffer& buf,
                                             const SessionIDFunc& resumeSessionID, EventPtr data) {
  if (!data->contains(keys::kTimestamp)) (*data)[keys::kTimestamp] = common::NowUnixMilli();
  uint64_t seq = buf.Append(data);
  // The ring holds the map now and nobody changes it, so reading it here needs no lock.
  persist(agentID, resumeSessionID, seq, *data, "save");
  return seq;
}

std::pair<uint64_t, bool> EventManager::UpdateOrAppendEvent(const std::string& agentID, eventbuf::EventBuffer& buf,
                                                            const SessionIDFunc& resumeSessionID, EventPtr data) {
  std::string msgID = common::json::GetString(*data, keys::kMsgID);
  auto [seq, updated] = buf.UpdateOrAppend(msgID, data);
  persist(agentID, resumeSessionID, seq, *data, updated ? "update" : "save");
  return {seq, updated};
}

uint64_t EventManager::AppendAndPersistEvent(const std::string& agentID, Agent& agent, EventPtr data) {
  std::shared_lock history(agent.HistoryMu());
  return AppendAndPersistEvent(agentID, agent.EventBuf(), [&agent] { return agent.ResumeSessionID(); },
                               std::move(data));
}

std::pair<uint64_t, bool> EventManager::UpdateOrAppendEvent(const std::string& agentID, Agent& agent, EventPtr data) {
  std::shared_lock history(agent.HistoryMu());
  return UpdateOrAppendEvent(agentID, agent.EventBuf(), [&agent] { return agent.ResumeSessionID(); },
                             std::move(data));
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

common::Error EventManager::ClearConversationEvents(const std::string& agentID) {
  return store_->ClearConversationEvents(agentID);
}

common::Error EventManager::ClearHistory(const std::string& agentID, Agent& agent) {
  std::unique_lock history(agent.HistoryMu());
  agent.EventBuf().Reset();
  return store_->ClearConversationEvents(agentID);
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

constexpr std::string_view kPastedTabSpaces = "    ";

bool sameOrWithLineFeed(std::string_view recorded, std::string_view seen) {
  if (recorded == seen) return true;
  return seen.size() == recorded.size() + 1 && seen.back() == '\n' && seen.substr(0, recorded.size()) == recorded;
}

}  // namespace

std::optional<std::string> withoutPasteMarkup(std::string_view text) {
  static constexpr std::string_view kOpen = "<pasted_content", kClose = "</pasted_content", kLead = "\n\n";
  std::string out;
  bool found = false;
  size_t at = 0;
  for (size_t open; (open = text.find(kOpen, at)) != std::string_view::npos;) {
    size_t openEnd = text.find('>', open);
    size_t close = openEnd == std::string_view::npos ? openEnd : text.find(kClose, openEnd);
    size_t closeEnd = close == std::string_view::npos ? close : text.find('>', close);
    if (closeEnd == std::string_view::npos) break;
    std::string_view before = text.substr(at, open - at);
    // The blank line the CLI puts before a paste that begins the message is its own.
    if (at == 0 && before == kLead) before = {};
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
  std::optional<std::string> unwrapped = withoutPasteMarkup(seen);
  if (unwrapped) seen = *unwrapped;
  if (sameOrWithLineFeed(recorded, seen)) return true;
  // Claude's terminal UI keeps a pasted tab as four spaces.
  if (recorded.find('\t') == std::string_view::npos) return false;
  std::string expanded;
  expanded.reserve(recorded.size() + 16);
  for (char c : recorded) {
    if (c == '\t') {
      expanded.append(kPastedTabSpaces);
    } else {
      expanded.push_back(c);
    }
  }
  return sameOrWithLineFeed(expanded, seen);
}

}  // namespace korvid::agent
