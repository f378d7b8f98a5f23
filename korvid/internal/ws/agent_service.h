#pragma once
// Launch resolution helpers shared by the handlers.
#include <string>
#include <vector>

namespace korvid::ws {

// The permission mode that a command line sets: the value after "--permission-mode", or
// "bypassPermissions" for "--dangerously-skip-permissions"; the first hit wins.
std::string CurrentPermissionMode(const std::vector<std::string>& args);

}  // namespace korvid::ws
