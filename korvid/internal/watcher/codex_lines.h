#pragma once
// Codex rollout lines turned into conversation events. The reader keeps, per followed file, the
// tool name of every call id and the current turn id; a watcher owns one reader for its life
// (it carries over a session switch).
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/json.h"
#include "korvid/internal/watcher/claude_lines.h"
#include "korvid/internal/watcher/watcher.h"

namespace korvid::watcher {

class CodexLineReader {
 public:
  // At most one event per line; may update callNames and currentTurnID.
  std::optional<ConversationEvent> parseLine(std::string_view line);

  const std::string& CurrentTurnID() const { return currentTurnID; }
  // The tool name recorded for a call id; empty when the call was never seen.
  std::string CallName(const std::string& callID) const;

 private:
  std::optional<ConversationEvent> parseTurnContext(const common::json::Object& payload);
  std::optional<ConversationEvent> parseEventMsg(const common::json::Object& payload);
  std::optional<ConversationEvent> parseResponseItem(const common::json::Object& payload);

  // Trimmed call id -> trimmed tool name; never cleared.
  std::unordered_map<std::string, std::string> callNames;
  std::string currentTurnID;
};

// The text of one message content item: its `text`, else `content.text`, else empty.
std::string extractCodexContentText(const common::json::Value& item);

// One-line summary of a Codex tool call; empty when the tool has none.
std::string buildCodexToolSummary(std::string_view name, const common::json::Object& args);

bool isCodexHousekeepingToolName(std::string_view name);
// Outputs that are Codex bookkeeping: of a housekeeping tool, or a JSON object holding only
// "status" and "submission_id".
bool isCodexHousekeepingOutput(std::string_view toolName, std::string_view output);

// Reads every line of a Codex rollout with a fresh reader. A line over the line limit is
// logged once and passed over.
HistoryLoad LoadCodexJSONLHistory(const std::string& path);

}  // namespace korvid::watcher
