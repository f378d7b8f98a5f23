#pragma once
// Background-task helpers: thread names, sleeps that end at once when a stop is requested, and
// short spins.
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

// Spins until `done()` holds or the steady clock reaches `until`; returns whether it held. The
// clock is read every few rounds only, since a reading costs more than a round. For waits shorter
// than a thread takes to wake up.
template <typename Pred>
bool SpinUntil(std::chrono::steady_clock::time_point until, Pred done) {
  for (unsigned i = 1; !done(); ++i) {
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return false;
  }
  return true;
}

}  // namespace common
