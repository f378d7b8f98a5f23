#pragma once
// The runtime monitor: a line with the live task count and threads created, every 30 s, and a
// stack snapshot when either looks like a leak.
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

namespace korvid::cmd {

using namespace std::chrono_literals;

constexpr auto kMonitorInterval = 30s;
constexpr int kMonitorTaskLimit = 500;
// Threads created since the previous wake: a daemon that has served many connections over its
// life is not leaking for that.
constexpr uint64_t kMonitorThreadLimit = 200;
constexpr size_t kMonitorSnapshotBytes = 1 << 20;  // 1 MiB

struct MonitorOptions {
  std::chrono::milliseconds interval = kMonitorInterval;
  std::function<int()> tasks;                 // default: live threads
  std::function<uint64_t()> threads;          // default: threads created so far
  std::function<std::string(size_t)> stacks;  // default: all stacks, cut at the size given
  // Waits one interval; false once the monitor is to end. Default: a sleep that a stop ends.
  std::function<bool(std::stop_token, std::chrono::milliseconds)> sleep;
};

class runtimeMonitor {
 public:
  explicit runtimeMonitor(MonitorOptions opts);
  // One wake: the line, and the snapshot when one is due.
  void tick();
  // Sleeps and wakes until stopped.
  void run(std::stop_token st);

 private:
  MonitorOptions o_;
  uint64_t threadsAtLastTick_ = 0;
};

// Runs for the life of the returned thread; the first wake is one interval after the start.
std::jthread StartRuntimeMonitor(MonitorOptions opts);

}  // namespace korvid::cmd
