/*
 * Lifts the soft descriptor limit to the hard one, which needs no privilege, and counts the
 * entries of /proc/self/fd to tell how many remain.
 */
#include "common/fdlimit.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>

#include "common/fsutil.h"

namespace common {

Error RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Errorf("getrlimit: {}", fs::ErrnoMessage(errno));
  if (lim.rlim_cur == lim.rlim_max) return {};
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return Errorf("setrlimit: {}", fs::ErrnoMessage(errno));
  return {};
}

std::optional<size_t> FreeDescriptors() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return std::nullopt;
  size_t open = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++open;
  }
  ::closedir(d);
  if (open > 0) --open;  // the listing's own
  // The limit may have been lowered beneath what is already open: 10 open under a limit of 8 gives
  // 0, not a wrapped size_t.
  return open >= lim.rlim_cur ? 0 : static_cast<size_t>(lim.rlim_cur) - open;
}

}  // namespace common
