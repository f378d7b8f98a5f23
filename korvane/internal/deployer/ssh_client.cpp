#include "korvane/internal/deployer/ssh_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <libssh/libssh.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/fsutil.h"
#include "common/sigpipe.h"
#include "common/thread.h"
#include "korvane/internal/deployer/known_hosts.h"

namespace korvane::deployer {

using common::Error;
using std::chrono::milliseconds;

const Error ErrOpenTimeout = Error::Sentinel("open timeout");

namespace {

// A step's own limit, cut to what is left before the deadline (zero: nothing left).
milliseconds stepBound(milliseconds limit, const std::optional<Clock::time_point>& deadline) {
  if (deadline) limit = std::min(limit, std::chrono::duration_cast<milliseconds>(*deadline - Clock::now()));
  return std::max(limit, milliseconds(0));
}

// libssh's wait for a blocking step (a zero would mean its default, so at least 1 ms).
void setWait(ssh_session s, milliseconds bound) {
  long ms = std::max<long>(static_cast<long>(bound.count()), 1);
  long sec = ms / 1000, usec = ms % 1000 * 1000;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &sec);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec);
}

int pollMillis(Clock::time_point end) {
  auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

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

// A connection to the SSH agent's socket that never waits: an agent whose backlog is full is
// as good as none.
common::Result<common::fs::UniqueFd> dialAgent(const std::string& path) {
  sockaddr_un a{};
  if (path.size() >= sizeof a.sun_path) return Error::New("socket path too long");
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  common::fs::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return Error::New(common::fs::ErrnoMessage(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    return Error::New(common::fs::ErrnoMessage(errno));
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// libssh skips known_hosts' marker lines: a key listed "@revoked" is refused here, before
// libssh would take the host as one not listed yet and record the key as trusted.
Error refuseRevokedKey(ssh_session s, const DialConfig& cfg) {
  KeyHolder server;
  const std::string name = KnownHostsName(cfg.host, cfg.port);
  for (const std::string* path : {&cfg.knownHostsPath, &cfg.globalKnownHostsPath}) {
    if (path->empty()) continue;
    auto text = common::fs::ReadFile(*path);
    if (!text.ok()) continue;  // nothing listed; an unreadable file is libssh's to report
    if (!server.key && (ssh_get_server_publickey(s, &server.key) != SSH_OK || !server.key)) {
      return common::Errorf("knownhosts: {}", sessionError(s));
    }
    bool revoked = KnownHostsRevokes(*text, name, [&](std::string_view type, std::string_view base64) {
      auto t = ssh_key_type_from_name(std::string(type).c_str());
      KeyHolder listed;
      if (t == SSH_KEYTYPE_UNKNOWN || ssh_pki_import_pubkey_base64(std::string(base64).c_str(), t, &listed.key) != SSH_OK) {
        return false;
      }
      return ssh_key_cmp(listed.key, server.key, SSH_KEY_CMP_PUBLIC) == 0;
    });
    if (revoked) return common::Errorf("knownhosts: the host key of {} is marked revoked in {}", name, *path);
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
  // libssh closes a descriptor it was given on some paths (a failed connection) and not on
  // others (a disconnect): closed here when it still names that socket.
  struct stat st{};
  if (transportFd_ >= 0 && ::fstat(transportFd_, &st) == 0 && st.st_dev == transportDev_ &&
      st.st_ino == transportIno_) {
    ::close(transportFd_);
  }
  transportFd_ = -1;
}

common::Result<std::unique_ptr<SSHClient>> SSHClient::Dial(const DialConfig& cfg) {
  KeyHolder key;
  if (!cfg.privateKey.empty()) {
    if (Error e = importKey(cfg.privateKey, key)) return e;
  }
  ssh_session s = ssh_new();
  if (!s) return Error::New("ssh: cannot allocate a session");
  std::unique_ptr<SSHClient> c(new SSHClient(s));
  c->deadline_ = cfg.deadline;
  int port = cfg.port;
  int no = 0;
  // The user's ssh configuration is not consulted; only what is set here counts.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_HOST, cfg.host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  // None given: libssh takes the local account's name, as ssh does.
  if (!cfg.user.empty()) ssh_options_set(s, SSH_OPTIONS_USER, cfg.user.c_str());
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, cfg.knownHostsPath.c_str());
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  // Each step is a few small packets each way (open, exec, end of input, close): with Nagle's
  // rule they wait on the peer's delayed acknowledgement, tens of milliseconds every time.
  int one = 1;
  ssh_options_set(s, SSH_OPTIONS_NODELAY, &one);
  // libssh waits for the agent's answers without a limit: the agent is dialled here instead, so
  // that the socket can be shut down when the login step's bound has passed.
  common::fs::UniqueFd agent;
  std::string agentErr;
  if (!cfg.agentSocket.empty()) {
    auto a = dialAgent(cfg.agentSocket);
    socket_t copy = a.ok() ? ::fcntl(a->get(), F_DUPFD_CLOEXEC, 0) : -1;  // libssh's, closed by it
    if (copy >= 0 && ssh_set_agent_socket(s, copy) == SSH_OK) {
      agent = std::move(*a);
    } else {
      if (copy >= 0) ::close(copy);
      agentErr = "ssh agent: " + (a.ok() ? sessionError(s) : a.error().Message());
    }
  }
  if (cfg.fd >= 0) {
    // libssh works on a copy (see Close); the caller's own stays open and can be shut down
    // from another thread to end a waiting step at once.
    socket_t copy = ::fcntl(cfg.fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return common::Errorf("ssh handshake: dup: {}", common::fs::ErrnoMessage(errno));
    struct stat st{};
    if (::fstat(copy, &st) != 0 || ssh_options_set(s, SSH_OPTIONS_FD, &copy) != SSH_OK) {
      ::close(copy);
      return common::Errorf("ssh handshake: {}", sessionError(s));
    }
    c->transportFd_ = copy;
    c->transportDev_ = st.st_dev;
    c->transportIno_ = st.st_ino;
  }
  milliseconds bound = stepBound(cfg.timeout, cfg.deadline);
  if (bound.count() == 0) return Error::New("ssh handshake: timeout");
  setWait(s, bound);
  auto end = Clock::now() + bound;
  if (ssh_connect(s) != SSH_OK) {
    if (cfg.fd < 0) return common::Errorf("dial tcp {}:{}: {}", cfg.host, cfg.port, sessionError(s));
    std::string why = sessionError(s);
    // libssh's own words for it: "Timeout connecting to <host>".
    if (Clock::now() >= end || why.rfind("Timeout", 0) == 0) return Error::New("ssh handshake: timeout");
    return common::Errorf("ssh handshake: {}", why);
  }
  if (Error e = refuseRevokedKey(s, cfg)) return e;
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
  bool in = false;
  if (key.key) {
    setWait(s, std::max(stepBound(cfg.timeout, cfg.deadline), milliseconds(1)));
    in = ssh_userauth_publickey(s, nullptr, key.key) == SSH_AUTH_SUCCESS;
  }
  if (!in && agent.get() >= 0) {
    const milliseconds bound = std::max(stepBound(cfg.timeout, cfg.deadline), milliseconds(1));
    setWait(s, bound);
    bool late = false;
    {
      common::Watchdog guard({}, bound, [&, fd = agent.get()](bool) {
        late = true;
        ::shutdown(fd, SHUT_RDWR);
      });
      common::SigpipeGuard sigpipe;  // libssh writes to the agent without MSG_NOSIGNAL
      in = ssh_userauth_agent(s, nullptr) == SSH_AUTH_SUCCESS;
      sigpipe.consume();
    }
    if (!in && late) agentErr = fmt::format("ssh agent: no answer within {} ms", bound.count());
  }
  if (!in) {
    char* user = nullptr;
    ssh_options_get(s, SSH_OPTIONS_USER, &user);
    std::string name = user ? user : cfg.user;
    ssh_string_free_char(user);
    std::string why = !agentErr.empty()                      ? agentErr
                      : key.key || !cfg.agentSocket.empty() ? sessionError(s)
                                                             : "no key to offer";
    return common::Errorf("ssh: handshake failed: unable to authenticate as {}: {}", name, why);
  }
  return c;
}

common::Result<std::unique_ptr<ForwardedConn>> SSHClient::OpenDirectTCPIP(const std::string& host, int port,
                                                                           milliseconds limit) {
  if (!s_) return Error::New("connection closed");
  auto end = Clock::now() + stepBound(limit, deadline_);
  ssh_channel ch = ssh_channel_new(s_);
  if (!ch) return common::Errorf("new channel: {}", sessionError(s_));
  // Opened without blocking so that the wait is ours to bound: libssh's blocking open has no
  // time limit of its own.
  ssh_set_blocking(s_, 0);
  int rc;
  for (;;) {
    rc = ssh_channel_open_forward(ch, host.c_str(), port, "127.0.0.1", 0);
    if (rc != SSH_AGAIN) break;
    int wait = pollMillis(end);
    if (wait == 0) break;
    pollfd p{ssh_get_fd(s_), POLLIN, 0};
    ::poll(&p, 1, wait);
  }
  ssh_set_blocking(s_, 1);
  if (rc == SSH_OK) return std::unique_ptr<ForwardedConn>(new ForwardedConn(s_, ch));
  std::string why = sessionError(s_);
  ssh_channel_free(ch);
  if (rc == SSH_AGAIN) return ErrOpenTimeout;
  return Error::New(why);
}

ForwardedConn::~ForwardedConn() { Close(); }

void ForwardedConn::Close() {
  if (!ch_) return;
  ssh_channel_close(ch_);
  ssh_channel_free(ch_);
  ch_ = nullptr;
}

Error ForwardedConn::Write(std::string_view data, Clock::time_point deadline) {
  if (!ch_) return Error::New("use of closed network connection");
  int wait = pollMillis(deadline);
  if (wait == 0) return Error::New("i/o timeout");
  setWait(s_, milliseconds(wait));
  while (!data.empty()) {
    int n = ssh_channel_write(ch_, data.data(), static_cast<uint32_t>(data.size()));
    if (n < 0) return Error::New(sessionError(s_));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

common::Result<std::string> ForwardedConn::ReadSome(size_t max, Clock::time_point deadline) {
  if (!ch_) return Error::New("use of closed network connection");
  std::string buf(max, '\0');
  for (;;) {
    int wait = pollMillis(deadline);
    if (wait == 0) return Error::New("i/o timeout");
    int n = ssh_channel_read_timeout(ch_, buf.data(), static_cast<uint32_t>(max), 0, wait);
    if (n == SSH_ERROR) return Error::New(sessionError(s_));
    if (n > 0) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (ssh_channel_is_eof(ch_) || ssh_channel_is_closed(ch_)) return Error::New("EOF");
  }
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
