/*
 * Reads, edits and restores a JSON settings file. An edit reads, parses, changes and rewrites the
 * file under one process-wide mutex, and can hand back the earlier bytes for a later restore.
 * Plain reads take no lock.
 */
#include "korvid/internal/ws/claude_settings.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/fsutil.h"

namespace korvid::ws {

namespace json = common::json;
namespace fs = common::fs;

namespace {

std::mutex& settingsWriteMu() {
  static std::mutex mu;
  return mu;
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

common::Error stageError(std::string_view stage, const common::Error& e) {
  return common::Errorf("{} settings: {}", stage, e.Message());
}

}  // namespace

namespace {

// The file's bytes; nothing when it does not exist.
common::Result<std::optional<std::string>> readSettingsBytes(const std::string& path) {
  auto text = fs::ReadForeignFile(path, {.maxBytes = kMaxClaudeSettingsBytes});
  if (!text.ok()) {
    // A missing file gives an empty optional, not an error, so a restore can tell it from an empty
    // file.
    if (text.error().Is(fs::ErrNotExist)) return std::optional<std::string>();
    return stageError("read", text.error());
  }
  return std::optional<std::string>(std::move(*text));
}

common::Result<json::Object> parseSettings(const std::optional<std::string>& text) {
  // Missing or whitespace-only text, like a JSON null below, counts as an empty object, so an edit
  // can start from it.
  if (!text || blank(*text)) return json::Object{};
  auto v = json::Parse(*text);
  if (!v.ok()) return stageError("parse", v.error());
  if (v->is_null()) return json::Object{};
  if (!v->is_object()) return common::Errorf("parse settings: settings.json holds {}, not an object", json::TypeName(*v));
  return std::move(v->as_object());
}

}  // namespace

common::Result<json::Object> ReadClaudeSettings(const std::string& path) {
  auto text = readSettingsBytes(path);
  if (!text.ok()) return text.error();
  return parseSettings(*text);
}

common::Error EditClaudeSettings(const std::string& path, const std::function<void(json::Object&)>& change,
                                 std::optional<std::string>* before) {
  // Held from read to write so that edits in this process don't lose each other's changes. The
  // mutex is not recursive: the callback must not edit or restore settings itself.
  std::lock_guard lock(settingsWriteMu());
  auto text = readSettingsBytes(path);
  if (!text.ok()) return text.error();
  auto obj = parseSettings(*text);
  if (!obj.ok()) return obj.error();
  change(*obj);
  std::string out = json::MarshalIndent(*obj, json::KeyOrder::Sorted, "  ");
  if (common::Error e = fs::WriteFileAtomic(path, out, kNewSettingsMode)) return stageError("write", e);
  // Set only after the write succeeds; on failure the caller's value stays untouched.
  if (before) *before = std::move(*text);
  return {};
}

common::Error RestoreClaudeSettings(const std::string& path, const std::optional<std::string>& before) {
  std::lock_guard lock(settingsWriteMu());
  // No earlier bytes means there was no file, so undoing removes it; one already gone counts as
  // success.
  if (!before) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return stageError("restore", fs::PathError("remove", path, errno));
    return {};
  }
  if (common::Error e = fs::WriteFileAtomic(path, *before, kNewSettingsMode)) return stageError("restore", e);
  return {};
}

}  // namespace korvid::ws
