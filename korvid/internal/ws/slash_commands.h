#pragma once
// The slash commands each agent CLI understands, as fixed lists shown to the user.
#include <string>
#include <string_view>
#include <vector>

namespace korvid::ws {

struct slashCommand {
  std::string command;
  std::string description;
};

// Trimmed, lower-cased provider name. The provider's profile names its table; a name without
// one (the empty one included) gets the Claude table.
std::string normalizeProviderName(std::string_view provider);
std::vector<slashCommand> defaultSlashCommandsForProvider(std::string_view provider);

}  // namespace korvid::ws
