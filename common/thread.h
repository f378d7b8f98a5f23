#pragma once
// Background-task helpers: thread names and sleeps that end at once when a stop is requested.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string_view>

namespace common {

// Names the calling thread (at most 15 bytes are kept). Call it once at the start of every
// thread we start: it also counts the thread for the runtime monitor.
void SetThreadName(std::string_view name);

// Sleeps for `d` or until `st` is stopped; returns false when stopped.
template <typename Rep, typename Period>
bool SleepFor(std::stop_token st, std::chrono::duration<Rep, Period> d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, st, d, [] { return false; });
  return !st.stop_requested();
}

}  // namespace common
