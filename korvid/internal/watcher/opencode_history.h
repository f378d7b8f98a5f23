#pragma once
// OpenCode tool calls as one bracketed line ("[Bash: ls -la]"), and a whole OpenCode session
// read back from OpenCode's database as conversation events.
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "korvid/internal/watcher/watcher.h"

namespace korvid::watcher {

std::string opencodeToolDisplayName(std::string_view tool);
// A one-line summary of the call's raw JSON input; empty when nothing fits.
std::string buildOpenCodeToolSummary(std::string_view tool, std::string_view input);
// "[<name>: <summary>]", or "[<name>]" without a summary.
std::string opencodeToolText(std::string_view tool, std::string_view input);
// The interactive tool-use kind of a tool id ("question" → "AskUserQuestion"); empty for others.
std::string opencodeToolNameToInteractiveKind(std::string_view tool);

// Every part and message of the session, in creation order; no database is no error.
common::Result<std::vector<ConversationEvent>> OpenCodeDBHistory(const std::string& sessionID);

}  // namespace korvid::watcher
