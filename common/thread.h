#pragma once
// Background-task helpers: thread names and sleeps that end at once when a stop is requested.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>

namespace common {

// Names the calling thread (at most 15 bytes are kept). Call it once at the start of every
// thread we start: it also counts the thread for the runtime monitor.
void SetThreadName(std::string_view name);

// Starts `fn` on a detached thread; false when no thread could be had (the task limit): the
// caller decides what to do without it, instead of the process ending on the exception.
bool TryStartDetached(std::function<void()> fn);

// Sleeps for `d` or until `st` is stopped; returns false when stopped.
template <typename Rep, typename Period>
bool SleepFor(std::stop_token st, std::chrono::duration<Rep, Period> d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, st, d, [] { return false; });
  return !st.stop_requested();
}

// Runs `fire` once, on a thread of its own, if `stop` is requested or `after` passes before it
// is disarmed (destroyed): what ends a wait that cannot be interrupted otherwise, such as a
// blocking read or write whose descriptor `fire` shuts down.
class Watchdog {
 public:
  Watchdog(std::stop_token stop, std::chrono::milliseconds after, std::function<void(bool timedOut)> fire);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  // Whether it fired, and why.
  bool Fired() const;
  bool TimedOut() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace common
