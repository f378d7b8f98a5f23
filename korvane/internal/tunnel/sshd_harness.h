#pragma once
// For tests and benchmarks: a real sshd and a private ~/.ssh. The system ssh client reads the
// ~/.ssh of the account's home from the password database, not $HOME, so the process moves
// into a mount namespace of its own and binds a temporary folder over that ~/.ssh; $HOME
// points at a temporary home whose .ssh is the same folder.
//
// sshd runs on 127.0.0.2, alone or with processes of its own, or as a test host of its own:
// a network namespace joined to ours by a veth pair, with its own processes and fresh folders.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/exec.h"
#include "common/fsutil.h"
#include "common/loopback_testing.h"

namespace korvane::testutil {

using namespace std::chrono_literals;

// Where the harness reports what went wrong; tests make it a test failure.
inline std::function<void(const std::string&)>& HarnessFailure() {
  static std::function<void(const std::string&)> report = [](const std::string& m) {
    std::fprintf(stderr, "ssh harness: %s\n", m.c_str());
  };
  return report;
}

// The temporary home ($HOME) whose .ssh is bound over the account's ~/.ssh.
inline std::string& SSHHome() {
  static std::string home;
  return home;
}

// Moves the process into its own mount namespace with a temporary ~/.ssh and points $HOME at
// it. Must run before any thread starts. Returns what went wrong, or "". A helper process we
// started has our namespace and home already.
inline std::string SetUpPrivateSSHHome(bool* owner = nullptr) {
  if (const char* inherited = std::getenv("KORV_PRIVATE_SSH_HOME")) {
    SSHHome() = inherited;
    return "";
  }
  struct passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr) return "no password entry";
  std::string accountSSH = std::string(pw->pw_dir) + "/.ssh";
  if (::unshare(CLONE_NEWNS) != 0) return fmt::format("unshare: {}", common::fs::ErrnoMessage(errno));
  // Nothing mounted here may reach the rest of the machine.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return fmt::format("make / private: {}", common::fs::ErrnoMessage(errno));
  }
  char tmpl[] = "/tmp/korvane-sshhome-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return "mkdtemp failed";
  std::string home = tmpl;
  if (common::fs::MkdirAll(home + "/.ssh", 0700)) return "mkdir .ssh";
  // A bind needs a folder to cover; an empty ~/.ssh is what ssh would make itself.
  if (!common::fs::IsDir(accountSSH)) ::mkdir(accountSSH.c_str(), 0700);
  if (::mount((home + "/.ssh").c_str(), accountSSH.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return fmt::format("bind over {}: {}", accountSSH, common::fs::ErrnoMessage(errno));
  }
  // sshd insists on its privilege separation folder.
  if (!common::fs::IsDir("/run/sshd")) ::mkdir("/run/sshd", 0755);
  SSHHome() = home;
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("KORV_PRIVATE_SSH_HOME", home.c_str(), 1);
  if (owner != nullptr) *owner = true;
  return "";
}

// For programs without a test framework (benchmarks): the private ~/.ssh, else the program
// ends; so does it on any harness failure.
inline void SetUpPrivateSSHHomeOrExit() {
  if (std::string err = SetUpPrivateSSHHome(); !err.empty()) {
    std::fprintf(stderr, "private ssh home: %s\n", err.c_str());
    std::exit(1);
  }
  HarnessFailure() = [](const std::string& m) {
    std::fprintf(stderr, "%s\n", m.c_str());
    std::exit(1);
  };
}

