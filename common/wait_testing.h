#pragma once
// For tests: waiting on a condition, never on a time.
#include <chrono>
#include <functional>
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

}  // namespace common::testutil
