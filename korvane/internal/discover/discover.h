#pragma once
// Finding machines that already run korvid among the hosts of the user's ~/.ssh/config: log in
// to each over SSH, ask the host's own loopback for the daemon's WebSocket path through that
// connection, and report the hosts that answered like an HTTP server. Nothing is registered
// and no port forward stays open.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "korvane/internal/nodecfg/sshconfig.h"
#include "korvane/internal/ws/server.h"

namespace korvane::discover {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kProbeTimeout = 3s;  // each TCP connect, handshake and login step; the probe's I/O
constexpr int kKorvidPort = 7373;
constexpr size_t kMaxHosts = 20;     // probed per discovery
constexpr int kMaxParallel = 5;      // SSH logins at a time
constexpr auto kDiscoverTimeout = 8s;
constexpr auto kForwardDialTimeout = 2s;
constexpr size_t kMaxResponseBytes = 1024;
// No token and no upgrade headers: any HTTP answer will do, a daemon's 401 included.
constexpr std::string_view kProbeRequest = "GET /ws HTTP/1.1\r\nHost: localhost\r\n\r\n";

struct Result {
  nodecfg::SSHHost Host;
  bool Found = false;
  std::string NodeID;  // set only when found
  std::string Error;   // empty when the probe went through
};

// Starts a proxy command: argv with `stdio` as its standard input and output and `stderrFd` as
// its standard error. Returns its pid.
using ProxySpawner =
    std::function<common::Result<pid_t>(const std::vector<std::string>& argv, int stdio, int stderrFd)>;
// On PATH, with our environment, nothing else inherited.
ProxySpawner DefaultProxySpawner();

class Prober : public ws::HostProber {
 public:
  explicit Prober(std::chrono::milliseconds timeout = kProbeTimeout, int korvidPort = kKorvidPort);

  // One result per host of the first kMaxHosts, in their order, within `overall`: a host not
  // finished by then is not found, and its probe is left to end on its own.
  std::vector<Result> Discover(const std::vector<nodecfg::SSHHost>& hosts);
  // One host, start to end.
  Result probe(const nodecfg::SSHHost& host) const { return probe(host, Clock::now() + overall, {}); }

  std::vector<ws::ProbeResult> Probe(const std::vector<nodecfg::SSHHost>& hosts) override;

  std::chrono::milliseconds timeout;
  int korvidPort;
  std::chrono::milliseconds overall = kDiscoverTimeout;
  // The SSH agent (SSH_AUTH_SOCK when the prober was made); empty: none.
  std::string agentSocket;
  ProxySpawner spawner = DefaultProxySpawner();

 private:
  // No step waits past `deadline`; a stop ends the probe's connections at once.
  Result probe(const nodecfg::SSHHost& host, Clock::time_point deadline, std::stop_token stop) const;
};

// The proxy command's words: %h, %p and %r replaced in that order, split at white space, no
// shell syntax. "empty proxy command" when no word is left.
common::Result<std::vector<std::string>> proxyCommandArgv(const nodecfg::SSHHost& host);

// An unencrypted private key file in any format OpenSSH writes: its text.
common::Result<std::string> loadPrivateKey(const std::string& path);

// Letters, digits and "-" kept (ASCII), every other code point "-", lower-cased.
std::string sanitizeNodeID(std::string_view text);

}  // namespace korvane::discover
