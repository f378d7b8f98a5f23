#pragma once
// Room for the large messages the daemon holds at once. A large message's broadcast waits for
// its turn, and the room comes back only once it has been written to (or dropped with) every
// client: a client's queue then never holds more of them than one message's bound, so several
// large sends at once cost no client its connection, and their memory has a bound. The room
// is for what is queued to clients only: a CLI that is slow to take a message holds nobody's.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "common/error.h"

namespace korvid::ws {

// Smaller messages pass without asking.
inline constexpr size_t kBudgetedMessageBytes = 64 * 1024;

class MessageBudget : public std::enable_shared_from_this<MessageBudget> {
 public:
  explicit MessageBudget(size_t bytes) : limit_(bytes) {}

  // Waits until `n` bytes (at most the whole budget) are free, in the order the senders came,
  // and takes them; they come back when the returned hold and every copy of it are gone. A
  // message below kBudgetedMessageBytes takes nothing and never waits (a null hold). A sender
  // that gets no room within `wait` gives up its turn and gets an error.
  common::Result<std::shared_ptr<const void>> Take(size_t n, std::chrono::milliseconds wait);

  size_t InUse() const;
  // Senders waiting for room.
  size_t Waiting() const;

 private:
  void give(size_t n);

  const size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t used_ = 0;
  uint64_t nextTicket_ = 0;
  std::list<uint64_t> queue_;  // tickets of the waiting senders, first come first
};

}  // namespace korvid::ws
