#pragma once
// The gateway's own SSH client (libssh) for installing korvid: one logged-in connection on
// which each command and each upload runs in a session of its own.
#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"

struct ssh_session_struct;

namespace korvane::deployer {

constexpr auto kDialTimeout = std::chrono::seconds(30);
// One command or upload may take this long before the step fails.
constexpr auto kSessionTimeout = std::chrono::minutes(10);

struct DialConfig {
  std::string host;
  int port = 22;
  std::string user;
  std::string privateKey;      // the key file's text; a passphrase cannot be given
  std::string knownHostsPath;  // OpenSSH known_hosts: new hosts recorded, changed keys refused
  std::chrono::seconds timeout = kDialTimeout;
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
  // Connects, checks the host key and logs in with the one key (no agent, no password, no
  // ssh config).
  static common::Result<std::unique_ptr<SSHClient>> Dial(const DialConfig& cfg);

  // Runs `command` in a new session; `input` goes to its standard input, then end of file.
  // Collects standard output (at most `maxOut` bytes are kept). "new session: %w" when the
  // session cannot be opened.
  CommandResult Run(const std::string& command, const std::string& input = "", size_t maxOut = 16 << 20);
  void Close();

 private:
  explicit SSHClient(ssh_session_struct* s) : s_(s) {}
  ssh_session_struct* s_;
};

}  // namespace korvane::deployer
