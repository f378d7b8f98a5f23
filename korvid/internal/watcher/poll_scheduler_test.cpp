#include "korvid/internal/watcher/poll_scheduler.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/wait_testing.h"
#include "korvid/internal/watcher/claude_watcher.h"
#include "korvid/internal/watcher/claude_watcher_testutil.h"

namespace korvid::watcher {
namespace {

using common::testutil::WaitFor;
using testutil::appendFile;
using testutil::TempHome;
using testutil::userLine;
using testutil::writeFile;
using Clock = std::chrono::steady_clock;

// A latch a poll or callback waits on until the test lets it go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
  void enterAndWait() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void waitEntered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(PollScheduler, ManyWatchersOnOneSchedulerDeliverTheirOwnLinesInOrder) {
  TempHome home;
  auto sched = PollScheduler::New();
  constexpr int kWatchers = 200, kRounds = 3, kPerRound = 4;
  std::mutex mu;
  std::map<int, std::vector<std::string>> got;
  std::vector<std::shared_ptr<ClaudeWatcher>> watchers;
  auto path = [&](int i) { return home.path("t/" + std::to_string(i) + ".jsonl"); };
  for (int i = 0; i < kWatchers; ++i) {
    writeFile(path(i), "");
    auto w = NewClaudeWatcher(path(i), [&, i](ConversationEvent ev) {
      std::lock_guard lock(mu);
      got[i].push_back(ev.Text);
    });
    w->SetPollInterval(10ms);
    w->SetScheduler(sched);
    ASSERT_FALSE(w->Start());
    watchers.push_back(w);
  }
  std::map<int, std::vector<std::string>> want;
  for (int r = 0; r < kRounds; ++r) {
    for (int i = 0; i < kWatchers; ++i) {
      for (int k = 0; k < kPerRound; ++k) {
        std::string text = "w" + std::to_string(i) + "-" + std::to_string(r * kPerRound + k);
        appendFile(path(i), userLine(text));
        want[i].push_back(text);
      }
    }
  }
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return got == want;
  })) << "some watcher lost, mixed or reordered lines";
  // A few threads serve them all, not one each.
  EXPECT_LE(sched->Workers(), kMaxPollWorkers);
  for (auto& w : watchers) w->Stop();
}

// A poll stuck in a read (a FIFO without a writer) holds its own worker only: the other task's
// runs stay within its interval plus one.
TEST(PollScheduler, PollBlockedInAReadDoesNotDelayTheOthers) {
  auto sched = PollScheduler::New();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::atomic<bool> inRead{false};
  auto blocked = sched->Add(1ms, 0ms, [&] {
    inRead = true;
    char c;
    (void)::read(fds[0], &c, 1);
    return false;
  });
  ASSERT_TRUE(WaitFor([&] { return inRead.load(); }));

  constexpr auto kInterval = 300ms;
  constexpr int kRuns = 5;
  std::mutex mu;
  std::vector<Clock::time_point> runs;
  auto other = sched->Add(kInterval, 0ms, [&] {
    std::lock_guard lock(mu);
    runs.push_back(Clock::now());
    return runs.size() < kRuns;
  });
  other->Wait();
  ASSERT_EQ(runs.size(), static_cast<size_t>(kRuns));
  for (size_t i = 1; i < runs.size(); ++i) EXPECT_LE(runs[i] - runs[i - 1], 2 * kInterval) << "run " << i;

  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  blocked->Wait();
  ::close(fds[0]);
  ::close(fds[1]);
}

