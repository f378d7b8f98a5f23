#pragma once
// Helpers shared by the Claude and Codex line readers.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "korvid/internal/watcher/watcher.h"

namespace korvid::watcher {

// parseCodexLine of an already decoded line.
std::optional<ConversationEvent> parseCodexObject(const common::json::Object& line);

// A user-role message that Codex writes itself (its environment, the user's standing
// instructions, the note of an aborted turn), never typed by the user.
bool IsCodexInjectedUserText(std::string_view text);

// The last path element; "." for an empty path.
std::string BaseName(std::string_view path);
// At most maxBytes bytes; a character the cut would split is dropped whole, so the result
// stays valid UTF-8 wherever it is stored or sent.
std::string CutBytes(std::string_view s, size_t maxBytes);

// Calls fn for each line of a JSONL file (the unterminated last line included). A line over
// the line limit is logged once per file and passed over. Returns open and read errors.
common::Error ReadJSONLLines(const std::string& path, const std::function<void(std::string_view)>& fn);

}  // namespace korvid::watcher
