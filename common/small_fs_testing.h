#pragma once
// For tests: a small filesystem of its own (a tmpfs in a mount namespace private to the test
// process), which a filler file makes full and frees again. Mounting needs root; where it is
// not permitted, Mount() says why and the test skips.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "common/temp_dir_testing.h"

namespace common::testing {

class SmallFilesystem {
 public:
  // Call before the test starts any thread: a mount namespace belongs to the thread that made
  // it and to the threads it starts afterwards.
  // Returns why it could not be mounted, or nothing when it is.
  std::optional<std::string> Mount(size_t bytes) {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare mount namespace: ") + std::strerror(errno);
    // Nothing mounted here reaches the rest of the machine.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("make mounts private: ") + std::strerror(errno);
    }
    std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
      return std::string("mount tmpfs: ") + std::strerror(errno);
    }
    mounted_ = true;
    return std::nullopt;
  }
  ~SmallFilesystem() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }

  const std::string& path() const { return dir_.path(); }
  std::string file(const std::string& rel) const { return dir_.file(rel); }

  // Takes every free byte; true when the filesystem then refuses a write.
  bool Fill() {
    int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    static const std::string chunk(64 * 1024, 'f');
    bool full = false;
    for (size_t size = chunk.size(); size > 0; size /= 2) {
      for (;;) {
        ssize_t n = ::write(fd, chunk.data(), size);
        if (n < 0 && errno == ENOSPC) {
          full = true;
          break;
        }
        if (n <= 0) break;
      }
    }
    ::close(fd);
    return full;
  }
  void Free() { ::unlink(filler().c_str()); }

 private:
  std::string filler() const { return dir_.file(".filler"); }

  TempDir dir_{"korv-smallfs"};
  bool mounted_ = false;
};

}  // namespace common::testing
