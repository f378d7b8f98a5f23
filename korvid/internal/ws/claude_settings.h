#pragma once
// Claude's settings.json, which the daemon edits beside the CLI and the user.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/json.h"

namespace korvid::ws {

inline constexpr size_t kMaxClaudeSettingsBytes = 4u << 20;
// The file carries API tokens once a provider is applied: a new one is ours alone.
inline constexpr mode_t kNewSettingsMode = 0600;

// The settings as an object: a missing or empty file, or one holding null, is {}; any other
// value that is not an object fails.
common::Result<common::json::Object> ReadClaudeSettings(const std::string& path);

// Reads the settings, lets `change` edit them and writes them back atomically (keys in byte
// order, two-space indentation, no line feed at the end; a new file is 0600, an existing one
// keeps its mode). All edits of the file go through here, one at a time, so that two writers
// never lose each other's change. Failures read "read settings: ...", "parse settings: ..." or
// "write settings: ...", and leave the file as it was. `before` gets the bytes that were
// replaced (nothing when there was no file), for RestoreClaudeSettings.
common::Error EditClaudeSettings(const std::string& path, const std::function<void(common::json::Object&)>& change,
                                 std::optional<std::string>* before = nullptr);
// Puts back what an edit replaced: the old bytes, or no file.
common::Error RestoreClaudeSettings(const std::string& path, const std::optional<std::string>& before);

}  // namespace korvid::ws
