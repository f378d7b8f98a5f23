/*
 * Pins the provider tables value by value, along with what unknown names get from each lookup.
 * Expected rows are written out again here instead of being read from the tables, so a change to a
 * capability or policy must be made in both places.
 */
#include <gtest/gtest.h>

#include "korvid/internal/provider/provider.h"

namespace korvid::provider {
namespace {

TEST(Capabilities, Table) {
  struct Case {
    std::string name;
    Capabilities want;
  };
  // Modes are spelled as plain strings, so changing the text of a SendMode constant fails here
  // too.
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
    // The defaulted operator== compares every field, so a field added to Capabilities joins this
    // check.
    EXPECT_EQ(GetCapabilities(c.name), c.want) << c.name;
  }
}

TEST(SessionLifecyclePolicy, Table) {
  struct Case {
    std::string name;
    SessionLifecyclePolicy want;
  };
  // Shared by the claude row and the unknown names, which must get the same policy.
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

// Lookups are exact: a variant or another case of a name is no known CLI and gets the row
// that attaches read-only and restores nothing.
TEST(Profile, UnknownNamesGetTheDefaultRow) {
  for (std::string_view name : {"claude", "codex", "opencode", "hermes"}) {
    EXPECT_TRUE(IsKnown(name)) << name;
    EXPECT_EQ(GetProfile(name).Name, name);
  }
  // The empty string matters most: it equals the default row's Name, yet must not count as known.
  // "claude-vertex" is unknown here although ResolveLaunchName accepts it.
  for (std::string_view name : {"", "Claude", "claude-vertex", "custom"}) {
    EXPECT_FALSE(IsKnown(name)) << name;
    const Profile& p = GetProfile(name);
    EXPECT_TRUE(p.Name.empty()) << name;
    EXPECT_EQ(p.Launch, LaunchKind::Terminal) << name;
    EXPECT_EQ(p.Sessions, SessionStore::None) << name;
    EXPECT_EQ(p.NoPaneReason, "attached input routing is not supported for this provider") << name;
  }
}

}  // namespace
}  // namespace korvid::provider
