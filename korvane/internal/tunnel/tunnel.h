#pragma once
// A port forward that carries a remote node's daemon to a local port: what the node layer
// needs of one, and the settings it opens one with.
#include <string>

#include "common/error.h"

namespace korvane::tunnel {

// The settings of one forward.
struct Config {
  std::string SSHHost{};
  int SSHPort = 0;  // 0 or 22: the default
  std::string RemoteHost{};  // the daemon's address as the node sees it
  int RemotePort = 0;
  std::string SSHKeyPath{};  // empty: none given
  std::string SSHUser{};     // empty: none given
  std::string SSHAlias{};    // when set, it replaces host, port, key and user
};

// One running forward, owned by the node record that holds it and closed by whoever takes it
// off the node.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual int LocalPort() const = 0;
  virtual common::Error Close() = 0;
};

// The private key to use: `path` when given, else the first of ~/.ssh/id_ed25519, id_rsa and
// id_ecdsa that exists, else the id_ed25519 path anyway.
std::string resolveSSHKeyPath(const std::string& path);

}  // namespace korvane::tunnel
