#pragma once
// The stack page: the stacks of all threads as text. A capture interrupts every thread of the
// daemon, so only one runs at a time: a request during a capture waits for it and shares its
// text, and a text younger than kStackPageReuse is served again instead of capturing anew.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace korvid::cmd {

using namespace std::chrono_literals;

constexpr size_t kStackPageBytes = 2 << 20;  // 2 MiB
constexpr auto kStackPageReuse = 1s;

class stackPage {
 public:
  using Capture = std::function<std::string(size_t maxBytes)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Empty arguments: all stacks of the process, the steady clock.
  explicit stackPage(Capture capture = {}, Clock now = {}, std::chrono::milliseconds reuse = kStackPageReuse);

  std::shared_ptr<const std::string> Get();

 private:
  Capture capture_;
  Clock now_;
  std::chrono::milliseconds reuse_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool capturing_ = false;
  uint64_t generation_ = 0;  // captures finished
  std::shared_ptr<const std::string> last_;
  std::chrono::steady_clock::time_point lastAt_;
};

}  // namespace korvid::cmd
