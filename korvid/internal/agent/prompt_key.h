#pragma once
// A key for a terminal UI's permission prompt, pressed for that prompt and no other.
#include <chrono>
#include <functional>
#include <string>

#include "common/error.h"

namespace korvid::agent {

class TerminalInput;

struct PromptKeyTiming {
  std::chrono::milliseconds poll{50};  // how often the screen is looked at
  // How long a key the UI has read may leave its prompt as it was before it counts as dropped.
  std::chrono::milliseconds retry{500};
  std::chrono::milliseconds bound{5000};  // the whole call, tmux calls included
};

// Presses `key` (`count` times, in one go) for the permission prompt at the bottom of the
// pane's screen (PromptBlock), waiting for it to be drawn first: the phone may hear of a prompt
// before the UI shows it. The key counts as taken as soon as that prompt's block changes or
// leaves, and is never pressed again after that, so it cannot answer a prompt drawn next. A UI
// may drop a key that comes in its first moments; so Enter or Escape alone, and only those, is
// pressed again while the very same block is up, the UI has read the key and has since sat idle.
// `left`, when given, says whether the CLI has told that the prompt left since the call began:
// the screen may be looked at too late to see a prompt leave and the next one come.
// Errors: no prompt within the bound (nothing pressed), the prompt still up at the bound.
common::Error PressKeyForPrompt(const TerminalInput& in, const std::string& key, int count, const PromptKeyTiming& t,
                                const std::function<bool()>& left = {});

}  // namespace korvid::agent
