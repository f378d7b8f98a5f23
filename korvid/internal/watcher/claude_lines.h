#pragma once
// Claude transcript lines (one JSON object a line) turned into conversation events, and the
// history loader that reads a whole transcript. Also understands Codex message lines.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "korvid/internal/watcher/watcher.h"

namespace korvid::watcher {

constexpr size_t kTranscriptMarkTailBytes = 4096;

// How far a transcript was read: just past its last complete line, with the events that have a
// text (those a history keeps) in the lines before, and what tells the same file again.
struct TranscriptMark {
  uint64_t Dev = 0;
  uint64_t Ino = 0;
  uint64_t Offset = 0;
  uint64_t Events = 0;
  std::string Tail;  // the last bytes before Offset, at most kTranscriptMarkTailBytes
};

// The events of a file, and the error that stopped reading early (none at the end of the
// file). The events gathered before an error are kept.
struct HistoryLoad {
  std::vector<ConversationEvent> Events;
  common::Error Err;
  // Where this read ended, to read on from next time.
  TranscriptMark Mark;
  // The events with a text before the first of Events: 0 unless the read went on from a mark.
  uint64_t EventsBefore = 0;
};

// Zero or more events of one transcript line, in the order they appear.
std::vector<ConversationEvent> parseLineEvents(std::string_view line);

// A Codex "response_item" message line: its user or assistant text.
std::optional<ConversationEvent> parseCodexLine(std::string_view line);

// parseLineEvents that also appends the ids of the tool calls whose results the line carries.
std::vector<ConversationEvent> parseLineEventsWithResults(std::string_view line, std::vector<std::string>* toolResultIDs);

// The output of a local command held in <local-command-stdout> or <local-command-stderr>.
std::optional<ConversationEvent> parseLocalCommandContent(std::string_view content);

// One-line summary of a Claude tool call; empty when the tool has none.
std::string buildToolSummary(std::string_view name, const common::json::Object& input);

// Reads every line of a Claude transcript. A line over the line limit is logged once and
// passed over; the lines after it are still read.
HistoryLoad LoadClaudeJSONLHistory(const std::string& path);
// The same from where `from` was taken, when the file is still the one it was taken of (same
// device and inode, not shorter, the same bytes before it); otherwise from the start.
HistoryLoad LoadClaudeJSONLHistoryFrom(const std::string& path, const TranscriptMark& from);

}  // namespace korvid::watcher
