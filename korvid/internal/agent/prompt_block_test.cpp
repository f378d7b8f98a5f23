#include "korvid/internal/agent/prompt_block.h"

#include <gtest/gtest.h>

#include "common/fsutil.h"

namespace korvid::agent {
namespace {

std::string pane(const std::string& name) {
  auto s = common::fs::ReadFile(std::string(KORV_SOURCE_DIR "/tests/fixtures/real/") + name);
  EXPECT_TRUE(s.ok()) << name;
  return s.value_or("");
}

std::string replaced(std::string s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(PromptBlock, RecognisesThePromptAtTheBottomOnly) {
  const std::string claude = pane("claude-2.1.328/tui/panes/04-bash-permission-prompt.txt");
  const std::string codex = pane("codex-0.169/tui/panes/02-approval-prompt.txt");
  const std::string fake = "Bash command\n Do you want to proceed?\n \u276f 1. Yes\n   2. No\n (120 ms)\n\n\n";
  const std::string idle = pane("claude-2.1.328/tui/panes/05-after-answer-yes.txt");
  // The prompt's words in the user's message and the model's answer, the input box below.
  const std::string quoted =
      "\u276f Do you want to proceed?\n  \u276f 1. Yes\n    2. No\n\n\u25cf Do you want to proceed? Esc to cancel\n\n" +
      idle.substr(idle.rfind("\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\n\u276f", idle.size()));
  struct Case {
    std::string name, screen;
    std::string first, last;  // the block's first and last lines; empty: no prompt
  } cases[] = {
      {"claude", claude, "\u2500\u2500\u2500", "   4. No"},
      {"claude, second prompt", pane("claude-2.1.328/tui/panes/06-prompt2-after-09.txt"), "\u2500\u2500\u2500",
       "   4. No"},
      {"codex", codex, "  Would you like to run the following command?", "  3. No, and tell Codex what to do differently (esc)"},
      {"fake with a timer below", fake, "Bash command", "   2. No"},
      {"idle after an answer", idle, "", ""},
      {"idle", pane("claude-2.1.328/tui/panes/02-idle-auto-mode.txt"), "", ""},
      {"the words elsewhere on screen", quoted, "", ""},
      {"no option selected", replaced(claude, "\u276f 1.", "  1."), "", ""},
      {"no question", replaced(claude, "Do you want to proceed?", "Proceed."), "", ""},
      {"a gap in the numbers", replaced(claude, "   3. Yes, and switch", "   5. Yes, and switch"), "", ""},
  };
  for (const auto& c : cases) {
    auto block = PromptBlock(c.screen);
    if (c.first.empty()) {
      EXPECT_FALSE(block) << c.name << ":\n" << block.value_or("");
      continue;
    }
    ASSERT_TRUE(block) << c.name;
    EXPECT_TRUE(block->starts_with(c.first)) << c.name << ":\n" << *block;
    EXPECT_TRUE(block->ends_with(c.last + "\n")) << c.name << ":\n" << *block;
  }
  // The block holds what tells two prompts apart: the command asked about, the selection.
  EXPECT_NE(PromptBlock(claude), PromptBlock(replaced(claude, "\n echo hi > hi.txt\n", "\n rm -rf build\n")));
  EXPECT_NE(PromptBlock(claude),
            PromptBlock(replaced(replaced(claude, "\u276f 1.", "  1."), "   2. Yes, and always", " \u276f 2. Yes, and always")));
  // Without a rule above it, the header is the paragraph the question ends.
  EXPECT_NE(PromptBlock(fake), PromptBlock(replaced(fake, "Bash command", "Edit file")));
  // A footer that changes (a timer) is not part of it.
  EXPECT_EQ(PromptBlock(fake), PromptBlock(replaced(fake, "(120 ms)", "(180 ms)")));
}

}  // namespace
}  // namespace korvid::agent
