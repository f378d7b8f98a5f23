/*
 * Both Run forms hold the mutex from their checks until the callback returns, so AwaitIdle can
 * wait for it just by taking that mutex.
 */
#include "korvid/internal/watcher/callback_gate.h"

namespace korvid::watcher {

namespace {

// Marks the calling thread as inside a callback for as long as it runs.
struct Holding {
  std::atomic<std::thread::id>& holder;
  explicit Holding(std::atomic<std::thread::id>& h) : holder(h) { holder.store(std::this_thread::get_id()); }
  ~Holding() { holder.store(std::thread::id()); }
};

}  // namespace

bool CallbackGate::Run(uint64_t generation, const std::function<void()>& fn) {
  std::lock_guard lock(mu_);
  if (closed_.load() || generation != generation_.load()) return false;
  Holding h(holder_);
  fn();
  return true;
}

bool CallbackGate::Run(const std::function<void()>& fn) {
  std::lock_guard lock(mu_);
  if (closed_.load()) return false;
  Holding h(holder_);
  fn();
  return true;
}

void CallbackGate::AwaitIdle() {
  // The mutex is not recursive, so a callback locking it again on its own thread would deadlock.
  if (OnRunnerThread() || holder_.load() == std::this_thread::get_id()) return;
  std::lock_guard lock(mu_);
}

void CallbackGate::Close() {
  // Set before waiting, so a Run that gets the mutex afterwards returns false.
  closed_.store(true);
  AwaitIdle();
}

}  // namespace korvid::watcher
