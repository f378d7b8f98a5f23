#pragma once
// Conversation events: the EventData vocabulary and the EventManager through which every
// event enters the system (numbered by the agent's ring, stamped, persisted in the store).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "korvid/internal/eventbuf/eventbuf.h"
#include "korvid/internal/store/store.h"

namespace korvid::agent {

using EventData = common::json::Object;
using eventbuf::ConstEventPtr;
using eventbuf::Event;
using eventbuf::EventPtr;

// Keys of EventData.
namespace keys {
inline constexpr std::string_view kRole = "role";
inline constexpr std::string_view kText = "text";
inline constexpr std::string_view kRaw = "raw";
inline constexpr std::string_view kKind = "kind";
inline constexpr std::string_view kToolName = "toolName";
inline constexpr std::string_view kToolSummary = "toolSummary";
inline constexpr std::string_view kMsgID = "msg_id";
inline constexpr std::string_view kSessionID = "sessionId";
inline constexpr std::string_view kStatusChange = "statusChange";
inline constexpr std::string_view kTimestamp = "timestamp";
inline constexpr std::string_view kSeq = "seq";
inline constexpr std::string_view kAskUserQuestion = "askUserQuestion";
inline constexpr std::string_view kExitPlanMode = "exitPlanMode";
inline constexpr std::string_view kPermissionRequest = "permissionRequest";
inline constexpr std::string_view kResult = "result";
inline constexpr std::string_view kPartial = "partial";
inline constexpr std::string_view kAwaitingPermission = "awaitingPermission";
inline constexpr std::string_view kImageCount = "imageCount";
inline constexpr std::string_view kImages = "images";
inline constexpr std::string_view kToolUseID = "toolUseId";
}  // namespace keys

// Values of "kind" used across the daemon (an absent or empty kind is a plain message).
namespace kinds {
inline constexpr std::string_view kToolUse = "tool_use";
inline constexpr std::string_view kToolResult = "tool_result";
inline constexpr std::string_view kThinking = "thinking";
inline constexpr std::string_view kAskUserQuestion = "ask_user_question";
inline constexpr std::string_view kExitPlanMode = "exit_plan_mode";
inline constexpr std::string_view kPermissionRequest = "permission_request";
inline constexpr std::string_view kResult = "result";
inline constexpr std::string_view kTextDelta = "text_delta";
inline constexpr std::string_view kPermissionPrompt = "permission_prompt";
}  // namespace kinds

class Agent;

// Returns the agent's current resume session id (read under the agent's lock).
using SessionIDFunc = std::function<std::string()>;

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kSaveRetryInterval = 2s;  // a store that cannot write is tried again
constexpr std::chrono::milliseconds kSaveFailureLogInterval = 1min;  // one log line at most this often
// Events kept per agent while the store cannot write: the ring's own capacity.
constexpr size_t kMaxUnsavedEvents = 10000;
// Numbers are reserved in the store ahead of use, a block at a time, so that a daemon killed
// while the store cannot write still restarts above every number it gave out. No number past
// the reservation is handed out: an outage has at least kSeqReserveRenew numbers of room, and
// events that come after those are dropped (and told) until the store can write again.
constexpr uint64_t kSeqReserveAhead = 100000;
constexpr uint64_t kSeqReserveRenew = 50000;

// What recording an event answers once the daemon stops (its histories are closed).
extern const common::Error ErrStopping;  // "korvid stops: nothing more is recorded"

struct EventManagerOptions {
  std::chrono::milliseconds saveRetryInterval = kSaveRetryInterval;
  std::chrono::milliseconds saveFailureLogInterval = kSaveFailureLogInterval;
  uint64_t seqReserveAhead = kSeqReserveAhead;
  uint64_t seqReserveRenew = kSeqReserveRenew;
};

// Tells an agent's conversation that saving it stopped or resumed: the event to record and
// broadcast. Runs on the saver's thread with no lock held.
using SaveNoticeFunc = std::function<void(const std::string& agentID, EventPtr notice)>;

class EventManager {
 public:
  // `store` must not be null (std::invalid_argument otherwise).
  explicit EventManager(std::shared_ptr<store::Store> store, EventManagerOptions opts = {});
  ~EventManager();
  EventManager(const EventManager&) = delete;
  EventManager& operator=(const EventManager&) = delete;

  void SetSaveNotice(SaveNoticeFunc f);

  // Stamps "timestamp" (Unix ms) when the key is missing, numbers the event in `buf`, persists
  // it. A failed persist is logged; the number is returned either way.
  uint64_t AppendAndPersistEvent(const std::string& agentID, eventbuf::EventBuffer& buf,
                                 const SessionIDFunc& resumeSessionID, EventPtr data);
  // Replaces the buffered event with the same "msg_id" (keeping its number and row) or
  // appends; no timestamp is added on this path.
  std::pair<uint64_t, bool> UpdateOrAppendEvent(const std::string& agentID, eventbuf::EventBuffer& buf,
                                                const SessionIDFunc& resumeSessionID, EventPtr data);

