#pragma once
// For tests: a real sshd on 127.0.0.2 and a private ~/.ssh. The system ssh client reads the
// ~/.ssh of the account's home from the password database, not $HOME, so the test process
// moves into a mount namespace of its own and binds a temporary folder over that ~/.ssh; $HOME
// points at a temporary home whose .ssh is the same folder.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/exec.h"
#include "common/fsutil.h"
#include "common/wait_testing.h"

namespace korvane::testutil {

using namespace std::chrono_literals;
using common::testutil::WaitFor;

inline std::string& SSHHomeProblem() {
  static std::string problem = "private ssh home not set up";
  return problem;
}

// The temporary home ($HOME) whose .ssh is bound over the account's ~/.ssh.
inline std::string& SSHHome() {
  static std::string home;
  return home;
}

// Moves the process into its own mount namespace with a temporary ~/.ssh. Runs before any
// test (and before threads), as a global test environment.
class PrivateSSHHome : public ::testing::Environment {
 public:
  void SetUp() override {
    // A helper process we started has our namespace and home already.
    if (const char* inherited = std::getenv("KORV_PRIVATE_SSH_HOME")) {
      SSHHome() = inherited;
      SSHHomeProblem().clear();
      return;
    }
    SSHHomeProblem() = setUp();
    if (!SSHHomeProblem().empty()) return;
    ::setenv("HOME", SSHHome().c_str(), 1);
    ::setenv("KORV_PRIVATE_SSH_HOME", SSHHome().c_str(), 1);
    owner_ = true;
  }
  void TearDown() override {
    if (owner_) std::system(("rm -rf '" + SSHHome() + "'").c_str());
  }

 private:
  bool owner_ = false;
  static std::string setUp() {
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
    return "";
  }
};

#define KORV_SKIP_WITHOUT_SSH_HOME()                                                   \
  do {                                                                                 \
    if (!::korvane::testutil::SSHHomeProblem().empty())                                \
      GTEST_SKIP() << "no private ssh home: " << ::korvane::testutil::SSHHomeProblem(); \
  } while (0)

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

inline bool CanConnect(const char* addr, int port) {
  common::fs::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, addr, &a.sin_addr);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

inline std::string RunOrDie(const std::vector<std::string>& argv) {
  auto r = common::exec::Run(argv, {.timeout = 120s, .mergeStderr = true});
  if (r.error) ADD_FAILURE() << argv[0] << ": " << r.error.Message() << ": " << r.output.out;
  return r.output.out;
}

// The test's login key, ~/.ssh/id_ed25519 of the private home, made once.
inline std::string UserKey() {
  std::string key = SSHHome() + "/.ssh/id_ed25519";
  if (!common::fs::Exists(key)) RunOrDie({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "test", "-f", key});
  return key;
}

// sshd -D -e on 127.0.0.2:<free port>, accepting UserKey() for the account running the test.
class Sshd {
 public:
  static constexpr const char* kAddr = "127.0.0.2";

  // `isolated`: sshd and all it starts see only their own processes (pkill there cannot reach
  // the machine's other daemons), and a fresh empty tmpfs as the account's home and as /opt.
  explicit Sshd(bool isolated = false) : isolated_(isolated) {
    char tmpl[] = "/tmp/korvane-sshd-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    port_ = FreePortOn(kAddr);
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
                                            kAddr, port_, dir_, dir_),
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
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 2);
      std::string sshd = "exec /usr/sbin/sshd -D -e -f " + dir_ + "/sshd_config";
      if (isolated_) {
        struct passwd* pw = ::getpwuid(::getuid());
        std::string script = fmt::format("mount -t tmpfs -o mode=0700 tmpfs '{}' && mount -t tmpfs tmpfs /opt && {}",
                                         pw->pw_dir, sshd);
        ::execl("/usr/bin/unshare", "unshare", "--mount", "--pid", "--fork", "--kill-child", "--mount-proc", "sh", "-c",
                script.c_str(), nullptr);
      } else {
        ::execl("/bin/sh", "sh", "-c", sshd.c_str(), nullptr);
      }
      ::_exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!CanConnect(kAddr, port_)) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_ || std::chrono::steady_clock::now() > deadline) {
        pid_ = -1;
        ADD_FAILURE() << "sshd did not start: " << Log();
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  void Stop() {
    if (pid_ <= 0) return;
    // unshare passes no SIGTERM on; its death kills sshd, which ends every process it started.
    ::kill(pid_, isolated_ ? SIGKILL : SIGTERM);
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

  int Port() const { return port_; }
  // A path as the isolated sshd's processes see it, reachable from here.
  std::string Inside(const std::string& path) const {
    auto kids = common::fs::ReadFile(fmt::format("/proc/{}/task/{}/children", pid_, pid_)).value_or("");
    int inner = std::atoi(kids.c_str());
    return fmt::format("/proc/{}/root{}", inner, path);
  }
  // The account's home as the isolated sshd's sessions see it.
  static std::string RemoteHome() { return ::getpwuid(::getuid())->pw_dir; }
  std::string Log() const { return common::fs::ReadFile(dir_ + "/sshd.log").value_or(""); }
  // "[127.0.0.2]:<port>", the name known_hosts lists it under.
  std::string KnownHostsName() const { return fmt::format("[{}]:{}", kAddr, port_); }
  // "<type> <base64>" of the current host key.
  std::string HostKey() const {
    std::string pub = common::fs::ReadFile(dir_ + "/host_key.pub").value_or("");
    return pub.substr(0, pub.rfind(' '));
  }

 private:
  bool isolated_ = false;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

inline std::string KnownHosts() { return common::fs::ReadFile(SSHHome() + "/.ssh/known_hosts").value_or(""); }

// Whether known_hosts lists `host` (hashed or not) with exactly `keyLine`'s key.
inline bool KnownHostsHas(const std::string& host, const std::string& key) {
  auto r = common::exec::Run({"ssh-keygen", "-F", host, "-f", SSHHome() + "/.ssh/known_hosts"});
  return !r.error && r.output.out.find(key) != std::string::npos;
}

struct ChildProcess {
  pid_t pid;
  char state;  // 'Z' for a zombie
  std::string comm;
};
// The processes whose parent is us.
inline std::vector<ChildProcess> OurChildren() {
  std::vector<ChildProcess> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    auto st = common::fs::ReadFile(std::string("/proc/") + e->d_name + "/stat");
    if (!st.ok()) continue;
    size_t open = st->find('('), close = st->rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(st->c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != ::getpid()) continue;
    out.push_back({std::atoi(e->d_name), state, st->substr(open + 1, close - open - 1)});
  }
  ::closedir(d);
  return out;
}

inline int CountChildren(const std::string& comm) {
  int n = 0;
  for (const auto& c : OurChildren()) n += c.comm == comm || c.state == 'Z';
  return n;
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
