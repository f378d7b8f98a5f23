// The plain handlers' threads and their bounded queue.
#include "common/net/worker_pool.h"

#include <algorithm>

#include "common/thread.h"

namespace common::net::detail {

void WorkerPool::Start(int n) {
  for (int i = 0; i < std::max(1, n); ++i) threads_.emplace_back([this] { run(); });
}

bool WorkerPool::Submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || jobs_.size() >= maxQueued_) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::run() {
  SetThreadName("http-worker");
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
      if (closed_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void WorkerPool::Close() {
  // Destroyed outside the lock: a dropped job's captures may hold a connection.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(jobs_);
  }
  cv_.notify_all();
}

void WorkerPool::Join() {
  for (auto& t : threads_) t.join();
  threads_.clear();
}

}  // namespace common::net::detail
