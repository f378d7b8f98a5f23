#include "korvane/internal/tunnel/tunnel.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "common/exec.h"
#include "common/fsutil.h"
#include "common/net/socket_table.h"

namespace korvane::tunnel {

namespace fs = common::fs;
using common::Error;

std::string resolveSSHKeyPath(const std::string& path) {
  if (!path.empty()) return path;
  std::string dir = fs::Join(fs::HomeDir(), ".ssh");
  for (const char* name : {"id_ed25519", "id_rsa", "id_ecdsa"}) {
    std::string candidate = fs::Join(dir, name);
    if (fs::Exists(candidate)) return candidate;
  }
  return fs::Join(dir, "id_ed25519");
}

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(1);

common::Result<int> freeLocalPort() {
  fs::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return common::Errorf("listen tcp 127.0.0.1:0: socket: {}", fs::ErrnoMessage(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 1) != 0) {
    return common::Errorf("listen tcp 127.0.0.1:0: bind: {}", fs::ErrnoMessage(errno));
  }
  socklen_t len = sizeof a;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return common::Errorf("listen tcp 127.0.0.1:0: {}", fs::ErrnoMessage(errno));
  }
  return static_cast<int>(ntohs(a.sin_port));
}

// A connect that gives up after `limit`: a listener that never accepts must not stall us.
bool canConnect(int port, std::chrono::milliseconds limit) {
  fs::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  if (::poll(&p, 1, static_cast<int>(std::max<long>(1, limit.count()))) != 1) return false;
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

bool ownsSocket(pid_t pid, unsigned long inode) {
  std::string dir = fmt::format("/proc/{}/fd", pid);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  std::string want = fmt::format("socket:[{}]", inode);
  bool found = false;
  while (auto* e = ::readdir(d)) {
    char target[64];
    std::string p = dir + "/" + e->d_name;
    ssize_t n = ::readlink(p.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    if (std::string_view(target, static_cast<size_t>(n)) == want) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// Someone else may have taken the port after we let it go: only the child's own socket is the
// forward, else the daemon token would go to a stranger.
bool listensOn(pid_t owner, int port) {
  unsigned long inode = common::net::LoopbackListenerInode(common::net::ReadSocketTable(), port);
  return inode != 0 && ownsSocket(owner, inode);
}

// How a child of ours ended, as Go prints it ("exit status 255"), without reaping it; nothing
// while it runs or when it is no child of ours.
std::optional<std::string> endedChild(pid_t pid) {
  siginfo_t si{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0 || si.si_pid != pid) {
    return std::nullopt;
  }
  if (si.si_code == CLD_EXITED) return fmt::format("exit status {}", si.si_status);
  return fmt::format("signal: {}", ::strsignal(si.si_status));
}

// The last line that ssh wrote to `fd` (from its start), without control characters and cut to
// a length a status line can carry; "" when it wrote none.
std::string lastLine(int fd) {
  constexpr size_t kMaxLine = 300;
  std::string text;
  char buf[4096];
  off_t at = 0;
  for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, at)) > 0; at += n) {
    text.append(buf, static_cast<size_t>(n));
    // Only the end matters; what lies before the last few lines is dropped as it comes.
    if (text.size() > 4 * kMaxLine) text.erase(0, text.size() - 2 * kMaxLine);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  size_t nl = text.find_last_of("\r\n");
  std::string line = nl == std::string::npos ? text : text.substr(nl + 1);
  std::erase_if(line, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  if (line.size() > kMaxLine) line.resize(kMaxLine);
  return line;
}

}  // namespace

Error waitPort(int port, int seconds, pid_t owner, std::chrono::milliseconds interval) {
  int tries = seconds * kWaitPortTriesPerSecond;
  for (int i = 0; i < tries; ++i) {
    // An ended forward never opens its port: no use waiting out the rest.
    if (owner > 0) {
      if (auto ended = endedChild(owner)) return Error::New(*ended);
    }
    bool ours = owner == 0 || listensOn(owner, port);
    if (ours && canConnect(port, kConnectLimit)) return {};
    std::this_thread::sleep_for(interval);
  }
  return common::Errorf("port {} not open after {}s", port, seconds);
}

std::vector<std::string> sshForwardArgs(const Config& cfg, int localPort) {
  std::vector<std::string> args = {
      "-N",
      "-L",
      fmt::format("127.0.0.1:{}:{}:{}", localPort, cfg.RemoteHost, cfg.RemotePort),
      "-o",
      "StrictHostKeyChecking=accept-new",
      "-o",
      "ExitOnForwardFailure=yes",
      "-o",
      "ServerAliveInterval=30",
      // Never ask anything, never share or leave behind a master connection.
      "-o",
      "BatchMode=yes",
      "-o",
      "ControlMaster=no",
      "-o",
      "ControlPath=none",
  };
  if (!cfg.SSHAlias.empty()) {
    args.insert(args.end(), {"--", cfg.SSHAlias});
    return args;
  }
  if (!cfg.SSHKeyPath.empty()) args.insert(args.end(), {"-i", cfg.SSHKeyPath});
  if (cfg.SSHPort != 0 && cfg.SSHPort != 22) args.insert(args.end(), {"-p", std::to_string(cfg.SSHPort)});
  args.push_back("--");
  args.push_back(cfg.SSHUser.empty() ? cfg.SSHHost : cfg.SSHUser + "@" + cfg.SSHHost);
  return args;
}

SSHTunnel::~SSHTunnel() { Close(); }

pid_t SSHTunnel::Pid() const {
  std::lock_guard lock(mu_);
  return pid_;
}

Error SSHTunnel::Check() {
  std::lock_guard lock(mu_);
  if (pid_ <= 0) return Error::New("port forward closed");
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == pid_) {
    // Reaped: its pid may be anyone's from now on, so Close must not signal it.
    pid_ = -1;
    return Error::New("ssh of the port forward ended");
  }
  if (!listensOn(pid_, localPort_)) return common::Errorf("port {} is not the port forward's", localPort_);
  return {};
}

Error SSHTunnel::Close() {
  pid_t pid;
  {
    std::lock_guard lock(mu_);
    pid = pid_;
    pid_ = -1;
  }
  if (pid <= 0) return {};
  Error err;
  if (::kill(pid, SIGKILL) != 0) err = common::Errorf("os: process signal: {}", fs::ErrnoMessage(errno));
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return err;
}

common::Result<std::shared_ptr<Tunnel>> NewWithOptions(const Config& cfg, const Options& opts) {
  auto port = freeLocalPort();
  if (!port.ok()) return common::Wrapf(port.error(), "local listen");
  std::string path = common::exec::LookPath(opts.sshProgram);
  if (path.empty()) {
    return common::Errorf("ssh start: exec: \"{}\": executable file not found in $PATH", opts.sshProgram);
  }
  std::vector<std::string> argv = {opts.sshProgram};
  for (auto& a : sshForwardArgs(cfg, *port)) argv.push_back(std::move(a));
  fs::UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull.get() < 0) return common::Errorf("ssh start: open /dev/null: {}", fs::ErrnoMessage(errno));
  // What ssh says goes to a file of memory, read for its last line when the forward fails:
  // that is why it failed ("Could not resolve hostname ...", "Permission denied ...").
  fs::UniqueFd said(::memfd_create("ssh-stderr", MFD_CLOEXEC));
  int errFd = said.get() >= 0 ? said.get() : devnull.get();
  auto pid = common::exec::Start({path, argv, common::exec::CurrentEnv(), devnull.get(), devnull.get(), errFd,
                                  "", /*ownSession=*/true, /*dieWithUs=*/true});
  if (!pid.ok()) return common::Wrapf(pid.error(), "ssh start");
  auto t = std::make_shared<SSHTunnel>(*pid, *port);
  if (Error e = waitPort(*port, kWaitPortSeconds, *pid, opts.waitInterval)) {
    t->Close();
    std::string why = said.get() >= 0 ? lastLine(said.get()) : "";
    if (!why.empty()) return common::Errorf("tunnel not ready: {}: {}", e, why);
    return common::Wrapf(e, "tunnel not ready");
  }
  return std::shared_ptr<Tunnel>(std::move(t));
}

common::Result<std::shared_ptr<Tunnel>> New(const Config& cfg) { return NewWithOptions(cfg, Options{}); }

}  // namespace korvane::tunnel
