#pragma once
// Inside the net layer only: a log line that a peer can provoke at will goes out at most once
// per interval.
#include <chrono>
#include <mutex>
#include <string>

#include "common/log.h"

namespace common::net::detail {

// A client that keeps the server at a limit must not also fill the log.
inline constexpr auto kLimitLogInterval = std::chrono::minutes(1);

// Logs a line unless one went out within the last kLimitLogInterval.
class RateLimitedLog {
 public:
  void operator()(const std::string& line) {
    auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu_);
      if (logged_ && now - last_ < kLimitLogInterval) return;
      logged_ = true;
      last_ = now;
    }
    Logf("{}", line);
  }

 private:
  std::mutex mu_;
  bool logged_ = false;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace common::net::detail
