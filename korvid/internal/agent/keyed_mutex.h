#pragma once
// One mutex per text key, made when first locked and dropped when its last holder lets go:
// attaches of one process or one session, and watcher restarts of one agent, run one at a time
// while different keys run side by side.
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>

namespace korvid::agent {

class KeyedMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : owner_(o.owner_), key_(std::move(o.key_)) { o.owner_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = o.owner_;
        key_ = std::move(o.key_);
        o.owner_ = nullptr;
      }
      return *this;
    }
    ~Guard() { release(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    friend class KeyedMutex;
    Guard(KeyedMutex* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    void release() {
      if (owner_) owner_->unlock(key_);
      owner_ = nullptr;
    }
    KeyedMutex* owner_ = nullptr;
    std::string key_;
  };

  Guard Lock(const std::string& key) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return held_.find(key) == held_.end(); });
    held_.emplace(key, true);
    return Guard(this, key);
  }

 private:
  void unlock(const std::string& key) {
    {
      std::lock_guard l(mu_);
      held_.erase(key);
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, bool> held_;
};

}  // namespace korvid::agent
