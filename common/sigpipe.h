#pragma once
// Writes to a pipe whose reader has gone raise SIGPIPE in the writing thread, which ends any
// process that keeps the default action (test binaries, tools linking the common library).
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace common {

// Holds SIGPIPE blocked in this thread while it lives; consume() swallows the one a write
// raised (an EPIPE), unless one was already pending before, which stays for its owner.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeGuard() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  void consume() {
    if (wasPending_) return;
    timespec zero{};
    while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }

 private:
  sigset_t set_, old_;
  bool wasPending_ = false;
};

}  // namespace common
