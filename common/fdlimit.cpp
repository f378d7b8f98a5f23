#include "common/fdlimit.h"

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

}  // namespace common
