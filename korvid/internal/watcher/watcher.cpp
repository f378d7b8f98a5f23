#include "korvid/internal/watcher/watcher.h"

namespace korvid::watcher {

bool IsCodexHousekeepingTool(std::string_view name) { return name == "send_input" || name == "wait_agent"; }

std::string_view AgentStatusText(AgentStatus s) { return s == AgentStatus::Working ? "working" : "standby"; }

}  // namespace korvid::watcher
