#pragma once
// Turns a session watcher's ConversationEvent into the event map that is buffered, stored and
// broadcast; recognises interactive tool calls and "[Tool: ...]" texts.
#include <optional>
#include <string>
#include <string_view>

#include "korvid/internal/agent/events.h"
#include "korvid/internal/watcher/watcher.h"

namespace korvid::agent {

// nullopt when the event carries nothing to show: no text and no tool (a status change, a
// message id or a role alone).
std::optional<EventData> NormalizeWatcherEvent(std::string_view sessionID, const watcher::ConversationEvent& event);

// The tool name of a text that opens with "[Name", "[Name:", "[Name]" or "[Name " (after trimming).
std::optional<std::string> inferToolNameFromText(std::string_view text);

}  // namespace korvid::agent
