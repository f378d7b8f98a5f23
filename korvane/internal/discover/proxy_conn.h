#pragma once
// A proxy command (ssh's ProxyCommand) as the byte stream of an SSH connection: the command's
// standard input and output are one end of a socket pair, the other end is ours.
#include <sys/types.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "common/fsutil.h"
#include "korvane/internal/discover/discover.h"

namespace korvane::discover {

class proxyConn {
 public:
  // Starts argv through `spawn`. Errors: "proxy stdin: %v", "proxy stderr: %v",
  // "start proxy: %v".
  static common::Result<proxyConn> Start(const std::vector<std::string>& argv, const ProxySpawner& spawn);
  proxyConn() = default;
  proxyConn(proxyConn&& o) noexcept;
  proxyConn& operator=(proxyConn&& o) noexcept;
  ~proxyConn() { Close(); }

  // Our end of the command's standard input and output.
  int Fd() const { return sock_.get(); }
  // Closes our end, kills the command and reaps it; its error output is read to the end and
  // dropped in the background. Always succeeds.
  void Close();

 private:
  common::fs::UniqueFd sock_;
  pid_t pid_ = -1;
};

}  // namespace korvane::discover
