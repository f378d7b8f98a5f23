/*
 * Checks scope, state and write mode against hand-built rosters and a real SQLite store in a
 * temporary home. The scope test needs only a roster. The snapshot test goes through a
 * providerDataCache whose clock it moves by hand, first with no store and then with one whose
 * settings file and rows change from case to case. Its steps build on each other, so their order
 * matters.
 */
#include "korvid/internal/ws/provider_snapshot.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "korvid/internal/ws/ws_testutil.h"

namespace korvid::ws {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;

// Sets just the fields the scope and the snapshot look at. A pid of 0 means not running, which
// counts only for agents that are not attached.
AgentFacts agent(std::string id, std::string provider, int64_t pid, agent::AttachMode attachMode = agent::AttachMode::None) {
  AgentFacts a;
  a.id = std::move(id);
  a.provider = std::move(provider);
  a.pid = pid;
  a.attachMode = attachMode;
  return a;
}

TEST(ProviderScope, SharedSessions) {
  // Each session letter is one situation: S has an attached root and an idle child, T one live and
  // one idle agent, U two live ones, V a single one, and "nosess" an empty id.
  agentRoster r;
  r.agents = {agent("root", "claude", 0, agent::AttachMode::Tmux), agent("child", "claude", 0), agent("live1", "claude", 10),
              agent("idle", "claude", 0),         agent("live2", "claude", 20), agent("alone", "claude", 30),
              agent("nosess", "claude", 40)};
  r.sessionIDs = {{"root", "S"},  {"child", "S"}, {"live1", "T"}, {"idle", "T"},
                  {"live2", "U"}, {"alone", "V"}, {"nosess", ""}};
  // A second live agent on U with the same id: both then inherit.
  r.agents.push_back(agent("live3", "claude", 21));
  // live2 and live3 each see the other running on U, so neither is left as the owner and both are
  // "inherited".
  r.sessionIDs["live3"] = "U";
  struct Case {
    std::string id, scope;
  };
  const Case cases[] = {{"root", "root"},    {"child", "inherited"},   {"live1", "standalone"},
                        {"idle", "inherited"}, {"live2", "inherited"}, {"live3", "inherited"},
                        {"alone", "standalone"}, {"nosess", "standalone"}};
  for (const auto& c : cases) {
    // Points into r.agents, so the roster has to be complete before this loop: a later push_back
    // could move the elements.
    const AgentFacts* a = nullptr;
    for (const auto& x : r.agents) if (x.id == c.id) a = &x;
    EXPECT_EQ(deriveProviderScope(a, r), c.scope) << c.id;
  }
  EXPECT_EQ(deriveProviderScope(nullptr, r), "standalone");
}

TEST(ProviderSnapshot, StateAndWriteMode) {
  TempDir home, homes;
  // HOME is redirected so that neither the store nor settings.json of the person running the tests
  // is picked up. The second directory takes the place of the folder holding other users' homes.
  ScopedEnv env("HOME", home.path());
  auto svc = std::make_shared<agentService>(homes.path());
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  // The clock captures `now` by reference, so adding to `now` ages the cached data without any
  // real waiting.
  providerDataCache cache(svc, [&] { return now; });
  agentRoster r;
  r.agents = {agent("att", "claude", 0, agent::AttachMode::Watcher), agent("kid", "claude", 5), agent("solo", "hermes", 6),
              agent("oc", "opencode", 0, agent::AttachMode::Tmux), agent("cx", "codex", 7)};
  r.sessionIDs = {{"att", "S"}, {"kid", "S"}};
  // An id that is not in the roster goes on as a null agent.
  auto snap = [&](const std::string& id) {
    for (const auto& a : r.agents) if (a.id == id) return deriveProviderSnapshot(&a, r, cache);
    return deriveProviderSnapshot(nullptr, r, cache);
  };

  // No store: unknown, but a standalone agent may still switch.
  providerSnapshot s = snap("solo");
  EXPECT_EQ(s.state, "unknown");
  EXPECT_EQ(s.stateReason, "provider state unavailable");
  EXPECT_EQ(s.scope, "standalone");
  EXPECT_EQ(s.writeMode, "writable");
  EXPECT_EQ(s.readOnlyReason, "");

  // att and kid share session S. att is attached, which makes it the root, and kid inherits
  // although it has a running process.
  s = snap("att");
  EXPECT_EQ(s.scope, "root");
  EXPECT_EQ(s.writeMode, "read_only");
  EXPECT_EQ(s.readOnlyReason, "attached runtime cannot guarantee immediate provider switch");
  s = snap("kid");
  EXPECT_EQ(s.scope, "inherited");
  EXPECT_EQ(s.writeMode, "read_only");
  EXPECT_EQ(s.readOnlyReason, "provider scope is inherited from root session");

  // OpenCode and Codex agents carry their scope only.
  for (const char* id : {"oc", "cx"}) {
    s = snap(id);
    EXPECT_EQ(s.state, "") << id;
    EXPECT_EQ(s.writeMode, "") << id;
    EXPECT_EQ(s.readOnlyReason, "") << id;
  }
  EXPECT_EQ(snap("oc").scope, "root");

  // Store with rows A (selected) and B (what the settings match).
  std::string db = home.file(".cc-switch/cc-switch.db");
  std::filesystem::create_directories(home.file(".cc-switch"));
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  // A has the lower sort_index and is the selected row. The two models differ, so the model in
  // settings.json alone decides which row matches.
  ASSERT_EQ(sqlite3_exec(h,
                         "CREATE TABLE providers (id TEXT, app_type TEXT, name TEXT, settings_config TEXT, "
                         "sort_index INTEGER, is_current);"
                         "INSERT INTO providers VALUES ('A', 'claude', 'a', '{\"model\":\"ma\"}', 0, 1),"
                         "('B', 'claude', 'b', '{\"model\":\"mb\"}', 1, 0);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Changes made by `sql` last for the cases after it, so the one that clears is_current has to
  // come last.
  struct Case {
    std::string settings;  // empty: no file
    std::string sql;       // run before the read
    std::string state, reason, selected, runtime;
  };
  const Case cases[] = {
      {"", "", "unknown", "settings.json not found", "A", ""},
      {R"({"model":"mb"})", "", "drifted", "runtime provider B differs from selected provider A", "A", "B"},
      {R"({"model":"ma"})", "", "synced", "matched by settings.json env", "A", "A"},
      {R"({"model":"ma"})", "UPDATE providers SET is_current = 0;", "unknown", "cc-switch current provider not set",
       "", "A"},
  };
  for (const auto& c : cases) {
    if (c.settings.empty()) std::filesystem::remove(home.file(".claude/settings.json"));
    else home.write(".claude/settings.json", c.settings);
    if (!c.sql.empty()) ASSERT_EQ(sqlite3_exec(h, c.sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // Moves past the cache's lifetime. Otherwise get() would repeat its previous result, in the
    // first case the one from before the store existed.
    now += 1s;
    s = snap("solo");
    EXPECT_EQ(s.state, c.state) << c.settings;
    EXPECT_EQ(s.stateReason, c.reason) << c.settings;
    EXPECT_EQ(s.selectedProviderID, c.selected) << c.settings;
    EXPECT_EQ(s.runtimeProviderID, c.runtime) << c.settings;
    EXPECT_EQ(s.writeMode, "writable");
  }
  sqlite3_close(h);
}

}  // namespace
}  // namespace korvid::ws
