#include "korvid/internal/scanner/attach_mode.h"

#include <gtest/gtest.h>

#include <string>

namespace korvid::scanner {
namespace {

// Not being attached has no text: clients see no attachMode at all.
TEST(AttachModeText, RoundTripAndUnknownText) {
  const std::pair<AttachMode, std::string> cases[] = {
      {AttachMode::None, ""},
      {AttachMode::Tmux, "tmux"},
      {AttachMode::Watcher, "watcher"},
  };
  for (const auto& [mode, text] : cases) {
    EXPECT_EQ(AttachModeText(mode), text);
    EXPECT_EQ(AttachModeFromText(text), mode) << text;
    EXPECT_EQ(fmt::format("{}", mode), text);
  }
  for (std::string_view text : {"Tmux", "pty", " tmux", "screen"}) {
    EXPECT_EQ(AttachModeFromText(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace korvid::scanner
