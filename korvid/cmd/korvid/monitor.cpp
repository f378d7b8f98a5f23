#include "korvid/cmd/korvid/monitor.h"

#include "common/log.h"
#include "common/stacks.h"
#include "common/thread.h"

namespace korvid::cmd {

namespace {

MonitorOptions withDefaults(MonitorOptions o) {
  if (!o.tasks) o.tasks = common::LiveThreadCount;
  if (!o.threads) o.threads = common::ThreadsCreated;
  if (!o.stacks) o.stacks = common::CaptureAllStacks;
  return o;
}

}  // namespace

void monitorOnce(const MonitorOptions& in) {
  MonitorOptions o = withDefaults(in);
  int tasks = o.tasks();
  uint64_t threads = o.threads();
  common::Logf("[Runtime] tasks={} threads_created={}", tasks, threads);
  if (tasks > kMonitorTaskLimit || threads > kMonitorThreadLimit) {
    std::string dump = o.stacks(kMonitorSnapshotBytes);
    common::Logf("[Runtime] stack snapshot (tasks={} threads={}):\n{}", tasks, threads, dump);
  }
}

std::jthread StartRuntimeMonitor(MonitorOptions opts) {
  return std::jthread([o = withDefaults(std::move(opts))](std::stop_token st) {
    common::SetThreadName("runtime-monitor");
    while (common::SleepFor(st, o.interval)) monitorOnce(o);
  });
}

}  // namespace korvid::cmd
