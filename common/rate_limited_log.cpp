/*
 * Admits a line by the time since the last admitted one, counting refusals under a mutex.
 */
#include "common/rate_limited_log.h"

#include <utility>

#include "common/log.h"

namespace common {

std::optional<size_t> RateLimitedLog::Admit(Clock::time_point now) {
  std::lock_guard lock(mu_);
  // A held line leaves last_ alone, so steady traffic still gets through.
  if (logged_ && now - last_ < interval_) {
    ++held_;
    return std::nullopt;
  }
  logged_ = true;
  last_ = now;
  return std::exchange(held_, 0);
}

void RateLimitedLog::operator()(const std::string& line) {
  if (Admit()) LogLine(line);
}

}  // namespace common
