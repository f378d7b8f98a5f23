#pragma once
// For tests: waiting on a condition, never on a time.
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace common::testutil {

// Waits for `pred` with a bound generous enough for a loaded machine.
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs `call` on a thread of its own and returns what it gives; `inTime` says whether it
// returned within `bound`. If not, `unblock` runs to let it return, so that a test of a wait
// that must end fails instead of hanging.
template <typename F>
auto CallWithin(F call, const std::function<void()>& unblock, bool& inTime,
                std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  auto f = std::async(std::launch::async, std::move(call));
  inTime = f.wait_for(bound) == std::future_status::ready;
  if (!inTime && unblock) unblock();
  return f.get();
}

}  // namespace common::testutil
