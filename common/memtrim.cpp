#include "common/memtrim.h"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/thread.h"

namespace common {

namespace {

using namespace std::chrono_literals;

constexpr auto kTrimMinGap = 1s;  // least time between two trims

class Trimmer {
 public:
  void Request() {
    std::lock_guard lock(mu_);
    pending_ = true;
    if (!started_) {
      // Lives as long as the process: nothing to join at exit. Without a thread to be had
      // (the task limit) this trim is left out and a later request tries again.
      started_ = TryStartDetached([this] { run(); });
      if (!started_) {
        pending_ = false;
        return;
      }
    }
    cv_.notify_one();
  }

 private:
  void run() {
    SetThreadName("mem-trim");
    std::unique_lock lock(mu_);
    auto last = std::chrono::steady_clock::now() - kTrimMinGap;
    for (;;) {
      cv_.wait(lock, [&] { return pending_; });
      // Frees that come during the gap are covered by the same trim.
      cv_.wait_until(lock, last + kTrimMinGap, [] { return false; });
      pending_ = false;
      lock.unlock();
      ::malloc_trim(0);
      lock.lock();
      last = std::chrono::steady_clock::now();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool started_ = false;
};

}  // namespace

void ConfigureAllocator() {
  ::mallopt(M_ARENA_MAX, kMallocArenas);
  // Setting either bound also stops the allocator from moving them.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMallocMmapThreshold));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kMallocTrimThreshold));
}

void ReleaseFreedMemorySoon() {
  static Trimmer* trimmer = new Trimmer;  // never destroyed: its thread may outlive main
  trimmer->Request();
}

}  // namespace common
