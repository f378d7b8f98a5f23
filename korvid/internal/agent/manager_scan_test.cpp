#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "korvid/internal/agent/manager.h"
#include "korvid/internal/agent/manager_attach_testutil.h"

namespace korvid::agent {
namespace {

using ::testing::HasSubstr;
using testutil::AppendAll;
using testutil::AttachTest;
using testutil::ClaudeLine;
using testutil::HistoryCount;
using testutil::kTuiSession;
using testutil::kTuiSession2;
using testutil::kTuiTranscript2;
using testutil::Proc;
using testutil::WaitFor;
using testutil::WriteAll;

std::shared_ptr<Agent> mustAttach(Manager& m, const scanner::ProcessInfo& p) {
  auto r = m.Attach(p);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
  return r.ok() ? *r : nullptr;
}

scanner::ProcessInfo withSession(scanner::ProcessInfo p, const std::string& sid) {
  p.SessionID = sid;
  return p;
}

TEST_F(AttachTest, OnePeriodicPass) {
  const std::string w = Dir("w");
  // Tracked: attached in one pane, now found in another.
  std::string trackedFile = Transcript(kTuiSession2, kTuiTranscript2, "-t");
  AddProc(40, {"claude"});
  probes_.SetFile(40, trackedFile);
  auto tracked = mustAttach(*manager_, Proc(40, "claude", w, "a:0.0"));
  ASSERT_TRUE(tracked && tracked->Watcher());
  // Rescued: its watcher is gone.
  const std::string rescueSession = "11111111-2222-4333-8444-555555555555";
  std::string rescueFile = ClaudeProcess(42, rescueSession, Dir("r"));
  probes_.SetFile(42, rescueFile);
  auto rescued = mustAttach(*manager_, Proc(42, "claude", Home("r")));
  ASSERT_TRUE(rescued);
  const size_t rescuedEvents = Stored(rescued->ID);
  rescued->Watcher()->Stop();
  rescued->setWatcher(nullptr);
  // Two agents on one session that both end, and a display-only agent waiting for it.
  std::string shared = ClaudeProcess(46, kTuiSession, Dir("s"));
  for (int pid : {44, 45}) {
    AddProc(pid, {"claude"});
    probes_.SetFile(pid, shared);
  }
  probes_.SetFile(46, shared);
  auto d1 = mustAttach(*manager_, Proc(44, "claude", Home("s")));
  auto d2 = mustAttach(*manager_, Proc(45, "claude", Home("s")));
  auto waiting = mustAttach(*manager_, Proc(46, "claude", Home("s")));
  ASSERT_TRUE(d1 && d2 && waiting);
  ASSERT_TRUE(d1->Watcher());
  ASSERT_FALSE(d2->Watcher());
  ASSERT_FALSE(waiting->Watcher());
  const size_t waitingEvents = Stored(waiting->ID);
  probes_.SetLive(44, false);
  probes_.SetLive(45, false);
  // Never attached: a child of a tracked CLI, a Claude CLI without session id, a gateway daemon.
  AddProc(41, {"codex"});
  auto child = Proc(41, "codex", w);
  child.PPID = 40;
  AddProc(43, {"claude"});
  AddProc(47, {"hermes", "gateway", "run"});
  auto gateway = Proc(47, "hermes", w);
  gateway.Args = {"gateway", "run"};

  probes_.SetScan({withSession(Proc(40, "claude", w, "b:1.0"), kTuiSession2), child, Proc(43, "claude", w),
                   withSession(Proc(42, "claude", Home("r")), rescueSession), gateway});
  manager_->RunPeriodicScanOnce();

  // The tracked agent follows its pane.
  EXPECT_EQ(tracked->TmuxTarget(), "b:1.0");
  EXPECT_EQ(log_.Count("[PeriodicScan] PID 40 tmux target changed: a:0.0 -> b:1.0"), 1u);
  // Only the rescue is attached.
  EXPECT_TRUE(log_.Contains("[PeriodicScan] Rescuing claude pid 42: watcher is nil, triggering attach"));
  EXPECT_TRUE(log_.Contains("[PeriodicScan] Successfully attached to claude (PID 42) as agent " + rescued->ID));
  EXPECT_EQ(log_.Count("[PeriodicScan] Attaching to"), 1u);
  EXPECT_TRUE(rescued->Watcher());
  EXPECT_EQ(Stored(rescued->ID), rescuedEvents);
  // The ended agents are gone; their session goes to the waiting agent once.
  EXPECT_FALSE(manager_->Get(d1->ID));
  EXPECT_FALSE(manager_->Get(d2->ID));
  EXPECT_FALSE(Row(d1->ID));
  EXPECT_EQ(d1->Status(), Status::Stopped);
  EXPECT_TRUE(log_.Contains("[PeriodicScan] Cleaning up dead agent " + d1->ID));
  EXPECT_EQ(log_.Count("[PeriodicScan] Promoting display-only agent"), 1u);
  EXPECT_TRUE(log_.Contains("[PeriodicScan] Promoted agent " + waiting->ID + " (PID 46) with watcher for session " +
                            kTuiSession));
  ASSERT_TRUE(waiting->Watcher());
  EXPECT_EQ(Stored(waiting->ID), waitingEvents) << "the promoted watcher does not deliver the history again";
  EXPECT_EQ(manager_->List().size(), 3u);

  // The promoted watcher follows the session; the removed agents' watchers do not.
  AppendAll(shared, ClaudeLine("assistant", "after promotion", "u-p"));
  EXPECT_TRUE(WaitFor([&] { return Heard(waiting->ID, "after promotion") == 1; }));
  EXPECT_EQ(Heard(d1->ID, "after promotion"), 0u);

  // A pass that finds no pane makes the tracked agent read-only without touching its watcher.
  probes_.SetScan({withSession(Proc(40, "claude", w), kTuiSession2)});
  manager_->RunPeriodicScanOnce();
  EXPECT_EQ(tracked->AttachMode(), AttachMode::Watcher);
  EXPECT_TRUE(tracked->AttachReadOnly());
  EXPECT_EQ(log_.Count("tmux target changed"), 1u);
}

// A Claude TUI with no turn yet beside one with turns, in one folder: the fresh one's own
// session (named in its sessions file) is followed, empty until its transcript appears, and
// nothing of the other pane's conversation reaches it, at attach or in a later pass.
TEST_F(AttachTest, AFreshClaudeTUIShowsOnlyItsOwnConversation) {
  const std::string w = Dir("w");
  const std::string busyFile = ClaudeProcess(60, kTuiSession, w);
  const std::string fresh = "22222222-3333-4444-8555-666666666666";
  AddProc(61, {"claude"}, w);
  WriteAll(Home(".claude/sessions/61.json"), "{\"pid\":61,\"sessionId\":\"" + fresh + "\",\"status\":\"idle\"}");
  const std::string freshFile = Home(".claude/projects/" + scanner::projectDirName(w) + "/" + fresh + ".jsonl");
  {
    std::lock_guard l(probes_.mu);
    probes_.lookedUp = {60, 61};
  }
  auto busy = mustAttach(*manager_, Proc(60, "claude", w, "a:0.0"));
  auto a = mustAttach(*manager_, Proc(61, "claude", w, "b:0.0"));
  ASSERT_TRUE(busy && a);
  EXPECT_GT(busy->EventBuf().LastSeq(), 0u);
  EXPECT_EQ(a->ResumeSessionID(), fresh);
  EXPECT_EQ(a->EventBuf().LastSeq(), 0u);
  EXPECT_EQ(Stored(a->ID), 0u);
  ASSERT_TRUE(a->Watcher()) << "a fresh CLI is followed, not shown display-only";

  probes_.SetScan({withSession(Proc(60, "claude", w, "a:0.0"), kTuiSession),
                   withSession(Proc(61, "claude", w, "b:0.0"), fresh)});
  manager_->RunPeriodicScanOnce();
  EXPECT_EQ(log_.Count("[ReAttach] Loaded"), 0u);
  EXPECT_EQ(a->ResumeSessionID(), fresh);
  EXPECT_EQ(Stored(a->ID), 0u);

  // The other pane goes on; then the fresh CLI writes its first turn, read from its first line.
  AppendAll(busyFile, ClaudeLine("assistant", "the busy pane's answer", "u-busy"));
  EXPECT_TRUE(WaitFor([&] { return Heard(busy->ID, "the busy pane's answer") == 1; }));
  AppendAll(freshFile, ClaudeLine("user", "first words", "u-f1") + ClaudeLine("assistant", "first answer", "u-f2"));
  EXPECT_TRUE(WaitFor([&] { return Heard(a->ID, "first answer") == 1; }));
  EXPECT_EQ(Heard(a->ID, "first words"), 1u);
  EXPECT_EQ(Heard(a->ID, "the busy pane's answer"), 0u);
  for (const std::string& t : StoredTexts(a->ID)) {
    EXPECT_TRUE(t == "first words" || t == "first answer") << "not the fresh CLI's: " << t;
  }
}

TEST_F(AttachTest, FailedScanSkipsTheWholePass) {
  AddProc(50, {"claude"});
  auto a = mustAttach(*manager_, Proc(50, "claude", Home("w")));
  ASSERT_TRUE(a);
  probes_.SetLive(50, false);
  {
    std::lock_guard l(probes_.mu);
    probes_.scanFails = true;
  }
  manager_->RunPeriodicScanOnce();
  EXPECT_TRUE(log_.Contains("[PeriodicScan] Scan failed: scan broke"));
  EXPECT_TRUE(manager_->Get(a->ID)) << "no clean-up without a scan";
  {
    std::lock_guard l(probes_.mu);
    probes_.scanFails = false;
  }
  manager_->RunPeriodicScanOnce();
  EXPECT_FALSE(manager_->Get(a->ID));
}

// A pass asks after an agent's process only when its own scan did not find it: one the scan
// found is running; one it did not is asked, and removed when it has gone.
TEST_F(AttachTest, APassProbesOnlyTheAgentsItsScanDidNotFind) {
  AddProc(60, {"claude"});
  AddProc(61, {"claude"});
  auto found = mustAttach(*manager_, Proc(60, "claude", Home("a")));
  auto gone = mustAttach(*manager_, Proc(61, "claude", Home("b")));
  ASSERT_TRUE(found && gone);
  // Each status report derives the agent's state, which asks after its process: the attaches'
  // reports are heard before the pass's probes are counted.
  ASSERT_TRUE(WaitReported(found->ID, found->Status()));
  ASSERT_TRUE(WaitReported(gone->ID, gone->Status()));
  probes_.SetScan({Proc(60, "claude", Home("a"))});
  probes_.SetLive(61, false);
  {
    std::lock_guard l(probes_.mu);
    probes_.probed.clear();
  }
  manager_->RunPeriodicScanOnce();
  {
    std::lock_guard l(probes_.mu);
    EXPECT_EQ(probes_.probed[60], 0);
    EXPECT_GE(probes_.probed[61], 1);
  }
  EXPECT_TRUE(manager_->Get(found->ID));
  EXPECT_FALSE(manager_->Get(gone->ID));
}

TEST_F(AttachTest, AnAgentWithoutProcessIsNeverCleanedUp) {
  auto a = CreatePrintModeAgent();
  ASSERT_TRUE(a);
  manager_->CleanupDeadAgents();
  EXPECT_TRUE(manager_->Get(a->ID));
}

class PeriodicTaskTest : public AttachTest {
 protected:
  ManagerOptions Options() override {
    ManagerOptions o = AttachTest::Options();
    o.periodicScanInterval = std::chrono::milliseconds(5);
    o.scanExisting = [this]() -> common::Result<std::vector<scanner::ProcessInfo>> {
      int now = ++inPass_;
      int seen = maxInPass_.load();
      while (now > seen && !maxInPass_.compare_exchange_weak(seen, now)) {
      }
      // Longer than the interval: ticks pile up while the pass runs.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      --inPass_;
      ++passes_;
      return std::vector<scanner::ProcessInfo>{};
    };
    return o;
  }
  std::atomic<int> inPass_{0}, maxInPass_{0}, passes_{0};
};

TEST_F(PeriodicTaskTest, PassesNeverOverlapAndStopEndsTheTask) {
  {
    std::jthread task([m = manager_](std::stop_token st) { m->PeriodicScanAndAttach(st); });
    EXPECT_TRUE(WaitFor([&] { return passes_.load() >= 4; }));
  }
  EXPECT_EQ(maxInPass_.load(), 1);
  const int after = passes_.load();
  EXPECT_EQ(inPass_.load(), 0);
  EXPECT_EQ(passes_.load(), after) << "no pass after the task ended";
}

}  // namespace
}  // namespace korvid::agent
