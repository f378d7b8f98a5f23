#pragma once
// conversation.send and the send paths behind it: tmux, terminal, Claude print-mode runs and
// the OpenCode resume command; the key table and the user-message event they share.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvid/internal/agent/agent.h"
#include "korvid/internal/provider/provider.h"
#include "korvid/internal/ws/handler.h"

namespace korvid::ws {

// What conversationSend hands to the tmux and terminal paths.
struct sendRequest {
  const RPCRequest& req;
  std::string agentId;
  json::bj::string message;  // moved along, and into the recorded event
  bool raw = false;
  std::vector<std::string> tempPaths;    // temporary image copies
  std::vector<std::string> storedPaths;  // images under the data folder
  std::shared_ptr<agent::Agent> agent;
  provider::Capabilities caps;
};

// The event recorded for a user's message: role "user", the text as sent, raw false, the
// number of temporary copies and, when any were stored, their stored paths. The text moves in.
agent::EventPtr userMessageEvent(json::bj::string message, size_t imageCount, const std::vector<std::string>& storedPaths);
// The conversation.message params of a user's message (also of a tool result).
json::Object buildUserMessageBroadcast(Server& srv, agent::Agent& a, std::string_view text,
                                       const std::vector<std::string>& paths, size_t imageCount, uint64_t seq);
// Room in the message budget for a user message's broadcast, waited for within its bound.
common::Result<std::shared_ptr<const void>> takeBroadcastRoom(handler& h, std::string_view message);
// Records the user-message event, its text moved in, and broadcasts it; the event, which holds
// the text from now on and never changes, or the failure text.
common::Result<agent::ConstEventPtr> recordAndBroadcastUserMessage(handler& h, agent::Agent& a, json::bj::string message,
                                                                   const std::vector<std::string>& tempPaths,
                                                                   const std::vector<std::string>& storedPaths);
// The text of a recorded user message.
std::string_view eventText(const agent::EventData& ev);

Outcome handleSendTmux(handler& h, sendRequest r);
Outcome handleSendPTY(handler& h, sendRequest r);
Outcome agentStartWithMessage(handler& h, const RPCRequest& req, const std::shared_ptr<agent::Agent>& a,
                              json::bj::string message, const std::vector<std::string>& tempPaths,
                              const std::vector<std::string>& storedPaths);
Outcome agentRestartWithMessage(handler& h, const RPCRequest& req, const std::shared_ptr<agent::Agent>& a,
                                json::bj::string message, const std::vector<std::string>& tempPaths,
                                const std::vector<std::string>& storedPaths);
Outcome openCodeSendWithResume(handler& h, const RPCRequest& req, const std::shared_ptr<agent::Agent>& a,
                               std::string_view message);

// The agent's key (agent::KeyBytes) for a key name of conversation.key, matched without
// regard to case; none for other names.
std::optional<std::string> keyByName(std::string_view key);
// The message, a space when it is not empty, and the paths joined by spaces.
std::string formatTmuxMessageWithImages(std::string_view message, const std::vector<std::string>& paths);

// The control_response line that answers a Claude permission request.
std::string claudeControlResponse(const ConversationPermissionResponseParams& p,
                                  const std::optional<agent::PermissionRequest>& pending);

// One line of `opencode run --format json`.
bool isOpencodeWaitingUserInputEvent(const json::Object& ev);
std::string extractOpencodeText(const json::Object& ev);

}  // namespace korvid::ws
