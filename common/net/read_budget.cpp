// The read room that WebSocket connections share, and the count of what their read buffers hold.
#include <atomic>

#include "common/net/ws_conn.h"

namespace common::net {

size_t ReadBudget::InUse() const {
  std::lock_guard lock(mu_);
  return used_;
}

size_t ReadBudget::Waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

bool ReadBudget::Take(size_t n, std::function<void()> granted) {
  std::lock_guard lock(mu_);
  // First come, first served: a large request is not passed for ever by smaller ones.
  if (waiters_.empty() && used_ + n <= limit_) {
    used_ += n;
    return true;
  }
  waiters_.emplace_back(n, std::move(granted));
  return false;
}

void ReadBudget::Give(size_t n) {
  std::vector<std::function<void()>> granted;
  {
    std::lock_guard lock(mu_);
    used_ -= std::min(n, used_);
    while (!waiters_.empty() && used_ + waiters_.front().first <= limit_) {
      used_ += waiters_.front().first;
      granted.push_back(std::move(waiters_.front().second));
      waiters_.pop_front();
    }
  }
  for (auto& g : granted) g();
}

std::shared_ptr<ReadBudget> ProcessReadBudget() {
  // Never destroyed: a thread still dialling while the process exits takes it after static
  // destruction has begun.
  static const auto* budget = new std::shared_ptr<ReadBudget>(std::make_shared<ReadBudget>(kProcessReadBudgetBytes));
  return *budget;
}

namespace {
std::atomic<size_t> gReadBufferBytes{0};
}  // namespace

size_t ReadBufferBytes() { return gReadBufferBytes.load(); }

void detail::CountReadBuffer(size_t held, size_t now) {
  if (now >= held) {
    gReadBufferBytes += now - held;
  } else {
    gReadBufferBytes -= held - now;
  }
}

}  // namespace common::net
