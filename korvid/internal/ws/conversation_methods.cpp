// conversation.key, conversation.image and conversation.history.
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <map>

#include "common/fsutil.h"
#include "common/json_object.h"
#include "common/jsonrpc.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/utf8.h"
#include "korvid/internal/agent/input.h"
#include "korvid/internal/agent/prompt_key.h"
#include "korvid/internal/provider/provider.h"
#include "korvid/internal/ws/conversation.h"
#include "korvid/internal/ws/methods.h"

namespace korvid::ws {

namespace fs = common::fs;

namespace {

constexpr int kKeyRepeatMax = 32;
constexpr int kHistoryDefaultLimit = 200;
constexpr int kHistoryMaxLimit = 1000;

// The integer part of a JSON number; 0 for anything not above 0 (absent, zero, negative).
uint64_t positiveCount(double v) {
  if (!(v >= 1)) return 0;
  if (v >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

// ---- conversation.key

Outcome conversationKey(handler& h, const RPCRequest& req, const ConversationKeyParams& p) {
  if (p.key.empty()) return failOutcome(req, kInvalidParams, "key is required");
  std::optional<std::string> key = keyByName(p.key);
  if (!key) return failOutcome(req, kInvalidParams, "unsupported key: " + p.key);
  std::shared_ptr<agent::Agent> a = h.server->manager().Get(p.agentId);
  if (!a) return failOutcome(req, kServerError, store::ErrAgentNotFound.Message());
  if (h.server->manager().RunReadsStreamJSON(a->ID)) {
    return failOutcome(req, kServerError,
                       "write key to agent: its run reads stream-JSON input, which takes messages, not keys");
  }
  int count = static_cast<int>(std::min<uint64_t>(positiveCount(p.repeat), kKeyRepeatMax));
  if (count < 1) count = 1;
  // A key for the prompt the phone was told of goes to that prompt, once it is on screen.
  const agent::TerminalInput in = a->Input();
  common::Error e;
  if (a->PermissionPromptActive() && in.route() == agent::TerminalInput::Route::Tmux) {
    const ServerOptions& o = h.server->options();
    const common::SysTime resolvedAt = a->PermissionPromptResolvedAt();
    e = agent::PressKeyForPrompt(in, *key, count, {o.promptKeyPoll, o.promptKeyRetry, o.promptKeyBound},
                                 [&] { return a->PermissionPromptResolvedAt() != resolvedAt; });
  } else {
    e = in.Key(*key, count);
  }
  if (e) return failOutcome(req, kServerError, "write key to agent: " + e.Message());
  if (common::utf8::ToLower(p.key) == "enter") a->ResolvePermissionPrompt();
  return okTrue(req);
}

// ---- conversation.image

bool under(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

Outcome conversationImage(handler& h, const RPCRequest& req, const ConversationImageParams& p) {
  if (p.path.empty()) return failOutcome(req, kInvalidParams, "path is required");
  const std::string images = fs::Clean(h.server->manager().DataDir() + "/images");
  const std::string cleaned = fs::Clean(p.path);
  if (!under(cleaned, images)) return failOutcome(req, kServerError, "invalid image path");
  // A link inside the folder must not lead out of it: the real path is checked as well.
  std::optional<std::string> real = fs::RealPath(cleaned);
  if (!real) {
    return failOutcome(req, kServerError, "read image: " + fs::PathError("open", cleaned, errno).Message());
  }
  std::optional<std::string> realImages = fs::RealPath(images);
  if (!realImages || !under(*real, *realImages)) return failOutcome(req, kServerError, "invalid image path");
  fs::ForeignFileRules rules;
  rules.maxBytes = static_cast<size_t>(h.server->options().maxImageBytes);
  auto data = fs::ReadForeignFile(*real, rules);
  if (!data.ok()) return failOutcome(req, kServerError, "read image: " + data.error().Message());
  json::Object result;
  result["data"] = base64Encode(*data);
  return okOutcome(req, std::move(result));
}

// ---- conversation.history

// Each event is written from its own map with `seq` and, when the map lacks it, `sessionId` put
// in, and the page is sized before it is written: a page of large events is neither copied
// event by event into a new document nor grown into ever larger fresh buffers.
std::string historyPage(const std::vector<agent::Event>& events, const std::string& sessionID, uint64_t lastSeq,
                        const json::Value& permissionRequests) {
  static const json::Object kNoData;
  std::vector<json::Value> seqs;
  seqs.reserve(events.size());
  for (const agent::Event& e : events) seqs.emplace_back(e.Seq);
  const json::Value session(sessionID);
  auto extra = [&](size_t i) {
    std::array<json::ExtraMember, 2> m{json::ExtraMember{"seq", &seqs[i]}, json::ExtraMember{"sessionId", &session}};
    return std::pair{m, sessionID.empty() ? size_t{1} : size_t{2}};
  };
  auto dataOf = [&](const agent::Event& e) -> const json::Object& { return e.Data ? *e.Data : kNoData; };

  std::string tail = "],\"firstSeq\":";
  tail += std::to_string(events.empty() ? uint64_t{0} : events.front().Seq);
  tail += ",\"lastSeq\":";
  tail += std::to_string(lastSeq);
  tail += ",\"permissionRequests\":";
  json::AppendValue(tail, permissionRequests);
  tail += ",\"sessionId\":";
  json::AppendString(tail, sessionID);
  tail += '}';
  constexpr std::string_view kHead = "{\"events\":[";

  size_t size = kHead.size() + tail.size() + common::jsonrpc::kEnvelopeRoom;
  for (size_t i = 0; i < events.size(); ++i) {
    auto [m, n] = extra(i);
    size += json::ObjectWithSize(dataOf(events[i]), std::span(m.data(), n)) + 1;
  }
  std::string out;
  out.reserve(size);
  out += kHead;
  for (size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out += ',';
    auto [m, n] = extra(i);
    json::AppendObjectWith(out, dataOf(events[i]), std::span(m.data(), n));
  }
  out += tail;
  return out;
}

Outcome conversationHistory(handler& h, const RPCRequest& req, const ConversationHistoryParams& p) {
  const uint64_t cursor = positiveCount(p.cursor);
  const uint64_t before = positiveCount(p.before);
  int limit = static_cast<int>(std::min<uint64_t>(positiveCount(p.limit), kHistoryMaxLimit));
  if (limit == 0) limit = kHistoryDefaultLimit;

  agent::Manager& m = h.server->manager();
  std::shared_ptr<agent::Agent> a = m.Get(p.agentId);
  if (!a) return failOutcome(req, kServerError, store::ErrAgentNotFound.Message());
  agent::EventManager& em = m.events();

  // A page holds what is stored and what is held in memory, in the order of their numbers: the
  // ring fills the numbers the store lacks, and an event kept unsaved is newer than its row.
  auto merged = [&](std::vector<agent::Event> stored, uint64_t beforeSeq) {
    std::map<uint64_t, agent::Event> bySeq;
    for (agent::Event& e : a->EventBuf().Since(0)) {
      if (beforeSeq == 0 || e.Seq < beforeSeq) bySeq[e.Seq] = std::move(e);
    }
    for (agent::Event& e : stored) bySeq[e.Seq] = std::move(e);
    for (agent::Event& e : em.HeldEvents(p.agentId, beforeSeq)) bySeq[e.Seq] = std::move(e);
    std::vector<agent::Event> out;
    out.reserve(bySeq.size());
    for (auto& [seq, e] : bySeq) out.push_back(std::move(e));
    return out;
  };
  std::vector<agent::Event> events;
  if (before != 0) {
    auto stored = em.LoadPersistedEventsBefore(p.agentId, before, limit);
    if (!stored.ok()) return failOutcome(req, kServerError, stored.error().Message());
    events = merged(std::move(*stored), before);
    if (events.size() > static_cast<size_t>(limit)) events.erase(events.begin(), events.end() - limit);
  } else if (cursor != 0) {
    events = a->EventBuf().Since(cursor);
    if (events.empty() || events.front().Seq > cursor + 1) {
      // What the ring no longer (or does not yet) hold comes from the store and the kept events.
      auto stored = em.LoadPersistedEventsSince(p.agentId, cursor, limit);
      if (!stored.ok()) return failOutcome(req, kServerError, stored.error().Message());
      const uint64_t ringFirst = events.empty() ? 0 : events.front().Seq;
      std::vector<agent::Event> older = merged(std::move(*stored), ringFirst);
      std::erase_if(older, [&](const agent::Event& e) { return e.Seq <= cursor || (ringFirst != 0 && e.Seq >= ringFirst); });
      if (older.size() >= static_cast<size_t>(limit)) {
        // The page ends where the older ones do: the ring after them would skip those between.
        older.resize(static_cast<size_t>(limit));
        events.clear();
      }
      older.insert(older.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
      events = std::move(older);
    }
  } else {
    events = a->EventBuf().Since(0);
    if (events.empty()) {
      auto stored = em.LoadPersistedEventsLatest(p.agentId, limit);
      if (!stored.ok()) return failOutcome(req, kServerError, stored.error().Message());
      events = std::move(*stored);
    } else if (events.size() > static_cast<size_t>(limit)) {
      events.erase(events.begin(), events.end() - limit);
    }
  }

  uint64_t lastSeq = std::max(a->EventBuf().LastSeq(), m.LastPersistedSeq(p.agentId).value_or(0));
  const std::string sessionID = a->ResumeSessionID();
  std::shared_ptr<agent::PermissionManager> pm = a->PermissionManager();
  for (const agent::Event& e : events) {
    if (e.Data && json::GetStringOpt(*e.Data, agent::keys::kKind) == agent::kinds::kPermissionRequest) {
      if (const json::Object* payload = json::GetObject(*e.Data, agent::keys::kPermissionRequest)) {
        std::optional<agent::PermissionRequest> r = agent::PermissionRequestFromPayload(payload);
        // A question answered by keys, asked before the daemon restarted, can still be
        // answered once read: its prompt waits in the CLI's terminal.
        if (r && provider::GetProfile(r->Source).Answers == provider::PermissionAnswer::TerminalKeys &&
            !pm->GetRequest(r->RequestID) && !pm->IsResolved(r->RequestID)) {
          pm->AddRequest(std::move(*r));
        }
      }
    }
  }

  json::Value permissionRequests = nullptr;
  std::vector<agent::PermissionRequest> pending = pm->GetPendingRequests();
  if (!pending.empty()) {
    json::Array arr;
    for (const auto& r : pending) arr.push_back(r.ToJSON());
    permissionRequests = std::move(arr);
  }
  return encodedOutcome(req, historyPage(events, sessionID, lastSeq, permissionRequests));
}

}  // namespace

void registerConversationMethods(MethodMap& t) {
  t["conversation.key"] = withParams<ConversationKeyParams>(conversationKey);
  t["conversation.image"] = withParams<ConversationImageParams>(conversationImage);
  t["conversation.history"] = withParams<ConversationHistoryParams>(conversationHistory);
}

}  // namespace korvid::ws
