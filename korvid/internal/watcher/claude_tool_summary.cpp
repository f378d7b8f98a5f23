/*
 * Names sub-agent and task-list calls for display by trying the input's string values in a fixed
 * order and taking the first that is not empty, or a fixed text for two of the tools.
 */
#include "korvid/internal/watcher/claude_tool_summary.h"

#include <fmt/format.h>

#include "common/display_text.h"

namespace korvid::watcher {

namespace json = common::json;

namespace {

constexpr size_t kPromptSummaryBytes = 80;

// A string value; any other type or a missing key is empty.
std::string val(const json::Object& in, std::string_view key) {
  const json::Value* v = in.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string());
}

}  // namespace

std::optional<std::string> claudeAgentToolSummary(std::string_view name, const json::Object& in) {
  // "Task" is what older CLIs call the sub-agent tool.
  if (name == "Agent" || name == "Task") {
    std::string s = common::display::OneLine(val(in, "description"));
    // The prompt stands in for a missing description and is cut: 90 bytes become 80 followed by
    // "...".
    if (s.empty()) s = common::display::CutMarked(common::display::OneLine(val(in, "prompt")), kPromptSummaryBytes);
    if (s.empty()) s = val(in, "subagent_type");
    return s;
  }
  if (name == "TaskList") return std::string("查看任务列表");
  if (name == "TodoWrite") return std::string("更新任务");
  if (name == "TaskCreate") {
    std::string s = val(in, "subject");
    if (s.empty()) s = val(in, "description");
    return common::display::OneLine(s);
  }
  if (name == "TaskUpdate" || name == "TaskGet") {
    std::string id = val(in, "taskId"), status = val(in, "status");
    // Either part may be missing: an id alone gives "#3", a status alone is returned bare. A
    // taskId sent as a number counts as missing, since val reads only strings.
    if (!id.empty() && !status.empty()) return fmt::format("#{} -> {}", id, status);
    if (!id.empty()) return "#" + id;
    return status;
  }
  return std::nullopt;
}

}  // namespace korvid::watcher
