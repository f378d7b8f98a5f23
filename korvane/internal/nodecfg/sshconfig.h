#pragma once
// The few keywords of the user's ~/.ssh/config that host discovery needs: one record per named
// host block that gives a host name. Not the SSH client's full configuration language.
#include <string>
#include <vector>

#include "common/error.h"

namespace korvane::nodecfg {

constexpr size_t kSSHConfigMaxLine = 64 * 1024;  // bytes
constexpr int kDefaultSSHPort = 22;  // ssh's own when none is named

struct SSHHost {
  std::string Name{};  // the block's first pattern: the alias the user reaches the host by
  std::string HostName{};
  std::string User{};
  int Port = kDefaultSSHPort;
  std::string IdentityFile{};  // a leading "~" replaced by the home directory
  std::string ProxyCommand{};
  // Why the block cannot be used (a port ssh would refuse), or empty. Such a host is never dialled.
  std::string Error{};
};

// ~/.ssh/config in file order; a missing file gives none. Errors: "get home dir: %w",
// "open ssh config: %w", "scan ssh config: %w"; with an error no hosts are returned.
common::Result<std::vector<SSHHost>> ParseSSHConfig();
// The same for a given home directory and file.
common::Result<std::vector<SSHHost>> parseSSHConfigFile(const std::string& home, const std::string& path);

}  // namespace korvane::nodecfg
