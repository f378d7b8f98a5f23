#include "korvid/internal/ws/message_budget.h"

#include <algorithm>

#include "common/gofmt.h"

namespace korvid::ws {

common::Result<std::shared_ptr<const void>> MessageBudget::Take(size_t n, std::chrono::milliseconds wait) {
  if (n < kBudgetedMessageBytes) return std::shared_ptr<const void>();
  n = std::min(n, limit_);
  std::unique_lock l(mu_);
  // First come, first served: a large message is never passed by smaller ones for ever.
  const uint64_t ticket = nextTicket_++;
  auto mine = queue_.insert(queue_.end(), ticket);
  const bool got = cv_.wait_for(l, wait, [&] { return queue_.front() == ticket && used_ + n <= limit_; });
  queue_.erase(mine);
  // Whoever is first now may have room: the one served, or the one behind a sender giving up.
  cv_.notify_all();
  if (!got) {
    return common::Errorf("no room for it within {}: other large messages are still reaching slow clients",
                          common::gofmt::FormatDuration(wait));
  }
  used_ += n;
  l.unlock();
  std::weak_ptr<MessageBudget> weak = weak_from_this();
  // Points at the budget only to be told from "no hold"; nobody reads through it.
  return std::shared_ptr<const void>(static_cast<const void*>(this), [weak, n](const void*) {
    if (auto self = weak.lock()) self->give(n);
  });
}

void MessageBudget::give(size_t n) {
  {
    std::lock_guard l(mu_);
    used_ -= n;
  }
  cv_.notify_all();
}

size_t MessageBudget::InUse() const {
  std::lock_guard l(mu_);
  return used_;
}

size_t MessageBudget::Waiting() const {
  std::lock_guard l(mu_);
  return queue_.size();
}

}  // namespace korvid::ws
