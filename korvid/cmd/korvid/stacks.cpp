/*
 * Get joins a capture in progress, returns a text still young enough, or captures with the mutex
 * released so that others can queue behind it. A finished capture, failed or not, bumps the
 * generation and wakes the waiters.
 */
#include "korvid/cmd/korvid/stacks.h"

#include "common/stacks.h"

namespace korvid::cmd {

stackPage::stackPage(Capture capture, Clock now, std::chrono::milliseconds reuse)
    : capture_(capture ? std::move(capture) : Capture(common::CaptureAllStacks)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })),
      reuse_(reuse) {}

std::shared_ptr<const std::string> stackPage::Get() {
  std::unique_lock lock(mu_);
  if (capturing_) {
    // Waiters watch the generation, not capturing_: another capture may have begun before they
    // wake, and the flag would be true again.
    uint64_t gen = generation_;
    cv_.wait(lock, [&] { return generation_ != gen; });
    return last_;
  }
  if (last_ && now_() - lastAt_ < reuse_) return last_;
  capturing_ = true;
  lock.unlock();
  std::shared_ptr<const std::string> text;
  try {
    text = std::make_shared<const std::string>(capture_(kStackPageBytes));
  } catch (...) {
    // Whoever waits must not wait for ever; they get the previous text (or none).
    lock.lock();
    capturing_ = false;
    ++generation_;
    cv_.notify_all();
    throw;
  }
  lock.lock();
  last_ = std::move(text);
  lastAt_ = now_();
  capturing_ = false;
  ++generation_;
  cv_.notify_all();
  return last_;
}

}  // namespace korvid::cmd
