/*
 * The constructor swaps in a sink that appends lines under a mutex, readers get copies taken under
 * it, and the destructor puts the previous sink back, so nested captures must end in reverse
 * order.
 */
#pragma once
// For tests: collects the process's log lines while alive, from any thread.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace common {

class LogCapture {
 public:
  LogCapture() {
    prev_ = SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { SetLogSink(prev_); }
  // The installed sink holds this object's address, so a copy would not receive lines.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> Matching(std::string_view needle) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // Counts lines, not occurrences: one line holding the needle twice adds 1.
  size_t Count(std::string_view needle) const { return Matching(needle).size(); }
  bool Contains(std::string_view needle) const { return Count(needle) > 0; }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  LogSink prev_;
};

}  // namespace common
