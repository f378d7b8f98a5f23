/*
 * Checks the agent record one behaviour at a time: status changes and their callback, the attach
 * route, the flags, the watcher and process slots, and event numbering. Each test builds its own
 * agent through makeAgent, so no state carries over. Watchers are counting fakes, but the process
 * tests spawn real children and need /bin/sleep and /bin/true. The callbacks capture test locals
 * by reference, which holds because setStatus runs them before it returns and the threads are
 * joined while those locals still live.
 */
#include "korvid/internal/agent/agent.h"

#include <signal.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvid::agent {
namespace {

using ::testing::ElementsAre;

// Two tests rely on the single argument: one expects Args() to be exactly "-p", and the concurrent
// one takes a size of 1 as the state before the first SetLaunch.
std::shared_ptr<Agent> makeAgent() { return newAgent("a1", "name", "claude", "/tmp", "claude", {"-p"}); }

// A watcher that only records what is asked of it.
class RecordingWatcher : public watcher::SessionWatcher {
 public:
  explicit RecordingWatcher(std::function<void()> onStop = {}) : onStop_(std::move(onStop)) {}
  void SetSkipExisting(bool) override {}
  common::Error Start() override { return {}; }
  void Stop() override {
    ++stops;
    if (onStop_) onStop_();
  }
  std::atomic<int> stops{0};

 private:
  std::function<void()> onStop_;
};

// The agent stores both fakes as a SessionWatcher; the second base is what lets ResetWatcherOffset
// tell this one from a plain watcher.
class ResettableWatcher : public RecordingWatcher, public watcher::OffsetResetter {
 public:
  void ResetOffset() override { ++resets; }
  std::atomic<int> resets{0};
};

TEST(Agent, NewAgentStartsCreatedWithEmptyRuntime) {
  auto a = makeAgent();
  EXPECT_EQ(a->ID, "a1");
  EXPECT_EQ(a->Status(), Status::Created);
  EXPECT_EQ(a->PID(), 0);
  EXPECT_EQ(a->Process(), nullptr);
  EXPECT_EQ(a->Watcher(), nullptr);
  // Spelled as a number, so a changed kEventBufferCapacity fails here.
  EXPECT_EQ(a->EventBuf().Capacity(), 10000u);
  EXPECT_EQ(a->EventBuf().LastSeq(), 0u);
  EXPECT_NE(a->PermissionManager(), nullptr);
  // Two calls must give the same pointer: the permission book is made once, at construction, not
  // per call.
  EXPECT_EQ(a->PermissionManager(), a->PermissionManager());
  EXPECT_THAT(a->Args(), ElementsAre("-p"));
}

TEST(Agent, StatusCallbackOnlyOnRealChanges) {
  auto a = makeAgent();
  std::vector<std::string> calls;
  a->SetOnStatusChange([&](const std::string& id, const Status& o, const Status& n, uint64_t) {
    calls.push_back(fmt::format("{}:{}->{}", id, o, n));
  });
  a->setStatus(Status::Idle);
  // Idle is already stored, so this call reports nothing: four calls give three entries.
  a->setStatus(Status::Idle);
  a->SetStatus(Status::Working);
  a->setStatus(Status::Idle);
  EXPECT_THAT(calls, ElementsAre("a1:created->idle", "a1:idle->working", "a1:working->idle"));
}

TEST(Agent, StatusCallbackMayReenterTheAgent) {
  auto a = makeAgent();
  std::vector<std::string> seen;
  // This would deadlock if the callback ran with the agent's lock held, since SetName needs that
  // lock exclusively.
  a->SetOnStatusChange([&](const std::string&, const Status&, const Status& n, uint64_t) {
    // Reads and writes under the agent's own lock, from inside the callback.
    seen.push_back(fmt::format("{}/{}/{}", n, a->Status(), a->Name()));
    // The nested setStatus runs the callback again, to its end, before the outer call returns. The
    // rename comes after the push, so both entries still show "name", and Idle sets no further
    // status, which ends the recursion.
    if (n == Status::Working) a->setStatus(Status::Idle);
    if (n == Status::Idle) a->SetName("renamed");
  });
  a->setStatus(Status::Working);
  EXPECT_THAT(seen, ElementsAre("working/working/name", "idle/idle/name"));
  EXPECT_EQ(a->Name(), "renamed");
  EXPECT_EQ(a->Status(), Status::Idle);
}

TEST(Agent, ConcurrentReadersAndWritersStayConsistent) {
  auto a = makeAgent();
  std::atomic<int> changes{0};
  std::mutex seqMu;
  // Callbacks from racing writers may arrive out of order, so the numbers are gathered in a set
  // and judged only after the join.
  std::set<uint64_t> seqs;
  a->SetOnStatusChange([&](const std::string&, const Status& o, const Status& n, uint64_t seq) {
    EXPECT_NE(o, n);
    ++changes;
    std::lock_guard l(seqMu);
    EXPECT_TRUE(seqs.insert(seq).second) << "seq " << seq << " reported twice";
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        a->setStatus(i % 2 ? Status::Idle : Status::Working);
        a->SetLaunch("codex", "codex" + std::to_string(t), {"--x", std::to_string(i)});
        a->SetAttachInputRoute(AttachMode::Tmux, i % 2 == 0, "r", "s:1.0");
        a->BeginSend();
        a->EndSend();
      }
    });
    ts.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto n = a->Args().size();
        // One argument comes from makeAgent and two from SetLaunch; another size would mean a
        // half-replaced list was read.
        EXPECT_TRUE(n == 1 || n == 2) << n;
        auto s = a->Status();
        EXPECT_TRUE(s == Status::Idle || s == Status::Working || s == Status::Created) << s;
        EXPECT_FALSE(a->Cmd().empty());
        // The results are dropped: these reads only have to overlap the writers.
        a->IsSending();
        a->AttachMode();
      }
    });
  }
  for (auto& t : ts) t.join();
  // The exact total depends on how the threads interleave, as a writer that sets the value already
  // stored reports nothing. At least the first move away from Created is certain.
  EXPECT_GT(changes.load(), 0);
  // Every reported change got its own number, with none left out.
  ASSERT_EQ(seqs.size(), static_cast<size_t>(changes.load()));
  // Without duplicates, a smallest number of 1 and a largest equal to the size leave no gap: {1,
  // 2, 4} has size 3 but ends at 4.
  EXPECT_EQ(*seqs.begin(), 1u);
  EXPECT_EQ(*seqs.rbegin(), seqs.size());
}