  // The same over the agent's own ring and resume session id, never between the two steps of
  // ClearHistory. An event the store cannot take now keeps its number, stays in the ring and
  // is written later, in order, with the agent's other unsaved events.
  uint64_t AppendAndPersistEvent(const std::string& agentID, Agent& agent, EventPtr data);
  std::pair<uint64_t, bool> UpdateOrAppendEvent(const std::string& agentID, Agent& agent, EventPtr data);
  // An event the caller must know is stored (the user's own messages): the agent's unsaved
  // events are written first, then this one, and only then is it numbered into the ring. On
  // any failure the store's error comes back and the ring is as it was.
  common::Result<uint64_t> AppendStoredEvent(const std::string& agentID, Agent& agent, EventPtr data);
  // Writes the agent's unsaved events now; the store's error when it still cannot.
  common::Error SaveUnsaved(const std::string& agentID, Agent& agent);
  // The same, for a caller that holds the agent's history lock.
  common::Error SaveUnsavedLocked(const std::string& agentID, Agent& agent);
  // Events kept in memory for the agent because the store could not take them (tests).
  size_t UnsavedCount(const std::string& agentID);
  // An agent's events kept in memory whose row was never written, for a history page; numbers
  // below `beforeSeq` (0: all), oldest first.
  std::vector<Event> HeldEvents(const std::string& agentID, uint64_t beforeSeq);
  // The daemon stops: what each agent kept in memory is written if the store takes it, what
  // it does not is logged and recorded for the next start, and each reservation comes down to
  // the agent's last number. Each agent's ring is closed first: nothing is numbered after it.
  void Stop(const std::vector<std::pair<std::string, std::shared_ptr<Agent>>>& agents);
  // An error event in the agent's conversation, recorded and broadcast by the saver's thread.
  void Tell(const std::string& agentID, std::string text);
  // Tells the agent's conversation of the events recorded lost at the last stop (at start-up).
  void TellLostEvents(const std::string& agentID, Agent& agent);
  // Keeps events of an import the store refused, to be written with the agent's others.
  void KeepUnsaved(const std::string& agentID, Agent& agent, const std::vector<store::EventRow>& rows,
                   const std::string& sessionID, const common::Error& why);
  // Makes sure the ring's next `count` numbers are reserved in the store, for events numbered
  // outside the append paths (imports); the store's error when they are not.
  common::Error ReserveNext(const std::string& agentID, eventbuf::EventBuffer& buf, uint64_t count) {
    return reserveNext(agentID, buf, count, true);
  }

  // Stored events in their reloaded form (role, text, raw, kind, timestamp of the row, payload
  // keys); the store's error unchanged on failure.
  common::Result<std::vector<Event>> LoadPersistedEventsLatest(const std::string& agentID, int limit);
  common::Result<std::vector<Event>> LoadPersistedEventsSince(const std::string& agentID, uint64_t afterSeq,
                                                              int limit);
  common::Result<std::vector<Event>> LoadPersistedEventsBefore(const std::string& agentID, uint64_t beforeSeq,
                                                               int limit);
  // Deletes the agent's stored events, and with them what was reserved: the ring's numbers
  // are not touched, but the next one must be reserved again.
  common::Error ClearConversationEvents(const std::string& agentID, eventbuf::EventBuffer& buf);
  // Deletes the agent's stored events and empties its ring as one step against its appends;
  // when the store refuses, neither changes.
  common::Error ClearHistory(const std::string& agentID, Agent& agent);

  const std::shared_ptr<store::Store>& Store() const { return store_; }

 private:
  struct unsavedBook;  // shared with the saver's thread, which may outlive this manager

  // `agent` may be null (a ring without an agent): a failure is then only logged.
  void persist(const std::string& agentID, Agent* agent, const SessionIDFunc& resumeSessionID, uint64_t seq,
               const EventPtr& data, bool update);
  // Keeps the store's reservation for the agent a block ahead of `seq` and the ring's ceiling
  // at it. A store that refused a moment ago is asked again only when `urgent`.
  common::Error reserve(const std::string& agentID, eventbuf::EventBuffer& buf, uint64_t seq, bool urgent);
  // Before numbers are handed out: the ring's next `count` are reserved, or the error.
  common::Error reserveNext(const std::string& agentID, eventbuf::EventBuffer& buf, uint64_t count, bool urgent);
  // The ring had no number for an event: counted, to be told once numbers are reserved again.
  void noteDropped(const std::string& agentID, const eventbuf::EventBuffer& buf);
  // What the store reserved is gone (its rows were cleared).
  void forgetReserved(const std::string& agentID, eventbuf::EventBuffer& buf);
  void startSaver();

  struct seqMark {
    uint64_t generation = 0;
    uint64_t reserved = 0;
    std::chrono::steady_clock::time_point refusedAt{};  // the store's last refusal to reserve
    uint64_t dropped = 0;  // events given no number since, whatever the generation
  };
  std::mutex seqMu_;
  std::unordered_map<std::string, seqMark> seqMarks_;

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<unsavedBook> book_;
  std::mutex saverMu_;
  std::jthread saver_;  // started at the first failure
};

// Whether a user message the CLI shows is the one the daemon recorded, as the CLIs change it:
// with the line feed that ended it; OpenCode with a space after a paste of three lines or more;
// without the control bytes and paste markers that never reach a terminal; Claude's terminal UI
// wraps a paste in its own markup, keeps tabs as four spaces, composes to NFC, leaves out
// invisible characters (LeftOutByClaude) and stores U+2028, U+2029 and U+0085 as LF.
bool sameUserText(std::string_view recorded, std::string_view seen);

// The text with each of Claude's paste wrappers ("\n\n<pasted_content id=\"…\">\n…\n</pasted_content…>")
// replaced by what was pasted; nothing when it holds none.
std::optional<std::string> withoutPasteMarkup(std::string_view text);

// The reloaded map of one stored row.
EventData ReloadedEventData(const store::ConversationEventRecord& rec);

// A created_at text as Unix milliseconds; 0 when empty or unparsable.
int64_t parseEventRowTimestamp(std::string_view createdAt);

}  // namespace korvid::agent
