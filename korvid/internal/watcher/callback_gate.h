#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace korvid::watcher {

// Runs a watcher's callbacks one at a time. Once closed no callback starts, and closing from
// another thread waits for a callback under way, so nothing is called after Stop returns.
// Closing from the thread that is running a callback (a callback stopping its own watcher),
// or from the polling thread, does not wait.
class CallbackGate {
 public:
  // Runs fn unless the gate is closed or `generation` is no longer current; true when it ran.
  bool Run(uint64_t generation, const std::function<void()>& fn);
  // Runs fn unless the gate is closed.
  bool Run(const std::function<void()>& fn);
  void Close();
  bool Closed() const { return closed_.load(); }
  uint64_t Generation() const { return generation_.load(); }
  // Makes every event planned before now stale.
  void Bump() { generation_.fetch_add(1); }
  // Waits for a callback under way to return (at once on the polling thread itself).
  void AwaitIdle();
  void SetRunnerThread(std::thread::id id) { runner_.store(id); }
  bool OnRunnerThread() const { return runner_.load() == std::this_thread::get_id(); }

 private:
  std::mutex mu_;  // held while a callback runs
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> generation_{0};
  std::atomic<std::thread::id> runner_{};
  std::atomic<std::thread::id> holder_{};  // the thread inside a callback, if any
};

}  // namespace korvid::watcher
