#pragma once
// The gateway's own SSH client (libssh): one logged-in connection on which each command and
// each upload runs in a session of its own (installing korvid), or through which a TCP
// connection is opened on the server's side (finding daemons).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

struct ssh_session_struct;
struct ssh_channel_struct;

namespace korvane::deployer {

constexpr auto kDialTimeout = std::chrono::seconds(30);
// One command or upload may take this long before the step fails.
constexpr auto kSessionTimeout = std::chrono::minutes(10);
constexpr int kDefaultSSHPort = 22;  // ssh's own when none is named
constexpr size_t kMaxCommandOutputBytes = size_t{16} << 20;  // of a command's standard output, kept

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kGlobalKnownHosts = "/etc/ssh/ssh_known_hosts";

struct DialConfig {
  std::string host;
  int port = kDefaultSSHPort;
  std::string user;
  std::string privateKey;      // the key file's text; a passphrase cannot be given; empty: none
  // The SSH agent whose keys are offered after privateKey; empty: no agent.
  std::string agentSocket;
  std::string knownHostsPath;  // OpenSSH known_hosts: new hosts recorded, changed keys refused
  // The handshake, and each login step, may take this long.
  std::chrono::milliseconds timeout = kDialTimeout;
  // A connected socket to speak SSH over instead of a TCP connection to host:port, which then
  // only name the server for known_hosts. Dial takes it over, also when it fails.
  int fd = -1;
  // No step waits past it.
  std::optional<Clock::time_point> deadline;
  // The system's known_hosts, read for the keys it revokes, as ssh reads it.
  std::string globalKnownHostsPath = std::string(kGlobalKnownHosts);
};

// A TCP connection opened from the server's side (direct-tcpip), read and written here.
class ForwardedConn {
 public:
  ~ForwardedConn();
  ForwardedConn(const ForwardedConn&) = delete;
  ForwardedConn& operator=(const ForwardedConn&) = delete;

  // Each waits at most until `deadline`; "i/o timeout" past it.
  common::Error Write(std::string_view data, Clock::time_point deadline);
  // One read of at most `max` bytes: some bytes, or "EOF" when the far end closed first.
  common::Result<std::string> ReadSome(size_t max, Clock::time_point deadline);
  void Close();

 private:
  friend class SSHClient;
  ForwardedConn(ssh_session_struct* s, ssh_channel_struct* ch) : s_(s), ch_(ch) {}
  ssh_session_struct* s_;
  ssh_channel_struct* ch_;
};

// What one remote command gave.
struct CommandResult {
  std::string out;
  common::Error err;  // "Process exited with status N" and the like
};

class SSHClient {
 public:
  ~SSHClient();
  SSHClient(const SSHClient&) = delete;
  SSHClient& operator=(const SSHClient&) = delete;

  // Checks that `privateKey` parses: "parse ssh key: ..." is the caller's wrap.
  static common::Error ParseKey(const std::string& privateKey);
  // Connects, checks the host key and logs in with the key, then the agent's keys (no
  // password, no ssh config).
  static common::Result<std::unique_ptr<SSHClient>> Dial(const DialConfig& cfg);

  // The server connects to host:port for us, within `limit` (and the dial's deadline); an
  // error that Is(ErrOpenTimeout) when that runs out. The connection must be closed before
  // this client.
  common::Result<std::unique_ptr<ForwardedConn>> OpenDirectTCPIP(const std::string& host, int port,
                                                                 std::chrono::milliseconds limit);

  // Runs `command` in a new session; `input` goes to its standard input, then end of file.
  // Collects standard output (at most `maxOut` bytes are kept). "new session: %w" when the
  // session cannot be opened.
  CommandResult Run(const std::string& command, const std::string& input = "", size_t maxOut = kMaxCommandOutputBytes);
  void Close();

 private:
  explicit SSHClient(ssh_session_struct* s) : s_(s) {}
  ssh_session_struct* s_;
  std::optional<Clock::time_point> deadline_;
  // The copy of DialConfig::fd that libssh was given, and the socket it names.
  int transportFd_ = -1;
  unsigned long transportDev_ = 0, transportIno_ = 0;
};

// A direct-tcpip open that got no answer in time.
extern const common::Error ErrOpenTimeout;

}  // namespace korvane::deployer
