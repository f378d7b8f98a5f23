#pragma once
// The user's messages the daemon has given a CLI and whose copy has not come back from the
// CLI's transcript yet. The copy may come after other events (an answer still being written,
// a second message sent meanwhile) and in a form the CLI changed; the copy of a message in
// this list is the CLI's echo of it, never a message of its own.
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>

namespace korvid::agent {

inline constexpr size_t kSentMessagesMax = 16;                   // awaiting their copy, per agent
inline constexpr std::chrono::minutes kSentMessageCopyWithin{30};  // older ones no longer expect one

class SentMessages {
 public:
  using Clock = std::chrono::steady_clock;

  // `text` stays valid while `owner` lives (the recorded event that holds it).
  void Add(std::shared_ptr<const void> owner, std::string_view text, Clock::time_point now = Clock::now());
  // Whether `seen` is the copy of one of them. The oldest that matches is taken, together with
  // every older one: a CLI takes its messages in order, so theirs will not come any more.
  bool TakeCopy(std::string_view seen, Clock::time_point now = Clock::now());
  size_t Size() const;

 private:
  struct sent {
    std::shared_ptr<const void> owner;
    std::string_view text;
    Clock::time_point at;
  };
  void dropExpiredLocked(Clock::time_point now);

  mutable std::mutex mu_;
  std::deque<sent> pending_;  // oldest first
};

}  // namespace korvid::agent
