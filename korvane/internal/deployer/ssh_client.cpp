#include "korvane/internal/deployer/ssh_client.h"

#include <libssh/libssh.h>

#include <fmt/format.h>

#include "common/fsutil.h"

namespace korvane::deployer {

using common::Error;

namespace {

std::string sessionError(ssh_session s) {
  const char* e = ssh_get_error(s);
  return e && *e ? e : "unknown ssh error";
}

struct KeyHolder {
  ssh_key key = nullptr;
  ~KeyHolder() {
    if (key) ssh_key_free(key);
  }
};

Error importKey(const std::string& pem, KeyHolder& k) {
  // No passphrase: a protected key fails here as it must.
  if (ssh_pki_import_privkey_base64(pem.c_str(), nullptr, nullptr, nullptr, &k.key) != SSH_OK || !k.key) {
    return Error::New("ssh: no key found or key is protected by a passphrase");
  }
  return {};
}

}  // namespace

Error SSHClient::ParseKey(const std::string& privateKey) {
  KeyHolder k;
  return importKey(privateKey, k);
}

SSHClient::~SSHClient() { Close(); }

void SSHClient::Close() {
  if (!s_) return;
  ssh_disconnect(s_);
  ssh_free(s_);
  s_ = nullptr;
}

common::Result<std::unique_ptr<SSHClient>> SSHClient::Dial(const DialConfig& cfg) {
  KeyHolder key;
  if (Error e = importKey(cfg.privateKey, key)) return e;
  ssh_session s = ssh_new();
  if (!s) return Error::New("ssh: cannot allocate a session");
  std::unique_ptr<SSHClient> c(new SSHClient(s));
  int port = cfg.port;
  long timeout = static_cast<long>(cfg.timeout.count());
  int no = 0;
  // The user's ssh configuration is not consulted; only what is set here counts.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_HOST, cfg.host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, cfg.user.c_str());
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, cfg.knownHostsPath.c_str());
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  // Each step is a few small packets each way (open, exec, end of input, close): with Nagle's
  // rule they wait on the peer's delayed acknowledgement, tens of milliseconds every time.
  int one = 1;
  ssh_options_set(s, SSH_OPTIONS_NODELAY, &one);
  if (ssh_connect(s) != SSH_OK) return common::Errorf("dial tcp {}:{}: {}", cfg.host, cfg.port, sessionError(s));
  switch (ssh_session_is_known_server(s)) {
    case SSH_KNOWN_HOSTS_OK:
      break;
    case SSH_KNOWN_HOSTS_NOT_FOUND:
    case SSH_KNOWN_HOSTS_UNKNOWN: {
      common::fs::MkdirAll(common::fs::Dir(cfg.knownHostsPath), 0700);
      if (ssh_session_update_known_hosts(s) != SSH_OK) {
        return common::Errorf("knownhosts: record {}: {}", cfg.host, sessionError(s));
      }
      break;
    }
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      return common::Errorf("knownhosts: key mismatch for {}: the host key differs from the one recorded in {}",
                            cfg.host, cfg.knownHostsPath);
    case SSH_KNOWN_HOSTS_ERROR:
    default:
      return common::Errorf("knownhosts: {}", sessionError(s));
  }
  if (ssh_userauth_publickey(s, nullptr, key.key) != SSH_AUTH_SUCCESS) {
    return common::Errorf("ssh: handshake failed: unable to authenticate as {}: {}", cfg.user, sessionError(s));
  }
  return c;
}

CommandResult SSHClient::Run(const std::string& command, const std::string& input, size_t maxOut) {
  CommandResult res;
  ssh_channel ch = s_ ? ssh_channel_new(s_) : nullptr;
  if (!ch) {
    res.err = common::Errorf("new session: {}", s_ ? sessionError(s_) : "connection closed");
    return res;
  }
  struct ChannelHolder {
    ssh_channel ch;
    ~ChannelHolder() {
      ssh_channel_close(ch);
      ssh_channel_free(ch);
    }
  } holder{ch};
  if (ssh_channel_open_session(ch) != SSH_OK) {
    res.err = common::Errorf("new session: {}", sessionError(s_));
    return res;
  }
  if (ssh_channel_request_exec(ch, command.c_str()) != SSH_OK) {
    res.err = common::Errorf("start: {}", sessionError(s_));
    return res;
  }
  // Write errors are not checked apart: a broken connection shows when waiting.
  size_t off = 0;
  while (off < input.size()) {
    int n = ssh_channel_write(ch, input.data() + off, static_cast<uint32_t>(std::min<size_t>(input.size() - off, 1 << 16)));
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ssh_channel_send_eof(ch);
  auto deadline = std::chrono::steady_clock::now() + kSessionTimeout;
  char buf[65536];
  while (true) {
    int n = ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 1000);
    if (n == SSH_ERROR) {
      res.err = common::Errorf("wait: {}", sessionError(s_));
      return res;
    }
    if (n > 0 && res.out.size() < maxOut) res.out.append(buf, std::min<size_t>(static_cast<size_t>(n), maxOut - res.out.size()));
    // Standard error is drained so that the remote side never waits on it.
    while (ssh_channel_read_nonblocking(ch, buf, sizeof buf, 1) > 0) {
    }
    if (n == 0 && ssh_channel_is_eof(ch)) break;
    if (std::chrono::steady_clock::now() > deadline) {
      res.err = common::Errorf("wait: no end after {} minutes", std::chrono::duration_cast<std::chrono::minutes>(kSessionTimeout).count());
      return res;
    }
  }
  int status = ssh_channel_get_exit_status(ch);
  if (status < 0) {
    res.err = Error::New("wait: remote command exited without exit status or exit signal");
  } else if (status != 0) {
    res.err = common::Errorf("Process exited with status {}", status);
  }
  return res;
}

}  // namespace korvane::deployer