inline int FreePortOn(const char* addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, addr, &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// common::ReservedPort whose failure fails the harness.
class ReservedPort : public common::ReservedPort {
 public:
  explicit ReservedPort(const char* addr) : common::ReservedPort(addr) {
    if (Port() == 0) HarnessFailure()(fmt::format("reserve a port on {}: {}", addr, Error()));
  }
};

inline bool CanConnect(const char* addr, int port) {
  common::fs::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, addr, &a.sin_addr);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Runs argv; a failure is reported to HarnessFailure. Returns the output.
inline std::string RunOrDie(const std::vector<std::string>& argv) {
  auto r = common::exec::Run(argv, {.timeout = 120s, .mergeStderr = true});
  if (r.error) HarnessFailure()(argv[0] + ": " + r.error.Message() + ": " + r.output.out);
  return r.output.out;
}

// The test's login key, ~/.ssh/id_ed25519 of the private home, made once.
inline std::string UserKey() {
  std::string key = SSHHome() + "/.ssh/id_ed25519";
  if (!common::fs::Exists(key)) RunOrDie({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "test", "-f", key});
  return key;
}

// Why no test host of its own can be made here, or "" when one can.
inline std::string NodeNetworkUnavailable() {
  if (::geteuid() != 0) return "network namespaces need root";
  for (const char* tool : {"ip", "unshare", "tar", "base64"}) {
    auto r = common::exec::Run({"sh", "-c", std::string("command -v ") + tool});
    if (r.error) return fmt::format("no {} on PATH", std::string(tool) == "ip" ? "ip (iproute2)" : tool);
  }
  return "";
}

// A network namespace joined to ours by a veth pair on a link-local /30: the host's address
// inside, ours outside. Nothing beyond the pair is routed, and the pair goes with the
// namespace. Made as root; a namespace left by a killed test goes when its mount namespace does.
class NodeNetwork {
 public:
  NodeNetwork() {
    static std::atomic<int> made{0};
    int n = made++;
    name_ = fmt::format("korv-{}-{}", ::getpid(), n);
    std::string outside = fmt::format("kv{}h{}", ::getpid(), n), inside = fmt::format("kv{}n{}", ::getpid(), n);
    // Two test processes must not pick one pair of addresses: the pick and the claim happen
    // under a lock that every test process takes.
    common::fs::UniqueFd lock(::open("/run/lock/korv-node-network.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.get() >= 0) ::flock(lock.get(), LOCK_EX);
    std::string used = RunOrDie({"ip", "-4", "-o", "addr", "show"});
    int subnet = -1;
    for (int i = 0; i < kSubnets; ++i) {
      int s = (::getpid() * 7 + n + i) % kSubnets;
      if (used.find(" " + address(s, 1) + "/") == std::string::npos) {
        subnet = s;
        break;
      }
    }
    if (subnet < 0) {
      HarnessFailure()("no free link-local /30 left");
      return;
    }
    host_ = address(subnet, 1);
    node_ = address(subnet, 2);
    RunOrDie({"ip", "netns", "add", name_});
    created_ = true;
    RunOrDie({"ip", "link", "add", outside, "type", "veth", "peer", "name", inside, "netns", name_});
    RunOrDie({"ip", "addr", "add", host_ + "/30", "dev", outside});
    RunOrDie({"ip", "link", "set", outside, "up"});
    RunOrDie({"ip", "-n", name_, "addr", "add", node_ + "/30", "dev", inside});
    RunOrDie({"ip", "-n", name_, "link", "set", inside, "up"});
    RunOrDie({"ip", "-n", name_, "link", "set", "lo", "up"});
  }
  ~NodeNetwork() {
    if (created_) common::exec::Run({"ip", "netns", "del", name_});
  }
  NodeNetwork(const NodeNetwork&) = delete;
  NodeNetwork& operator=(const NodeNetwork&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& NodeAddr() const { return node_; }  // inside
  const std::string& HostAddr() const { return host_; }  // ours

 private:
  // 169.254.<1..254 but 169>.<0..252 in fours>: link-local, clear of the metadata service.
  static constexpr int kSubnets = 253 * 64;
  static std::string address(int subnet, int last) {
    int third = 1 + subnet / 64;
    if (third >= 169) ++third;
    return fmt::format("169.254.{}.{}", third, subnet % 64 * 4 + last);
  }
  std::string name_, host_, node_;
  bool created_ = false;
};

enum class Isolation {
  None,       // sshd on 127.0.0.2 among the machine's processes
  Processes,  // sshd on 127.0.0.2 seeing only its own processes, a fresh tmpfs as the home and /opt
  Host,       // a host of its own: its own network namespace (NodeNetwork), sshd on port 22 there,
              // its own processes, a fresh tmpfs as the home, /tmp and /opt
};

// sshd -D -e accepting UserKey() for the account running the test.
class Sshd {
 public:
  static constexpr const char* kAddr = "127.0.0.2";

  explicit Sshd(Isolation isolation = Isolation::None) : isolation_(isolation) {
    char tmpl[] = "/tmp/korvane-sshd-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    if (isolation_ == Isolation::Host) {
      net_ = std::make_unique<NodeNetwork>();
      addr_ = net_->NodeAddr();
      port_ = 22;
    } else {
      addr_ = kAddr;
      portHeld_ = std::make_unique<ReservedPort>(kAddr);
      port_ = portHeld_->Port();
    }
    RunOrDie({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir_ + "/host_key"});
    std::string pub = common::fs::ReadFile(UserKey() + ".pub").value_or("");
    common::fs::WriteFileAtomic(dir_ + "/authorized_keys", pub, 0600);
    common::fs::WriteFileAtomic(dir_ + "/sshd_config",
                                fmt::format("ListenAddress {}:{}\n"
                                            "HostKey {}/host_key\n"
                                            "PidFile none\n"
                                            "AuthorizedKeysFile {}/authorized_keys\n"
                                            "PasswordAuthentication no\n"
                                            "KbdInteractiveAuthentication no\n"
                                            "UsePAM no\n"
                                            "StrictModes no\n"
                                            "PermitRootLogin prohibit-password\n"
                                            "AllowTcpForwarding yes\n"
                                            "LogLevel VERBOSE\n",
                                            addr_, port_, dir_, dir_),
                                0600);
    Start();
  }
  ~Sshd() {
    Stop();
    std::system(("rm -rf " + dir_).c_str());
  }
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  void Start() {
    std::string log = dir_ + "/sshd.log";
    std::string sshd = "exec /usr/sbin/sshd -D -e -f " + dir_ + "/sshd_config";
    std::string home = ::getpwuid(::getuid())->pw_dir;
    std::string script;
    if (isolation_ == Isolation::Processes) {
      // /tmp stays the machine's: a node's processes may run what the build tree holds there.
      script = fmt::format("mount -t tmpfs -o mode=0700 tmpfs '{}' && mount -t tmpfs tmpfs /opt && {}", home, sshd);
    } else if (isolation_ == Isolation::Host) {
      // sshd's own files live under /tmp too: carried across the new /tmp.
      script = fmt::format(
          "files=$(tar -C '{0}' -cf - host_key host_key.pub authorized_keys sshd_config | base64 -w0) && "
          "mount -t tmpfs -o mode=0700 tmpfs '{1}' && mount -t tmpfs -o mode=1777 tmpfs /tmp && "
          "mount -t tmpfs tmpfs /opt && mkdir -m 0700 '{0}' && printf %s \"$files\" | base64 -d | tar -C '{0}' -xf - && {2}",
          dir_, home, sshd);
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 2);
      if (isolation_ == Isolation::None) {
        ::execl("/bin/sh", "sh", "-c", sshd.c_str(), nullptr);
      } else if (isolation_ == Isolation::Processes) {
        ::execlp("unshare", "unshare", "--mount", "--pid", "--fork", "--kill-child", "--mount-proc", "sh", "-c",
                 script.c_str(), nullptr);
      } else {
        ::execlp("ip", "ip", "netns", "exec", net_->Name().c_str(), "unshare", "--mount", "--pid", "--fork",
                 "--kill-child", "--mount-proc", "sh", "-c", script.c_str(), nullptr);
      }
      ::_exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!CanConnect(addr_.c_str(), port_)) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_ || std::chrono::steady_clock::now() > deadline) {
        pid_ = -1;
        HarnessFailure()("sshd did not start: " + Log());
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  void Stop() {
    if (pid_ <= 0) return;
    // unshare passes no SIGTERM on; its death kills sshd, which ends every process it started.
    ::kill(pid_, isolation_ != Isolation::None ? SIGKILL : SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // A new host key, as a reinstalled machine would have.
  void NewHostKey() {
    Stop();
    ::unlink((dir_ + "/host_key").c_str());
    ::unlink((dir_ + "/host_key.pub").c_str());
    RunOrDie({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir_ + "/host_key"});
    Start();
  }

  // The address sshd listens on: 127.0.0.2, or the host's own address.
  const std::string& Addr() const { return addr_; }
  int Port() const { return port_; }
  // A path as an isolated sshd's processes see it, reachable from here.
  std::string Inside(const std::string& path) const { return fmt::format("/proc/{}/root{}", innerPid(), path); }
  // The process namespace of an isolated sshd, as /proc/<pid>/ns/pid names it: processes of
  // other tests' nodes can run the same command line.
  std::string ProcessNamespace() const {
    char link[64] = {};
    ssize_t n = ::readlink(fmt::format("/proc/{}/ns/pid", innerPid()).c_str(), link, sizeof link - 1);
    return n > 0 ? std::string(link, static_cast<size_t>(n)) : "";
  }
  // The account's home as the isolated sshd's sessions see it.
  static std::string RemoteHome() { return ::getpwuid(::getuid())->pw_dir; }
  std::string Log() const { return common::fs::ReadFile(dir_ + "/sshd.log").value_or(""); }
  // The name known_hosts lists it under: the address for port 22, else "[<address>]:<port>".
  std::string KnownHostsName() const { return port_ == 22 ? addr_ : fmt::format("[{}]:{}", addr_, port_); }
  // "<type> <base64>" of the current host key.
  std::string HostKey() const {
    std::string pub = common::fs::ReadFile(dir_ + "/host_key.pub").value_or("");
    return pub.substr(0, pub.rfind(' '));
  }

 private:
  Isolation isolation_;
  std::unique_ptr<NodeNetwork> net_;
  std::string dir_;
  std::string addr_;
  int port_ = 0;
  std::unique_ptr<ReservedPort> portHeld_;
  int innerPid() const {
    auto kids = common::fs::ReadFile(fmt::format("/proc/{}/task/{}/children", pid_, pid_)).value_or("");
    return std::atoi(kids.c_str());
  }
  pid_t pid_ = -1;
};

inline std::string KnownHosts() { return common::fs::ReadFile(SSHHome() + "/.ssh/known_hosts").value_or(""); }

// Whether known_hosts lists `host` (hashed or not) with exactly `keyLine`'s key.
inline bool KnownHostsHas(const std::string& host, const std::string& key) {
  auto r = common::exec::Run({"ssh-keygen", "-F", host, "-f", SSHHome() + "/.ssh/known_hosts"});
  return !r.error && r.output.out.find(key) != std::string::npos;
}

// The command line of a process, its arguments joined by blanks.
inline std::string ProcessArgs(pid_t pid) {
  std::string raw = common::fs::ReadFile(fmt::format("/proc/{}/cmdline", pid)).value_or("");
  for (char& c : raw) {
    if (c == '\0') c = ' ';
  }
  while (!raw.empty() && raw.back() == ' ') raw.pop_back();
  return raw;
}

}  // namespace korvane::testutil
