/*
 * Runs the adapter over a real manager and a store in a temporary folder. It checks the empty view
 * first, then creates one agent and compares its facts, derived state and session data, and
 * finally waits for the status listener to have seen both changes.
 */
#include "korvid/cmd/korvid/manager_adapter.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "korvid/internal/store/store.h"
#include "korvid/internal/store/store_testing.h"

namespace korvid::cmd {
namespace {

// The RPC server's view of real agents: their facts, derived states and stored sessions, and
// the listeners it installs reaching the manager.
TEST(ManagerAdapter, ReportsRealAgents) {
  store::testing::TempDir dir;
  auto st = store::Open(dir.file("agents.db"));
  ASSERT_TRUE(st.ok());
  auto m = agent::NewManager(*st, dir.path());
  auto view = AdaptManager(m);
  EXPECT_TRUE(view->List().empty());
  EXPECT_FALSE(view->Get("nope"));
  EXPECT_EQ(view->DeriveAgentState("nope").runtimeState, "");

  std::mutex mu;
  std::vector<std::string> statuses;
  // Installed before Create so that the first status, "starting", is not missed.
  view->SetOnStatusChange([&](const std::string&, const common::json::Object& n) {
    std::lock_guard l(mu);
    statuses.push_back(common::json::GetString(*common::json::GetObject(n, "params"), "status"));
  });
  auto [id, err] = m->Create("print", "claude", "claude", dir.path(), {"-p", "--permission-mode", "plan"}, {});
  ASSERT_FALSE(err);
  ASSERT_FALSE(m->UpdateResumeSessionID(id, "sess-1"));

  auto all = view->List();
  ASSERT_EQ(all.size(), 1u);
  auto f = view->Get(id);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->id, id);
  EXPECT_EQ(f->name, "print");
  EXPECT_EQ(f->provider, "claude");
  EXPECT_EQ(f->status, "idle");
  EXPECT_EQ(f->pid, 0);
  EXPECT_EQ(f->args.size(), 3u);
  ws::AgentState s = view->DeriveAgentState(id);
  EXPECT_EQ(s.runtimeState, "exited");
  EXPECT_EQ(s.sessionState, "resumable");
  EXPECT_EQ(s.sessionControl, "rebindable");
  EXPECT_EQ(view->GetResumeSessionID(id).value_or(""), "sess-1");
  // The fallback is the current time, so an error fails here; only a successful result holding the
  // epoch passes.
  EXPECT_EQ(view->LastConversationEventTime(id).value_or(common::Now()), common::SysTime{});

  // Polls until exactly two statuses have arrived, releasing the lock before each sleep so the
  // listener can append.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    {
      std::lock_guard l(mu);
      if (statuses.size() == 2) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard l(mu);
  EXPECT_EQ(statuses, (std::vector<std::string>{"starting", "idle"}));
  // The listener captures mu and statuses by reference, and both are destroyed before view and m.
  view->SetOnStatusChange(nullptr);
}

}  // namespace
}  // namespace korvid::cmd