// Stop from another thread while a callback is under way waits for it, and nothing of that
// watcher is delivered after it returns, although its poll had more lines and the scheduler
// goes on polling the others (and new lines come to both files).
TEST(PollScheduler, StopMidPollLeavesNoLaterCallback) {
  TempHome home;
  auto sched = PollScheduler::New();
  const std::string stoppedPath = home.path("t/stopped.jsonl"), otherPath = home.path("t/other.jsonl");
  writeFile(stoppedPath, "");
  writeFile(otherPath, "");

  Gate gate;
  std::atomic<bool> stopReturned{false};
  std::atomic<int> calls{0}, late{0};
  auto stopped = NewClaudeWatcher(stoppedPath, [&](ConversationEvent) {
    if (stopReturned) late++;
    if (calls++ == 0) gate.enterAndWait();
  });
  stopped->SetPollInterval(5ms);
  stopped->SetScheduler(sched);

  std::mutex mu;
  std::vector<std::string> otherGot;
  auto other = NewClaudeWatcher(otherPath, [&](ConversationEvent ev) {
    std::lock_guard lock(mu);
    otherGot.push_back(ev.Text);
  });
  other->SetPollInterval(5ms);
  other->SetScheduler(sched);
  ASSERT_FALSE(other->Start());

  ASSERT_FALSE(stopped->Start());
  // One poll of the scheduler finds them all and is held in the first callback.
  std::string lines;
  for (int i = 0; i < 20; ++i) lines += userLine("s" + std::to_string(i));
  appendFile(stoppedPath, lines);
  gate.waitEntered();
  std::thread stopper([&] {
    stopped->Stop();
    stopReturned = true;
  });
  // Most often Stop is waiting by now; either way nothing may follow its return.
  std::this_thread::sleep_for(20ms);
  gate.release();
  stopper.join();
  const int atStop = calls.load();

  for (int round = 0; round < 3; ++round) {
    appendFile(stoppedPath, userLine("after" + std::to_string(round)));
    appendFile(otherPath, userLine("o" + std::to_string(round)));
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard lock(mu);
      return otherGot.size() == static_cast<size_t>(round + 1);
    }));
  }
  EXPECT_EQ(late.load(), 0);
  EXPECT_EQ(calls.load(), atStop);
  other->Stop();
}

// A task ends when its poll says so or when it is cancelled, also from inside its own run; once
// it has ended its function (and what that holds) is gone, and no run overlaps another.
TEST(PollScheduler, TasksEndAndNeverOverlap) {
  auto sched = PollScheduler::New();
  struct Case {
    const char* name;
    bool cancelInside;  // else the poll returns false
  };
  for (const Case& c : {Case{"returns false", false}, Case{"cancels itself", true}}) {
    SCOPED_TRACE(c.name);
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    std::atomic<int> running{0}, overlaps{0}, runs{0};
    std::shared_ptr<ScheduledPoll> task;
    std::mutex taskMu;
    {
      std::lock_guard lock(taskMu);
      task = sched->Add(0ms, 0ms, [&, held = std::move(held), c]() -> bool {
        if (running++ != 0) overlaps++;
        const int n = ++runs;
        bool again = true;
        if (n == 50) {
          if (c.cancelInside) {
            std::lock_guard lock(taskMu);
            task->Cancel();
          } else {
            again = false;
          }
        }
        running--;
        return again;
      });
    }
    task->Wait();
    EXPECT_EQ(runs.load(), 50);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_TRUE(watch.expired());
  }

  // Cancelled while waiting for its first run: it never runs.
  std::atomic<int> ran{0};
  auto never = sched->Add(1h, 1h, [&] { return ++ran > 0; });
  never->Cancel();
  EXPECT_TRUE(never->WaitFor(std::chrono::milliseconds(0)));
  EXPECT_EQ(ran.load(), 0);
}

// A wake runs a task long before its deadline and tells it so; a wake during a run brings one
// more run right after it, so a change noticed while the poll reads is never left for later.
TEST(PollScheduler, WakeRunsTheTaskNowAndOnceMoreWhenItCameDuringARun) {
  auto sched = PollScheduler::New();
  std::mutex mu;
  std::vector<bool> runs;  // woken, per run
  Gate inSecond;
  auto task = sched->AddDynamic(1h, [&](bool woken) -> std::optional<std::chrono::nanoseconds> {
    size_t n;
    {
      std::lock_guard lock(mu);
      runs.push_back(woken);
      n = runs.size();
    }
    if (n == 2) inSecond.enterAndWait();
    return 1h;
  });
  auto count = [&] {
    std::lock_guard lock(mu);
    return runs.size();
  };
  task->Wake();
  ASSERT_TRUE(WaitFor([&] { return count() == 1; }));
  task->Wake();
  inSecond.waitEntered();
  task->Wake();  // during the second run
  inSecond.release();
  ASSERT_TRUE(WaitFor([&] { return count() == 3; }));
  task->Cancel();
  task->Wait();
  std::lock_guard lock(mu);
  EXPECT_EQ(runs, (std::vector<bool>{true, true, true}));

  // Cancelled, a wake does nothing.
  std::atomic<int> ran{0};
  auto gone = sched->AddDynamic(1h, [&](bool) -> std::optional<std::chrono::nanoseconds> {
    ++ran;
    return 1h;
  });
  gone->Cancel();
  gone->Wake();
  EXPECT_TRUE(gone->WaitFor(std::chrono::milliseconds(0)));
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace korvid::watcher
