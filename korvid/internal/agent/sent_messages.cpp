/*
 * Matches transcript texts against a queue of sent messages under one mutex.
 */
#include "korvid/internal/agent/sent_messages.h"

#include "korvid/internal/agent/events.h"

namespace korvid::agent {

// The caller holds mu_. Looking at the front is enough while entries are added in time order.
void SentMessages::dropExpiredLocked(Clock::time_point now) {
  while (!pending_.empty() && now - pending_.front().at > kSentMessageCopyWithin) pending_.pop_front();
}

void SentMessages::Add(std::shared_ptr<const void> owner, std::string_view text, Clock::time_point now) {
  std::lock_guard l(mu_);
  dropExpiredLocked(now);
  pending_.push_back({std::move(owner), text, now});
  if (pending_.size() > kSentMessagesMax) pending_.pop_front();
}

bool SentMessages::TakeCopy(std::string_view seen, Clock::time_point now) {
  std::lock_guard l(mu_);
  dropExpiredLocked(now);
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (!sameUserText(it->text, seen)) continue;
    // With A, B and C pending, a copy of B leaves only C.
    pending_.erase(pending_.begin(), it + 1);
    return true;
  }
  return false;
}

size_t SentMessages::Size() const {
  std::lock_guard l(mu_);
  return pending_.size();
}

}  // namespace korvid::agent
