#pragma once
// What every reader of another tool's conversation must give: events of kinds the daemon knows,
// and, from an input that is valid UTF-8, texts that are too (a summary cut inside a character
// would be a reader's fault; bytes that were never UTF-8 are the writers' to replace).
#include <string>
#include <vector>

#include "common/utf8.h"
#include "fuzz/fuzz_check.h"
#include "korvid/internal/watcher/watcher.h"

namespace korv::fuzz {

inline void CheckEvent(const korvid::watcher::ConversationEvent& ev, bool validInput = true) {
  for (const std::string* s : {&ev.Role, &ev.Text, &ev.ToolSummary, &ev.MsgID, &ev.ToolName, &ev.ToolUseName,
                               &ev.ToolUseID, &ev.ToolUseInput}) {
    if (validInput) Check(common::utf8::Valid(*s), "an event's texts are valid UTF-8", *s);
  }
  Check(ev.Kind.empty() || ev.Kind == "tool_use" || ev.Kind == "tool_result" || ev.Kind == "thinking",
        "an event's kind is a known one", ev.Kind);
}

inline void CheckEvents(const std::vector<korvid::watcher::ConversationEvent>& evs, bool validInput = true) {
  for (const auto& ev : evs) CheckEvent(ev, validInput);
}

inline bool SameEvent(const korvid::watcher::ConversationEvent& a, const korvid::watcher::ConversationEvent& b) {
  return a.Role == b.Role && a.Text == b.Text && a.ToolSummary == b.ToolSummary && a.StatusChange == b.StatusChange &&
         a.MsgID == b.MsgID && a.Kind == b.Kind && a.ToolName == b.ToolName && a.ToolUseName == b.ToolUseName &&
         a.ToolUseID == b.ToolUseID && a.ToolUseInput == b.ToolUseInput && a.PermissionPrompt == b.PermissionPrompt;
}

}  // namespace korv::fuzz
