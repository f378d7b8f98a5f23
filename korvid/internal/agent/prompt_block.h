#pragma once
// A terminal UI's permission prompt, recognised by its own lines at the bottom of the screen.
#include <optional>
#include <string>
#include <string_view>

namespace korvid::agent {

// The prompt block at the bottom of a captured screen: its question and numbered options, one
// of them marked as selected ("❯ 1. Yes", "› 1. Yes, proceed"), and the lines above the
// question up to the rule that opens the dialog or a blank line; the footer below the options ("Esc to
// cancel", a timer) is not part of it. None when the bottom of the screen is not such a
// prompt, whatever words stand elsewhere on it.
std::optional<std::string> PromptBlock(std::string_view screen);

}  // namespace korvid::agent
