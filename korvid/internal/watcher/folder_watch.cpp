/*
 * Turns inotify notices into callbacks for subscribers of folders. Subscribe registers a
 * subscription under its kernel watch descriptor, and a detached thread in readLoop reads notices,
 * picks the subscribers concerned under the mutex and calls them after releasing it. Subscriptions
 * reach the watch through a weak pointer, while the watch keeps bare pointers that the
 * subscription's destructor removes.
 */
#include "korvid/internal/watcher/folder_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "common/thread.h"

namespace korvid::watcher {

namespace {

constexpr uint32_t kEntryEvents = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;
constexpr uint32_t kLostEvents = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

}  // namespace

FolderSubscription::~FolderSubscription() {
  // A callback that readLoop has already copied may still run after this returns, so onChange must
  // not rely on the subscription being alive.
  if (auto w = owner_.lock()) w->unsubscribe(this);
}

bool FolderSubscription::Lost() const {
  auto w = owner_.lock();
  if (!w) return true;
  std::lock_guard lock(w->mu_);
  return lost_;
}

std::shared_ptr<FolderWatch> FolderWatch::Default() {
  static std::shared_ptr<FolderWatch> w = New();
  return w;
}

std::shared_ptr<FolderWatch> FolderWatch::New() {
  const int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) return nullptr;
  std::shared_ptr<FolderWatch> w(new FolderWatch(fd));
  // The thread's own reference keeps the object, and with it the descriptor, alive for as long as
  // readLoop runs.
  std::thread([w] { w->readLoop(); }).detach();
  return w;
}

FolderWatch::~FolderWatch() { ::close(fd_); }

size_t FolderWatch::Folders() const {
  std::lock_guard lock(mu_);
  return byWd_.size();
}

std::shared_ptr<FolderSubscription> FolderWatch::Subscribe(const std::string& dir, std::string name,
                                                           std::function<void()> onChange) {
  std::lock_guard lock(mu_);
  // The same folder gives the same descriptor again; only IN_MASK_ADD keeps what it had.
  const int wd = ::inotify_add_watch(fd_, dir.c_str(), kEntryEvents | IN_ONLYDIR | IN_MASK_ADD);
  if (wd < 0) return nullptr;
  std::shared_ptr<FolderSubscription> s(new FolderSubscription());
  s->owner_ = weak_from_this();
  s->wd_ = wd;
  s->name_ = std::move(name);
  s->onChange_ = std::move(onChange);
  byWd_[wd].push_back(s.get());
  return s;
}

void FolderWatch::unsubscribe(FolderSubscription* s) {
  std::lock_guard lock(mu_);
  auto it = byWd_.find(s->wd_);
  if (it == byWd_.end()) return;
  std::erase(it->second, s);
  if (it->second.empty()) {
    // Subscribers of one folder share a descriptor, so the kernel watch is removed only with the
    // last of them, and not when it has already been lost.
    if (!s->lost_) ::inotify_rm_watch(fd_, s->wd_);
    byWd_.erase(it);
  }
}

void FolderWatch::readLoop() {
  common::SetThreadName("folder-notices");
  alignas(inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Errors other than an interrupted read end the thread and release its reference.
      return;
    }
    std::vector<std::function<void()>> calls;
    {
      std::lock_guard lock(mu_);
      // A set, so several notices in one read give a subscriber one call: creating, writing and
      // closing a file may arrive together.
      std::set<FolderSubscription*> hit;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        // Records vary in length: a 16-byte header with a 16-byte name field moves the offset by
        // 32.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->mask & IN_Q_OVERFLOW) {
          // Notices were dropped: every subscriber reads once more.
          for (auto& [wd, subs] : byWd_) hit.insert(subs.begin(), subs.end());
          continue;
        }
        auto it = byWd_.find(ev->wd);
        if (it == byWd_.end()) continue;
        const bool lost = (ev->mask & kLostEvents) != 0;
        // The kernel pads names with NUL bytes, so len may exceed the name; "a.db" in a 16-byte
        // field must compare as 4 characters.
        const std::string_view name = ev->len > 0 ? std::string_view(ev->name, ::strnlen(ev->name, ev->len)) : "";
        for (FolderSubscription* s : it->second) {
          if (lost) s->lost_ = true;
          if (lost || s->name_.empty() || s->name_ == name) hit.insert(s);
        }
        // The descriptor is gone; a folder made again under the name gets a new one.
        if (ev->mask & IN_IGNORED) byWd_.erase(it);
      }
      calls.reserve(hit.size());
      // Copied under the lock because a subscription may be destroyed once it is released. Calling
      // without the lock also lets a callback subscribe or unsubscribe without deadlock.
      for (FolderSubscription* s : hit) calls.push_back(s->onChange_);
    }
    for (auto& fn : calls) fn();
  }
}

}  // namespace korvid::watcher
