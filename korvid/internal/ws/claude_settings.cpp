#include "korvid/internal/ws/claude_settings.h"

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

common::Result<json::Object> ReadClaudeSettings(const std::string& path) {
  auto text = fs::ReadForeignFile(path, {.maxBytes = kMaxClaudeSettingsBytes});
  if (!text.ok()) {
    if (text.error().Is(fs::ErrNotExist)) return json::Object{};
    return stageError("read", text.error());
  }
  if (blank(*text)) return json::Object{};
  auto v = json::Parse(*text);
  if (!v.ok()) return stageError("parse", v.error());
  if (v->is_null()) return json::Object{};
  if (!v->is_object()) return common::Errorf("parse settings: settings.json holds {}, not an object", json::TypeName(*v));
  return std::move(v->as_object());
}

common::Error EditClaudeSettings(const std::string& path, const std::function<void(json::Object&)>& change) {
  std::lock_guard lock(settingsWriteMu());
  auto obj = ReadClaudeSettings(path);
  if (!obj.ok()) return obj.error();
  change(*obj);
  std::string text = json::MarshalIndent(*obj, json::KeyOrder::Sorted, "  ");
  if (common::Error e = fs::WriteFileAtomic(path, text, 0644)) return stageError("write", e);
  return {};
}

}  // namespace korvid::ws
