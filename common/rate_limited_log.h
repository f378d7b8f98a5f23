#pragma once
// A log line that something outside can provoke at any rate goes out at most once per
// interval; the caller is told how many were held back since the last one that went out.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

namespace common {

class RateLimitedLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RateLimitedLog(Clock::duration interval) : interval_(interval) {}

  // How many lines were held back before this one, which may go out; none when this one is
  // held back as well.
  std::optional<size_t> Admit(Clock::time_point now = Clock::now());
  // Logs `line` as it is, when admitted.
  void operator()(const std::string& line);

 private:
  const Clock::duration interval_;
  std::mutex mu_;
  bool logged_ = false;
  Clock::time_point last_;
  size_t held_ = 0;
};

}  // namespace common
