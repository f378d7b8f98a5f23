#pragma once
// For the black-box tests: a flood of TCP connections that never send a request, against a
// program started with few descriptors.
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/raw_http_testing.h"
#include "tests/sanitizer_log_testing.h"

namespace testutil {

// The descriptor limit that the flooded program runs with, and the connections that outnumber it.
inline constexpr int kFloodLimit = 1024;
inline constexpr int kFloodConnections = 1100;

// Raises the caller's own soft limit so that it can hold a flood of `connections`; false when
// the hard limit is too low.
inline bool RoomForFlood(int connections = kFloodConnections) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  const rlim_t want = static_cast<rlim_t>(connections) + 256;
  if (lim.rlim_cur >= want) return true;
  if (lim.rlim_max < want) return false;
  lim.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

class IdleFlood {
 public:
  // Connects them all (from the loopback address `from`, else the system's choice; made by the
  // user `owner`, else our own), then waits until the server has taken the last one off its
  // backlog and closed it: a server that keeps descriptors in reserve, or bounds what one peer
  // holds, closes what does not fit.
  IdleFlood(uint16_t port, int n, const char* from = nullptr, std::optional<uid_t> owner = std::nullopt) {
    // A socket belongs to whoever made it, and the file system uid is this thread's alone.
    if (owner) ::setfsuid(*owner);
    for (int i = 0; i < n; ++i) {
      int fd = common::DialLoopback(port, 0, from);
      if (fd >= 0) fds_.push_back(fd);
    }
    if (owner) ::setfsuid(::geteuid());
    if (!fds_.empty()) (void)common::ReadUntilClosed(fds_.back(), std::chrono::seconds(120), &lastClosed_);
  }
  ~IdleFlood() { Release(); }
  IdleFlood(const IdleFlood&) = delete;
  IdleFlood& operator=(const IdleFlood&) = delete;
  size_t Connected() const { return fds_.size(); }
  bool LastClosed() const { return lastClosed_; }
  void Release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
  bool lastClosed_ = false;
};

}  // namespace testutil