TEST(Agent, AttachRouteReadsBackAsStored) {
  auto a = makeAgent();
  a->SetAttachInputRoute(AttachMode::Tmux, false, "", "work:1.2", "/tmp/tmux-1000/other");
  EXPECT_EQ(a->AttachMode(), AttachMode::Tmux);
  EXPECT_FALSE(a->AttachReadOnly());
  EXPECT_EQ(a->AttachReadOnlyReason(), "");
  EXPECT_EQ(a->TmuxTarget(), "work:1.2");
  EXPECT_EQ(a->TmuxSocket(), "/tmp/tmux-1000/other");
  // The socket is left out here, so its empty default must replace the stored one; a stale socket
  // would send later tmux calls to the wrong server.
  a->SetAttachInputRoute(AttachMode::Watcher, true, "why", "");
  EXPECT_EQ(a->AttachMode(), AttachMode::Watcher);
  EXPECT_TRUE(a->AttachReadOnly());
  EXPECT_EQ(a->AttachReadOnlyReason(), "why");
  EXPECT_EQ(a->TmuxTarget(), "");
  EXPECT_EQ(a->TmuxSocket(), "");
}

TEST(Agent, SendingFlagAndPermissionPrompt) {
  auto a = makeAgent();
  EXPECT_FALSE(a->IsSending());
  a->BeginSend();
  EXPECT_TRUE(a->IsSending());
  a->EndSend();
  EXPECT_FALSE(a->IsSending());

  a->SetPermissionPromptFlag(true);
  EXPECT_TRUE(a->PermissionPromptActive());
  a->SetPermissionPromptFlag(false);
  EXPECT_EQ(a->PermissionPromptResolvedAt(), common::SysTime{});  // the flag alone
  a->SetPermissionPromptFlag(true);
  // Taken before the call and compared with >=, so a clock that does not advance in between still
  // passes.
  auto before = common::Now();
  a->ResolvePermissionPrompt();
  EXPECT_FALSE(a->PermissionPromptActive());
  EXPECT_GE(a->PermissionPromptResolvedAt(), before);

  a->SetCurrentPermissionMode("plan");
  EXPECT_EQ(a->CurrentPermissionMode(), "plan");
}

