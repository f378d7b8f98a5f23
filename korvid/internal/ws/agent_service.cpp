/*
 * Scans arguments left to right for a permission flag.
 */
#include "korvid/internal/ws/agent_service.h"

namespace korvid::ws {

std::string CurrentPermissionMode(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    // A trailing flag with no value is passed over, not read out of bounds.
    if (args[i] == "--permission-mode" && i + 1 < args.size()) return args[i + 1];
    if (args[i] == "--dangerously-skip-permissions") return "bypassPermissions";
  }
  return "";
}

}  // namespace korvid::ws
