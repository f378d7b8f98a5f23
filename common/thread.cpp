/*
 * Names and starts threads, and runs a watchdog thread that waits for disarming, a stop request or
 * the timeout. Both sides share State under its mutex. The destructor disarms, wakes and joins
 * that thread, so it returns only after a running fire has ended, and fire must not destroy its
 * own Watchdog.
 */
#include "common/thread.h"

#include <pthread.h>

#include <string>
#include <system_error>
#include <thread>

#include "common/stacks.h"

namespace common {

void SetThreadName(std::string_view name) {
  NoteThreadStarted();
  // Linux allows 16 bytes with the NUL and refuses a longer name instead of cutting it.
  std::string n(name.substr(0, 15));
  pthread_setname_np(pthread_self(), n.c_str());
}

bool TryStartDetached(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

struct Watchdog::State {
  std::mutex mu;
  std::condition_variable_any cv;
  bool disarmed = false;
  bool fired = false;
  bool timedOut = false;
  std::thread th;
};

Watchdog::Watchdog(std::stop_token stop, std::chrono::milliseconds after, std::function<void(bool)> fire)
    : s_(std::make_shared<State>()) {
  s_->th = std::thread([s = s_, stop, after, fire = std::move(fire)] {
    SetThreadName("watchdog");
    std::unique_lock lock(s->mu);
    if (s->cv.wait_for(lock, stop, after, [&] { return s->disarmed; })) return;
    s->fired = true;
    s->timedOut = !stop.stop_requested();
    bool timedOut = s->timedOut;
    // Released first so that fire may call Fired() or TimedOut(), which take the same mutex.
    lock.unlock();
    fire(timedOut);
  });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(s_->mu);
    s_->disarmed = true;
  }
  s_->cv.notify_all();
  s_->th.join();
}

bool Watchdog::Fired() const {
  std::lock_guard lock(s_->mu);
  return s_->fired;
}

bool Watchdog::TimedOut() const {
  std::lock_guard lock(s_->mu);
  return s_->timedOut;
}

}  // namespace common
