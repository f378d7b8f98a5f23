#include <map>

#include "korvid/internal/provider/provider.h"

namespace korvid::provider {
namespace {

Capabilities row(std::string name, bool thinking, bool toolUse, bool question, bool permission, bool sessionSwitch,
                 bool images, bool tmuxValidation, std::string_view mode) {
  return Capabilities{std::move(name), thinking, toolUse, question, permission, sessionSwitch,
                      images, tmuxValidation, std::string(mode)};
}

const std::map<std::string, Capabilities, std::less<>>& table() {
  static const std::map<std::string, Capabilities, std::less<>> t = {
      {"claude", row("claude", true, true, true, true, true, true, false, SendModePTY)},
      {"codex", row("codex", true, true, false, false, true, true, true, SendModeTmux)},
      {"opencode", row("opencode", true, true, true, false, true, false, false, SendModeResumeCmd)},
      {"hermes", row("hermes", true, false, false, false, true, false, true, SendModeTmux)},
  };
  return t;
}

}  // namespace

Capabilities GetCapabilities(std::string_view name) {
  const auto& t = table();
  if (auto it = t.find(name); it != t.end()) return it->second;
  return row(std::string(name), false, false, false, false, false, true, false, SendModePTY);
}

}  // namespace korvid::provider
