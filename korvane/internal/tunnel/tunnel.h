#pragma once
// A port forward that carries a remote node's daemon to a local port: what the node layer
// needs of one, and the settings it opens one with.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
  // No error while LocalPort still leads to the node's daemon. Once the forward is gone (its
  // ssh ended, or another program holds the port) anyone may listen there: nothing that
  // carries the daemon token may be sent to it then.
  virtual common::Error Check() = 0;
};

// How long the forward waits for its local port: tries × interval.
constexpr int kWaitPortSeconds = 10;
constexpr int kWaitPortTriesPerSecond = 10;
constexpr auto kWaitPortInterval = std::chrono::milliseconds(100);

// What New runs; tests shorten the wait.
struct Options {
  std::string sshProgram = "ssh";
  std::chrono::milliseconds waitInterval = kWaitPortInterval;
};

// A forward made by the system's ssh client: `ssh -N -L <local port>:<remote host>:<port> ...`.
class SSHTunnel : public Tunnel {
 public:
  SSHTunnel(pid_t pid, int localPort) : pid_(pid), localPort_(localPort) {}
  ~SSHTunnel() override;
  int LocalPort() const override { return localPort_; }
  // Kills the ssh child and reaps it; the result of sending the signal.
  common::Error Close() override;
  // The ssh child still runs (one that ended is reaped now) and its own socket listens on the
  // local port.
  common::Error Check() override;
  pid_t Pid() const;

 private:
  mutable std::mutex mu_;
  pid_t pid_;
  const int localPort_;
};

// Starts ssh for the forward and waits until its local port is open, or ssh has ended. Errors:
// "local listen: %w", "ssh start: %w", "tunnel not ready: %w", the last line ssh wrote after.
common::Result<std::shared_ptr<Tunnel>> New(const Config& cfg);
common::Result<std::shared_ptr<Tunnel>> NewWithOptions(const Config& cfg, const Options& opts);

// The ssh arguments after the program name for a forward from `localPort`.
std::vector<std::string> sshForwardArgs(const Config& cfg, int localPort);

// Polls 127.0.0.1:<port> tries-per-second × `seconds` times until it opens as the listening
// socket of process `owner` (any process when owner is 0): "port %d not open after %ds". When
// `owner` is a child of ours that has ended, it stops at once with how it ended ("exit status 255").
common::Error waitPort(int port, int seconds, pid_t owner = 0,
                       std::chrono::milliseconds interval = kWaitPortInterval);

// The private key to use: `path` when given, else the first of ~/.ssh/id_ed25519, id_rsa and
// id_ecdsa that exists, else the id_ed25519 path anyway.
std::string resolveSSHKeyPath(const std::string& path);

}  // namespace korvane::tunnel
