#pragma once
// Room for the large messages the daemon holds at once. A large conversation.send waits for its
// turn, and the room comes back only once its broadcast has been written to (or dropped with)
// every client: a client's queue then never holds more of them than one message's bound, so
// several large sends at once cost no client its connection, and their memory has a bound.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace korvid::ws {

// Smaller messages pass without asking.
inline constexpr size_t kBudgetedMessageBytes = 64 * 1024;

class MessageBudget : public std::enable_shared_from_this<MessageBudget> {
 public:
  explicit MessageBudget(size_t bytes) : limit_(bytes) {}

  // Waits until `n` bytes (at most the whole budget) are free, in the order the senders came,
  // and takes them; they come back when the returned hold and every copy of it are gone. A
  // message below kBudgetedMessageBytes takes nothing and never waits.
  std::shared_ptr<const void> Take(size_t n);

  size_t InUse() const;
  // Senders waiting for room.
  size_t Waiting() const;

 private:
  void give(size_t n);

  const size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t used_ = 0;
  uint64_t nextTicket_ = 0;  // handed to each sender that must wait
  uint64_t serving_ = 0;     // the ticket whose turn it is
};

}  // namespace korvid::ws