TEST(Agent, ResetWatcherOffsetOnlyForResettableWatchers) {
  auto a = makeAgent();
  a->ResetWatcherOffset();  // none: nothing happens

  auto plain = std::make_shared<RecordingWatcher>();  // like the Hermes watcher
  a->setWatcher(plain);
  a->ResetWatcherOffset();
  // A watcher that cannot reset is left running, not stopped instead.
  EXPECT_EQ(plain->stops, 0);

  auto resettable = std::make_shared<ResettableWatcher>();
  a->setWatcher(resettable);
  a->ResetWatcherOffset();
  EXPECT_EQ(resettable->resets, 1);
}

TEST(Agent, KillStopsWatcherBeforeProcessAndClearsNothing) {
  auto a = makeAgent();
  a->kill();  // neither set: nothing

  // The child would sleep for 30 seconds, so the "signal: killed" expected below can only come
  // from kill().
  auto spawned = pty::SpawnWithMode("/bin/sleep", {"30"}, "", false, {});
  ASSERT_TRUE(spawned.ok());
  auto proc = *spawned;
  bool aliveAtStop = false;
  // Until Kill the child's input is still open to write.
  auto w = std::make_shared<RecordingWatcher>([&] { aliveAtStop = proc->Write("").ok(); });
  a->setProcess(proc);
  a->setWatcher(w);
  a->setStatus(Status::Idle);
  a->kill();
  EXPECT_EQ(w->stops, 1);
  // The hook ran inside Stop, so true here proves the order: after a kill the write would have
  // failed.
  EXPECT_TRUE(aliveAtStop);
  EXPECT_EQ(proc->Wait().Message(), "signal: killed");
  EXPECT_EQ(a->Process(), proc);
  EXPECT_EQ(a->Watcher(), w);
  EXPECT_EQ(a->Status(), Status::Idle);
}

TEST(Agent, ClearProcessOnlyWhenStillTheSameChild) {
  auto a = makeAgent();
  auto first = pty::SpawnWithMode("/bin/true", {}, "", false, {});
  auto second = pty::SpawnWithMode("/bin/true", {}, "", false, {});
  ASSERT_TRUE(first.ok() && second.ok());
  a->setProcess(*second);  // a restart installed a newer child
  // Both children run the same command, so what decides is which process object is installed, not
  // what it runs.
  EXPECT_FALSE(a->clearProcessIf(*first));
  EXPECT_EQ(a->Process(), *second);
  EXPECT_TRUE(a->clearProcessIf(*second));
  EXPECT_EQ(a->Process(), nullptr);
  (*first)->Wait();
  (*second)->Wait();
}

TEST(Agent, EventsNumberThroughTheRingAsFarAsTheStoreReservedNumbers) {
  auto a = makeAgent();
  a->InitSeq(41);
  auto ev = std::make_shared<eventbuf::EventData>();
  // Zero means refused, and a refusal uses up no number: the same event gets 42 once the ceiling
  // allows it.
  EXPECT_EQ(a->AppendEvent(ev), 0u) << "nothing is reserved for a new agent";
  a->EventBuf().RaiseCeiling(a->EventBuf().Generation(), 42);
  EXPECT_EQ(a->AppendEvent(ev), 42u);
  EXPECT_EQ(a->EventBuf().LastSeq(), 42u);
}

}  // namespace
}  // namespace korvid::agent
