/*
 * Helpers shared by the session watchers: they name the Codex tools that are kept out of view,
 * fill the common part of a tool call's event and turn a status hint into text.
 */
#include "korvid/internal/watcher/watcher.h"

namespace korvid::watcher {

bool IsCodexHousekeepingTool(std::string_view name) { return name == "send_input" || name == "wait_agent"; }

ConversationEvent ToolUseEvent(std::string_view name, std::string id, std::string input) {
  ConversationEvent ev;
  ev.Role = "assistant";
  ev.Kind = "tool_use";
  ev.ToolName = std::string(name);
  ev.ToolUseName = std::string(name);
  ev.ToolUseID = std::move(id);
  ev.ToolUseInput = std::move(input);
  return ev;
}

std::string_view AgentStatusText(AgentStatus s) { return s == AgentStatus::Working ? "working" : "standby"; }

}  // namespace korvid::watcher
