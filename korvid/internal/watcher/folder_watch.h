#pragma once
// Change notices for folders, one inotify instance for the whole process: watchers of idle
// files sleep until something in their folders changes instead of reading them at every tick.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvid::watcher {

class FolderWatch;

// A subscription; dropping it unsubscribes. Lost once the folder's watch has ended (the folder
// was removed or moved away): the subscriber then falls back to reading and subscribes again.
class FolderSubscription {
 public:
  ~FolderSubscription();
  FolderSubscription(const FolderSubscription&) = delete;
  FolderSubscription& operator=(const FolderSubscription&) = delete;
  bool Lost() const;

 private:
  friend class FolderWatch;
  FolderSubscription() = default;
  std::weak_ptr<FolderWatch> owner_;
  int wd_ = -1;
  std::string name_;  // empty: every entry of the folder
  std::function<void()> onChange_;
  bool lost_ = false;  // guarded by the owner's mutex
};

class FolderWatch : public std::enable_shared_from_this<FolderWatch> {
 public:
  // The process's own. Lives until the process ends (its thread keeps it).
  static std::shared_ptr<FolderWatch> Default();
  // Null when the system offers no inotify.
  static std::shared_ptr<FolderWatch> New();
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Calls `onChange` when an entry of `dir` named `name` (any entry when empty) is created,
  // written, removed, renamed or changes attributes, and when the watch is lost or the kernel's
  // queue overflowed. It runs on the watch's own thread without a lock held and must be quick.
  // Null when `dir` cannot be watched (missing, no permission, the watch limit reached).
  std::shared_ptr<FolderSubscription> Subscribe(const std::string& dir, std::string name, std::function<void()> onChange);

  // For tests: folders watched now.
  size_t Folders() const;

 private:
  friend class FolderSubscription;
  explicit FolderWatch(int fd) : fd_(fd) {}
  void readLoop();
  void unsubscribe(FolderSubscription* s);

  const int fd_;
  mutable std::mutex mu_;
  std::map<int, std::vector<FolderSubscription*>> byWd_;
};

}  // namespace korvid::watcher
