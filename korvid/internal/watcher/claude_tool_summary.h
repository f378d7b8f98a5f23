#pragma once
// Summaries of Claude's sub-agent and task-list tools, shared by the transcript reader and the
// print-mode stream parser so both name a call the same way.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace korvid::watcher {

// The summary of an Agent/Task, TodoWrite or Task* call; nullopt for any other tool. The
// text may be empty when the input holds none of the keys the tool's rule reads.
std::optional<std::string> claudeAgentToolSummary(std::string_view name, const common::json::Object& input);

}  // namespace korvid::watcher
