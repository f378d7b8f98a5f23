#pragma once
// One timer queue for every watcher's periodic poll: a timer thread that sleeps until the next
// deadline and a few worker threads that run the polls, instead of a sleeping thread per watcher.
//
// A poll that blocks or runs long holds only its own worker: when polls wait for a worker past
// kPollStallLimit, the scheduler starts another (up to kMaxPollWorkers), and workers beyond the
// first leave after kPollWorkerIdleExit without work.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace korvid::watcher {

using namespace std::chrono_literals;

constexpr auto kPollStallLimit = 20ms;        // a due poll waits at most this long for a worker
constexpr auto kPollWorkerIdleExit = 30s;     // an extra worker without work leaves
constexpr int kMaxPollWorkers = 64;
constexpr auto kPollSlackMax = 100ms;         // polls due this close together share one wake-up
// ... and those at least kPollLongDelay apart (safety polls of watched files) within a second: a
// thousand idle watchers, each a minute apart, then wake the process about once a second
// instead of ten times.
constexpr auto kPollLongDelay = 30s;
constexpr auto kPollLongSlackMax = 1s;
constexpr int kPollSlackDivisor = 20;         // ... and never later than interval/20

class PollScheduler;

// A task's handle. Destroying it does not cancel the task.
class ScheduledPoll {
 public:
  // No run starts after this returns; a run under way finishes. Any thread, also from inside
  // the run; never waits.
  void Cancel();
  // Blocks until the task has ended (cancelled or its poll returned false) and its function is
  // destroyed. Not from inside the run.
  void Wait();
  bool WaitFor(std::chrono::milliseconds d);
  // Runs the poll now instead of at its deadline (once more as soon as it ends when it is
  // running); the run is told it was woken. Any thread; never waits.
  void Wake();

  // The delay before the next run, or none to end the task; told whether a Wake brought it on.
  using Fn = std::function<std::optional<std::chrono::nanoseconds>(bool woken)>;

 private:
  friend class PollScheduler;
  using Clock = std::chrono::steady_clock;
  enum class State { Waiting, Ready, Running, Done };

  std::shared_ptr<PollScheduler> sched_;
  Fn poll_;
  State state_ = State::Waiting;
  bool cancelled_ = false;
  bool woken_ = false;       // the next run comes from a Wake
  bool wakeAfter_ = false;   // a Wake came while it ran
  Clock::time_point due_{};
  Clock::time_point readyAt_{};
  std::multimap<Clock::time_point, ScheduledPoll*>::iterator byDue_, byLatest_;
};

class PollScheduler : public std::enable_shared_from_this<PollScheduler> {
 public:
  using Clock = std::chrono::steady_clock;

  // The process's scheduler. Every scheduler lives until the process ends (its threads keep it).
  static std::shared_ptr<PollScheduler> Default();
  static std::shared_ptr<PollScheduler> New();
  PollScheduler(const PollScheduler&) = delete;
  PollScheduler& operator=(const PollScheduler&) = delete;

  // Runs `poll` after `firstDelay` and then `interval` after each run ends, never two runs at
  // once, until it returns false or the task is cancelled. A run may be up to interval/20 late,
  // at most 100 ms (1 s from kPollLongDelay on), so that polls due close together share one
  // wake-up.
  std::shared_ptr<ScheduledPoll> Add(std::chrono::nanoseconds interval, std::chrono::nanoseconds firstDelay,
                                     std::function<bool()> poll);
  // The same, each run choosing the delay before the next one; a run that is not woken may be
  // as late by the same rule.
  std::shared_ptr<ScheduledPoll> AddDynamic(std::chrono::nanoseconds firstDelay, ScheduledPoll::Fn poll);

  // For tests: worker threads now (busy or idle).
  int Workers() const;
  // For tests: polls added and not ended yet.
  int Polls() const;

 private:
  friend class ScheduledPoll;
  PollScheduler() = default;
  void timerLoop();
  void workerLoop();
  void startWorkerLocked();
  void armLocked(const std::shared_ptr<ScheduledPoll>& t, Clock::time_point due, std::chrono::nanoseconds slack);
  void wake(ScheduledPoll* t);
  void disarmLocked(ScheduledPoll* t);
  // Takes t's function (with mu_ held), to be destroyed without the lock before markDone.
  ScheduledPoll::Fn finishLocked(ScheduledPoll* t);
  void markDone(ScheduledPoll* t);
  void cancel(ScheduledPoll* t);

  mutable std::mutex mu_;
  std::condition_variable timerCv_;   // the timer thread: an earlier deadline or the end
  std::condition_variable workCv_;    // idle workers: a poll is ready or the end
  std::condition_variable doneCv_;    // Wait
  // Waiting tasks by deadline and by the latest time they may run; each holds a reference.
  std::multimap<Clock::time_point, ScheduledPoll*> byDue_, byLatest_;
  std::map<ScheduledPoll*, std::shared_ptr<ScheduledPoll>> waiting_;
  std::deque<std::shared_ptr<ScheduledPoll>> ready_;
  Clock::time_point timerWakeAt_ = Clock::time_point::max();
  int workers_ = 0;
  int idle_ = 0;
  int running_ = 0;
  bool timerRunning_ = false;
};

// A watcher's polling task on a poll scheduler (the process's own unless one is given). A
// watcher dropped by its own callback never waits for itself; Wait tells when it has ended.
class PollTask {
 public:
  // Runs `poll` after `firstDelay`, then `interval` after each run, until it returns false or
  // a stop is requested. At most once.
  void Start(std::chrono::nanoseconds interval, std::chrono::nanoseconds firstDelay, std::function<bool()> poll,
             std::shared_ptr<PollScheduler> sched = nullptr);
  // Each run chooses the delay before the next (none: the task ends).
  void StartDynamic(std::chrono::nanoseconds firstDelay, ScheduledPoll::Fn poll,
                    std::shared_ptr<PollScheduler> sched = nullptr);
  // The next run now (see ScheduledPoll::Wake); nothing before Start or after a stop.
  void Wake();
  // No run starts once it has returned; never waits.
  void RequestStop();
  bool StopRequested() const { return stop_->load(); }
  // Blocks until the task has ended (at once when it never started). Not from the task itself.
  void Wait();
  // Waits at most d; true when the task has ended.
  bool WaitFor(std::chrono::milliseconds d);

 private:
  // Shared with the scheduled function, which may run once more after the owner is gone.
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  mutable std::mutex mu_;
  std::shared_ptr<ScheduledPoll> task_;
};

}  // namespace korvid::watcher
