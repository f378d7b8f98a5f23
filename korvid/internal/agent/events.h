#pragma once
// Conversation events: the EventData vocabulary and the EventManager through which every
// event enters the system (numbered by the agent's ring, stamped, persisted in the store).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

class EventManager {
 public:
  // `store` must not be null (std::invalid_argument otherwise).
  explicit EventManager(std::shared_ptr<store::Store> store);

  // Stamps "timestamp" (Unix ms) when the key is missing, numbers the event in `buf`, persists
  // it. A failed persist is logged; the number is returned either way.
  uint64_t AppendAndPersistEvent(const std::string& agentID, eventbuf::EventBuffer& buf,
                                 const SessionIDFunc& resumeSessionID, EventPtr data);
  // Replaces the buffered event with the same "msg_id" (keeping its number and row) or
  // appends; no timestamp is added on this path.
  std::pair<uint64_t, bool> UpdateOrAppendEvent(const std::string& agentID, eventbuf::EventBuffer& buf,
                                                const SessionIDFunc& resumeSessionID, EventPtr data);

  // The same over the agent's own ring and resume session id, never between the two steps of
  // ClearHistory.
  uint64_t AppendAndPersistEvent(const std::string& agentID, Agent& agent, EventPtr data);
  std::pair<uint64_t, bool> UpdateOrAppendEvent(const std::string& agentID, Agent& agent, EventPtr data);

  // Stored events in their reloaded form (role, text, raw, kind, timestamp of the row, payload
  // keys); the store's error unchanged on failure.
  common::Result<std::vector<Event>> LoadPersistedEventsLatest(const std::string& agentID, int limit);
  common::Result<std::vector<Event>> LoadPersistedEventsSince(const std::string& agentID, uint64_t afterSeq,
                                                              int limit);
  common::Result<std::vector<Event>> LoadPersistedEventsBefore(const std::string& agentID, uint64_t beforeSeq,
                                                               int limit);
  // Deletes the agent's stored events; the ring is not touched.
  common::Error ClearConversationEvents(const std::string& agentID);
  // Empties the agent's ring and deletes its stored events as one step against its appends.
  common::Error ClearHistory(const std::string& agentID, Agent& agent);

  const std::shared_ptr<store::Store>& Store() const { return store_; }

 private:
  void persist(const std::string& agentID, const SessionIDFunc& resumeSessionID, uint64_t seq,
               const EventData& data, std::string_view failVerb);

  std::shared_ptr<store::Store> store_;
};

// Whether a user message the CLI shows is the one the daemon recorded: CLIs that read it from
// their input store it with the line feed that ended it, and Claude's terminal UI keeps a paste
// wrapped in its own markup and its tabs as spaces.
bool sameUserText(std::string_view recorded, std::string_view seen);

// The text with each of Claude's paste wrappers ("\n\n<pasted_content id=\"…\">\n…\n</pasted_content…>")
// replaced by what was pasted; nothing when it holds none.
std::optional<std::string> withoutPasteMarkup(std::string_view text);

// The reloaded map of one stored row.
EventData ReloadedEventData(const store::ConversationEventRecord& rec);

// A created_at text as Unix milliseconds; 0 when empty or unparsable.
int64_t parseEventRowTimestamp(std::string_view createdAt);

}  // namespace korvid::agent
