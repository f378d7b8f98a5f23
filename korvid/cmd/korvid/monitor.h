#pragma once
// The runtime monitor: a line with the live task count and threads created, every 30 s, and a
// stack snapshot when either looks like a leak.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace korvid::cmd {

using namespace std::chrono_literals;

constexpr auto kMonitorInterval = 30s;
constexpr int kMonitorTaskLimit = 500;
constexpr uint64_t kMonitorThreadLimit = 200;
constexpr size_t kMonitorSnapshotBytes = 1 << 20;  // 1 MiB
constexpr size_t kStackPageBytes = 2 << 20;        // 2 MiB, for /debug/stacks

struct MonitorOptions {
  std::chrono::milliseconds interval = kMonitorInterval;
  std::function<int()> tasks;             // default: live threads
  std::function<uint64_t()> threads;      // default: threads created so far
  std::function<std::string(size_t)> stacks;  // default: all stacks, cut at the size given
};

// One wake of the monitor.
void monitorOnce(const MonitorOptions& opts);
// Runs for the life of the returned thread; the first wake is one interval after the start.
std::jthread StartRuntimeMonitor(MonitorOptions opts);

}  // namespace korvid::cmd
