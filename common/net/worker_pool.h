#pragma once
// Inside the net layer only: the threads that run the plain handlers, fed from one bounded queue,
// so that a slow handler holds up the requests behind it and never an I/O thread.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace common::net::detail {

class WorkerPool {
 public:
  // `maxQueued`: jobs waiting for a thread beyond this are refused.
  explicit WorkerPool(size_t maxQueued) : maxQueued_(maxQueued) {}
  // Starts n threads (at least one); throws std::system_error when one cannot be had.
  void Start(int n);
  // False when the queue is full or closed.
  bool Submit(std::function<void()> job);
  // Drops what waits and lets the threads end once their job is done.
  void Close();
  // After Close: waits for the threads.
  void Join();

 private:
  void run();

  const size_t maxQueued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace common::net::detail
