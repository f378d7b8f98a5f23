/*
 * Moves each task round a cycle under one mutex: armLocked files it by due time and by latest
 * start, timerLoop shifts due tasks to ready_, and workerLoop runs them unlocked and arms them
 * again with the delay they return. wake and cancel act on whichever stage the task is in, and
 * leave a running task to its worker through flags. An ending task first gives up its function,
 * which is destroyed without the lock, and then becomes Done, which releases its waiters. PollTask
 * wraps one such task with a stop flag that outlives the owner.
 */
#include "korvid/internal/watcher/poll_scheduler.h"

#include <algorithm>
#include <utility>

#include "common/thread.h"

namespace korvid::watcher {

std::shared_ptr<PollScheduler> PollScheduler::Default() {
  static std::shared_ptr<PollScheduler> s = New();
  return s;
}

// The constructor is private, so make_shared could not reach it. Shared ownership is required
// because AddDynamic calls shared_from_this.
std::shared_ptr<PollScheduler> PollScheduler::New() { return std::shared_ptr<PollScheduler>(new PollScheduler()); }

int PollScheduler::Workers() const {
  std::lock_guard lock(mu_);
  return workers_;
}

int PollScheduler::Polls() const {
  std::lock_guard lock(mu_);
  // A task leaves this count before its function is destroyed, so the result can be 0 while Wait
  // still blocks.
  return static_cast<int>(waiting_.size() + ready_.size()) + running_;
}

namespace {

std::chrono::nanoseconds slackOf(std::chrono::nanoseconds delay) {
  // A 1 s delay gives 50 ms of slack, 10 s gives 100 ms (500 ms capped), and 60 s gives 1 s (3 s
  // capped).
  return std::min<std::chrono::nanoseconds>(delay / kPollSlackDivisor,
                                            delay >= kPollLongDelay ? kPollLongSlackMax : kPollSlackMax);
}

}  // namespace

std::shared_ptr<ScheduledPoll> PollScheduler::Add(std::chrono::nanoseconds interval, std::chrono::nanoseconds firstDelay,
                                                  std::function<bool()> poll) {
  interval = std::max(interval, std::chrono::nanoseconds(0));
  return AddDynamic(firstDelay, [interval, poll = std::move(poll)](bool) -> std::optional<std::chrono::nanoseconds> {
    if (!poll()) return std::nullopt;
    return interval;
  });
}

std::shared_ptr<ScheduledPoll> PollScheduler::AddDynamic(std::chrono::nanoseconds firstDelay, ScheduledPoll::Fn poll) {
  auto t = std::make_shared<ScheduledPoll>();
  t->sched_ = shared_from_this();
  t->poll_ = std::move(poll);
  firstDelay = std::max(firstDelay, std::chrono::nanoseconds(0));
  std::lock_guard lock(mu_);
  if (!timerRunning_) {
    timerRunning_ = true;
    // The detached thread owns a reference and its loop has no exit, so the scheduler is never
    // destroyed once a task was added. The new thread blocks on mu_ until the task below is armed.
    std::thread([self = shared_from_this()] { self->timerLoop(); }).detach();
  }
  if (workers_ == 0) startWorkerLocked();
  armLocked(t, Clock::now() + firstDelay, slackOf(firstDelay));
  return t;
}

void PollScheduler::startWorkerLocked() {
  ++workers_;
  std::thread([self = shared_from_this()] { self->workerLoop(); }).detach();
}

void PollScheduler::armLocked(const std::shared_ptr<ScheduledPoll>& t, Clock::time_point due,
                              std::chrono::nanoseconds slack) {
  t->state_ = ScheduledPoll::State::Waiting;
  t->due_ = due;
  const Clock::time_point latest = due + slack;
  // The iterators are kept so that disarmLocked erases exactly this task's entries, even when
  // others share the same time.
  t->byDue_ = byDue_.emplace(due, t.get());
  t->byLatest_ = byLatest_.emplace(latest, t.get());
  waiting_.emplace(t.get(), t);
  // The timer needs waking only if it would sleep past this task's latest start; otherwise its
  // planned wake-up is early enough.
  if (latest < timerWakeAt_) timerCv_.notify_one();
}

// Leaves waiting_ to the caller, who must take the reference out of it. The timer is not told: at
// worst it wakes, finds nothing due and computes a new time.
void PollScheduler::disarmLocked(ScheduledPoll* t) {
  byDue_.erase(t->byDue_);
  byLatest_.erase(t->byLatest_);
}

ScheduledPoll::Fn PollScheduler::finishLocked(ScheduledPoll* t) { return std::exchange(t->poll_, nullptr); }

void PollScheduler::markDone(ScheduledPoll* t) {
  std::lock_guard lock(mu_);
  t->state_ = ScheduledPoll::State::Done;
  doneCv_.notify_all();
}

void PollScheduler::timerLoop() {
  common::SetThreadName("poll-timer");
  std::unique_lock lock(mu_);
  for (;;) {
    const Clock::time_point now = Clock::now();
    bool moved = false;
    // The sleep ends at the earliest latest start, but everything already due is taken. With tasks
    // due at 1000 and 1030 ms and 50 ms of slack each, one wake-up at 1050 ms serves both.
    while (!byDue_.empty() && byDue_.begin()->first <= now) {
      ScheduledPoll* t = byDue_.begin()->second;
      disarmLocked(t);
      auto it = waiting_.find(t);
      std::shared_ptr<ScheduledPoll> held = std::move(it->second);
      waiting_.erase(it);
      held->state_ = ScheduledPoll::State::Ready;
      held->readyAt_ = now;
      ready_.push_back(std::move(held));
      moved = true;
    }
    Clock::time_point stallCheckAt = Clock::time_point::max();
    if (!ready_.empty()) {
      // Every worker may be held by a poll that blocks: one more then takes the rest.
      const bool stalled = now - ready_.front()->readyAt_ >= kPollStallLimit;
      // One worker is enough at first, since it keeps taking tasks until ready_ is empty. Another
      // is called in only if the front task has waited for the stall limit.
      if (idle_ > 0 && (moved || stalled)) {
        workCv_.notify_one();
      } else if (idle_ == 0 && stalled && workers_ < kMaxPollWorkers) {
        startWorkerLocked();
      }
      // With no free worker, a task ready at 0 ms is checked at 20 ms, when a worker may be added,
      // and then every 20 ms while the stall lasts.
      stallCheckAt = stalled ? now + kPollStallLimit : ready_.front()->readyAt_ + kPollStallLimit;
    }
    timerWakeAt_ = byLatest_.empty() ? Clock::time_point::max() : byLatest_.begin()->first;
    timerWakeAt_ = std::min(timerWakeAt_, stallCheckAt);
    if (timerWakeAt_ == Clock::time_point::max()) {
      timerCv_.wait(lock);
    } else {
      timerCv_.wait_until(lock, timerWakeAt_);
    }
  }
}

void PollScheduler::workerLoop() {
  common::SetThreadName("poll-worker");
  std::unique_lock lock(mu_);
  for (;;) {
    if (ready_.empty()) {
      ++idle_;
      const bool extra = workers_ > 1;
      bool gotWork = true;
      if (extra) {
        gotWork = workCv_.wait_for(lock, kPollWorkerIdleExit, [&] { return !ready_.empty(); });
      } else {
        workCv_.wait(lock, [&] { return !ready_.empty(); });
      }
      --idle_;
      // Tested again under the lock because other extra workers may have left during the wait:
      // when several time out together, the last one stays.
      if (!gotWork && workers_ > 1) {
        --workers_;
        return;
      }
      if (ready_.empty()) continue;
    }
    std::shared_ptr<ScheduledPoll> t = std::move(ready_.front());
    ready_.pop_front();
    t->state_ = ScheduledPoll::State::Running;
    ++running_;
    // Cleared before the run, so a Wake during it is recorded separately in wakeAfter_ and brings
    // one more run.
    const bool woken = std::exchange(t->woken_, false);
    lock.unlock();
    const std::optional<std::chrono::nanoseconds> next = t->poll_(woken);
    lock.lock();
    --running_;
    // A cancel during the run overrides the returned delay.
    if (next && !t->cancelled_) {
      if (std::exchange(t->wakeAfter_, false)) {
        t->woken_ = true;
        armLocked(t, Clock::now(), {});
      } else {
        const auto delay = std::max(*next, std::chrono::nanoseconds(0));
        // Counted from the end of the run, so a slow poll delays its next run and never overlaps
        // it.
        armLocked(t, Clock::now() + delay, slackOf(delay));
      }
      continue;
    }
    ScheduledPoll::Fn ended = finishLocked(t.get());
    // What the poll captured may own watchers whose destructors cancel tasks: dropped unlocked.
    lock.unlock();
    ended = nullptr;
    markDone(t.get());
    t.reset();
    lock.lock();
  }
}

void PollScheduler::wake(ScheduledPoll* t) {
  std::lock_guard lock(mu_);
  if (t->cancelled_) return;
  switch (t->state_) {
    case ScheduledPoll::State::Waiting: {
      // Several wakes before the run merge into this one flag.
      t->woken_ = true;
      const Clock::time_point now = Clock::now();
      if (t->due_ <= now) return;  // the timer takes it at once anyway
      disarmLocked(t);
      auto it = waiting_.find(t);
      std::shared_ptr<ScheduledPoll> held = std::move(it->second);
      waiting_.erase(it);
      armLocked(held, now, {});
      return;
    }
    case ScheduledPoll::State::Ready:
      t->woken_ = true;
      return;
    case ScheduledPoll::State::Running:
      t->wakeAfter_ = true;
      return;
    case ScheduledPoll::State::Done:
      return;
  }
}

void PollScheduler::cancel(ScheduledPoll* t) {
  // Both are declared outside the locked block, so they are released after mu_ is free. held also
  // keeps the task alive for markDone if destroying the function drops the caller's own handle.
  ScheduledPoll::Fn ended;
  std::shared_ptr<ScheduledPoll> held;
  {
    std::lock_guard lock(mu_);
    if (t->cancelled_) return;
    // Must be set in the same locked step as the removal: until markDone the state still reads
    // Waiting or Ready, and this flag keeps wake from using the erased map entries.
    t->cancelled_ = true;
    switch (t->state_) {
      case ScheduledPoll::State::Waiting: {
        disarmLocked(t);
        auto it = waiting_.find(t);
        held = std::move(it->second);
        waiting_.erase(it);
        ended = finishLocked(t);
        break;
      }
      case ScheduledPoll::State::Ready: {
        auto it = std::find_if(ready_.begin(), ready_.end(), [&](const auto& p) { return p.get() == t; });
        held = std::move(*it);
        ready_.erase(it);
        ended = finishLocked(t);
        break;
      }
      case ScheduledPoll::State::Running:  // the worker ends it when the run returns
      case ScheduledPoll::State::Done:
        return;
    }
  }
  ended = nullptr;
  markDone(t);
}

void ScheduledPoll::Cancel() { sched_->cancel(this); }

void ScheduledPoll::Wake() { sched_->wake(this); }

void ScheduledPoll::Wait() {
  std::unique_lock lock(sched_->mu_);
  // All tasks share doneCv_, so a waiter wakes for others too and must check its own state.
  sched_->doneCv_.wait(lock, [&] { return state_ == State::Done; });
}

bool ScheduledPoll::WaitFor(std::chrono::milliseconds d) {
  std::unique_lock lock(sched_->mu_);
  return sched_->doneCv_.wait_for(lock, d, [&] { return state_ == State::Done; });
}

void PollTask::Start(std::chrono::nanoseconds interval, std::chrono::nanoseconds firstDelay, std::function<bool()> poll,
                     std::shared_ptr<PollScheduler> sched) {
  if (!sched) sched = PollScheduler::Default();
  std::lock_guard lock(mu_);
  // task_ is never cleared, so a second start does nothing even after the first task has ended.
  if (task_ || stop_->load()) return;
  // Captures the shared flag and not this, so the function does not depend on the PollTask's
  // lifetime.
  task_ = sched->Add(interval, firstDelay, [stop = stop_, poll = std::move(poll)] { return !stop->load() && poll(); });
}

void PollTask::StartDynamic(std::chrono::nanoseconds firstDelay, ScheduledPoll::Fn poll,
                            std::shared_ptr<PollScheduler> sched) {
  if (!sched) sched = PollScheduler::Default();
  std::lock_guard lock(mu_);
  if (task_ || stop_->load()) return;
  task_ = sched->AddDynamic(firstDelay, [stop = stop_, poll = std::move(poll)](bool woken) -> std::optional<std::chrono::nanoseconds> {
    if (stop->load()) return std::nullopt;
    return poll(woken);
  });
}

void PollTask::Wake() {
  std::shared_ptr<ScheduledPoll> t;
  {
    std::lock_guard lock(mu_);
    t = task_;
  }
  if (t && !stop_->load()) t->Wake();
}

void PollTask::RequestStop() {
  // Set before mu_ is taken: a concurrent Start either sees the flag and adds nothing, or has
  // already stored task_, which is then cancelled below.
  stop_->store(true);
  std::shared_ptr<ScheduledPoll> t;
  {
    std::lock_guard lock(mu_);
    t = task_;
  }
  // Called without mu_, because cancelling may destroy the poll's captures, whose destructors can
  // call back into this object.
  if (t) t->Cancel();
}

void PollTask::Wait() {
  std::shared_ptr<ScheduledPoll> t;
  {
    std::lock_guard lock(mu_);
    t = task_;
  }
  if (t) t->Wait();
}

bool PollTask::WaitFor(std::chrono::milliseconds d) {
  std::shared_ptr<ScheduledPoll> t;
  {
    std::lock_guard lock(mu_);
    t = task_;
  }
  // A task that was never started counts as ended.
  return !t || t->WaitFor(d);
}

}  // namespace korvid::watcher
