/*
 * Fills unset hooks with the real process probes, then repeats sleep and tick on a thread of its
 * own until the sleep returns false. Each tick logs the counts, keeps the thread total as the
 * baseline for the next one, and adds a stack dump once a limit is exceeded.
 */
#include "korvid/cmd/korvid/monitor.h"

#include "common/log.h"
#include "common/stacks.h"
#include "common/thread.h"

namespace korvid::cmd {

runtimeMonitor::runtimeMonitor(MonitorOptions o) : o_(std::move(o)) {
  if (!o_.tasks) o_.tasks = common::LiveThreadCount;
  if (!o_.threads) o_.threads = common::ThreadsCreated;
  if (!o_.stacks) o_.stacks = common::CaptureAllStacks;
  if (!o_.sleep) o_.sleep = [](std::stop_token st, std::chrono::milliseconds d) { return common::SleepFor(st, d); };
}

void runtimeMonitor::tick() {
  int tasks = o_.tasks();
  uint64_t threads = o_.threads();
  // The subtraction is unsigned, so a total below the previous one gives 0 instead of wrapping.
  // The first tick measures from 0.
  uint64_t since = threads >= threadsAtLastTick_ ? threads - threadsAtLastTick_ : 0;
  threadsAtLastTick_ = threads;
  common::Logf("[Runtime] tasks={} threads_created={}", tasks, threads);
  if (tasks > kMonitorTaskLimit || since > kMonitorThreadLimit) {
    std::string dump = o_.stacks(kMonitorSnapshotBytes);
    common::Logf("[Runtime] stack snapshot (tasks={} threads={}):\n{}", tasks, threads, dump);
  }
}

void runtimeMonitor::run(std::stop_token st) {
  while (o_.sleep(st, o_.interval)) tick();
}

std::jthread StartRuntimeMonitor(MonitorOptions opts) {
  return std::jthread([m = runtimeMonitor(std::move(opts))](std::stop_token st) mutable {
    common::SetThreadName("runtime-monitor");
    m.run(st);
  });
}

}  // namespace korvid::cmd
