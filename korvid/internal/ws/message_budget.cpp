#include "korvid/internal/ws/message_budget.h"

#include <algorithm>

namespace korvid::ws {

std::shared_ptr<const void> MessageBudget::Take(size_t n) {
  if (n < kBudgetedMessageBytes) return nullptr;
  n = std::min(n, limit_);
  std::unique_lock l(mu_);
  // First come, first served: a large message is never passed by smaller ones for ever.
  const uint64_t ticket = nextTicket_++;
  cv_.wait(l, [&] { return serving_ == ticket && used_ + n <= limit_; });
  ++serving_;
  used_ += n;
  cv_.notify_all();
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
  return static_cast<size_t>(nextTicket_ - serving_);
}

}  // namespace korvid::ws
