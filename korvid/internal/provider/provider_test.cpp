#include <gtest/gtest.h>

#include "korvid/internal/provider/provider.h"

namespace korvid::provider {
namespace {

TEST(Capabilities, Table) {
  struct Case {
    std::string name;
    Capabilities want;
  };
  const Case cases[] = {
      {"claude", {"claude", true, true, true, true, true, true, false, "pty"}},
      {"codex", {"codex", true, true, false, false, true, true, true, "tmux"}},
      {"opencode", {"opencode", true, true, true, false, true, false, false, "resume_cmd"}},
      {"hermes", {"hermes", true, false, false, false, true, false, true, "tmux"}},
      // Unknown names, capitals included, keep their own name and only allow images.
      {"claude-vertex", {"claude-vertex", false, false, false, false, false, true, false, "pty"}},
      {"Claude", {"Claude", false, false, false, false, false, true, false, "pty"}},
      {"", {"", false, false, false, false, false, true, false, "pty"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetCapabilities(c.name), c.want) << c.name;
  }
}

TEST(SessionLifecyclePolicy, Table) {
  struct Case {
    std::string name;
    SessionLifecyclePolicy want;
  };
  const SessionLifecyclePolicy claude{true, true, false, true, false};
  const Case cases[] = {
      {"claude", claude},
      {"codex", {true, true, true, true, false}},
      {"opencode", {true, true, true, true, true}},
      {"hermes", {true, true, true, true, true}},
      {"claude-vertex", claude},
      {"Hermes", claude},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetSessionLifecyclePolicy(c.name), c.want) << c.name;
  }
}

}  // namespace
}  // namespace korvid::provider
