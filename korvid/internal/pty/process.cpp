#include "korvid/internal/pty/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/case_fold.h"
#include "common/exec.h"
#include "common/fsutil.h"
#include "common/gofmt.h"
#include "common/sigpipe.h"

namespace korvid::pty {

const common::Error ErrEOF = common::Error::Sentinel("EOF");
const common::Error ErrClosed = common::Error::Sentinel("file already closed");
const common::Error ErrInputStalled = common::Error::Sentinel("the program took no input");

namespace {

using common::Error;
using common::Errorf;

// Nobody looks at the terminal of a child, but a full-screen CLI on a zero-size one draws
// nothing and takes no input (Codex), so it gets a roomy size.
constexpr unsigned short kTerminalRows = 50;
constexpr unsigned short kTerminalCols = 200;

// Where agent CLIs install themselves outside PATH, relative to $HOME, then /usr/local/bin.
constexpr const char* kHomeToolDirs[] = {"/.local/bin", "/.cargo/bin", "/.opencode/bin", "/.npm-global/bin"};
constexpr const char* kSystemToolDir = "/usr/local/bin";

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Error errnoError(int err) { return Error::New(common::fs::ErrnoMessage(err)); }

std::string signalText(int sig) { return common::AsciiLowerFirst(strsignal(sig)); }

Error exitError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? Error() : Errorf("exit status {}", code);
  }
  if (WIFSIGNALED(status)) {
    return Errorf("signal: {}{}", signalText(WTERMSIG(status)), WCOREDUMP(status) ? " (core dumped)" : "");
  }
  return Errorf("wait status {}", status);
}

// Owns descriptors while a spawn is being set up, so every failure path closes them.
struct Fds {
  int v[6] = {-1, -1, -1, -1, -1, -1};
  ~Fds() {
    for (int& fd : v) closeFd(fd);
  }
  int take(int i) {
    int fd = v[i];
    v[i] = -1;
    return fd;
  }
};

bool setNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

}  // namespace

std::string ResolveExecutable(const std::string& name) {
  if (name.empty() || name[0] == '/') return name;
  const char* home = std::getenv("HOME");
  std::string h = home ? home : "";
  auto exists = [](const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
  };
  for (const char* d : kHomeToolDirs) {
    std::string p = h + d + "/" + name;
    if (exists(p)) return p;
  }
  std::string p = std::string(kSystemToolDir) + "/" + name;
  if (exists(p)) return p;
  return name;
}

common::Result<std::string> ExecutableIn(const std::string& name, const std::string& dir) {
  std::string path = ResolveExecutable(name);
  if (path.find('/') == std::string::npos) {
    std::string found = common::exec::LookPath(path);
    if (found.empty()) return Errorf("exec: \"{}\": executable file not found in $PATH", path);
    path = found;
  }
  if (!dir.empty() && !common::fs::IsDir(dir)) {
    struct stat st{};
    int err = ::stat(dir.c_str(), &st) == 0 ? ENOTDIR : errno;
    return common::fs::PathError("chdir", dir, err);
  }
  return path;
}

common::Result<std::shared_ptr<Process>> SpawnWithMode(const std::string& name, const std::vector<std::string>& args,
                                                        const std::string& dir, bool usePTY,
                                                        const std::vector<std::string>& extraEnv) {
  const char* prefix = usePTY ? "pty.Start" : "start command";
  auto fail = [&](const Error& e) { return Error::Wrap(e, prefix); };

  auto found = ExecutableIn(name, dir);
  if (!found.ok()) return fail(found.error());
  std::string path = *found;

  // 0: ptmx or stdout read end, 1: stdout write end, 2: stdin read end, 3: stdin write end,
  // 4/5: wake eventfds.
  Fds fds;
  std::string slaveName;
  if (usePTY) {
    fds.v[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fds.v[0] < 0) return fail(Errorf("open /dev/ptmx: {}", common::fs::ErrnoMessage(errno)));
    char nameBuf[128];
    if (::grantpt(fds.v[0]) != 0 || ::unlockpt(fds.v[0]) != 0 || ::ptsname_r(fds.v[0], nameBuf, sizeof nameBuf) != 0) {
      return fail(errnoError(errno));
    }
    slaveName = nameBuf;
    struct winsize ws{};
    ws.ws_row = kTerminalRows;
    ws.ws_col = kTerminalCols;
    if (::ioctl(fds.v[0], TIOCSWINSZ, &ws) != 0) return fail(errnoError(errno));
  } else {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return Error::Wrap(errnoError(errno), "stdin pipe");
    fds.v[2] = p[0];
    fds.v[3] = p[1];
    if (::pipe2(p, O_CLOEXEC) != 0) return Error::Wrap(errnoError(errno), "stdout pipe");
    fds.v[0] = p[0];
    fds.v[1] = p[1];
  }
  fds.v[4] = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  fds.v[5] = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fds.v[4] < 0 || fds.v[5] < 0) return fail(Errorf("eventfd: {}", common::fs::ErrnoMessage(errno)));
  // Our ends only: the child's ends are separate open files and stay blocking.
  if (!setNonBlocking(fds.v[0]) || (!usePTY && !setNonBlocking(fds.v[3]))) return fail(errnoError(errno));

  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  common::exec::SpawnSpec spec{path, std::move(argv), common::exec::MergeEnv(common::exec::CurrentEnv(), extraEnv),
                               {}, dir};
  if (usePTY) {
    spec.terminal = slaveName;
  } else {
    spec.fds = {fds.v[2], fds.v[1], fds.v[1]};
  }
  auto pid = common::exec::Spawn(spec);
  if (!pid.ok()) return fail(pid.error());

  std::shared_ptr<Process> p(new Process());
  p->pid_ = *pid;
  p->usePTY_ = usePTY;
  p->fd_[Process::kOut] = fds.take(0);
  if (!usePTY) p->fd_[Process::kIn] = fds.take(3);
  p->wake_[Process::kOut] = fds.take(4);
  p->wake_[Process::kIn] = fds.take(5);
  return p;  // the child's ends close with `fds`
}

Process::~Process() {
  for (int i = 0; i < 2; ++i) {
    closeFd(fd_[i]);
    closeFd(wake_[i]);
  }
}

bool Process::acquire(int which) {
  std::lock_guard l(mu_);
  if (closing_[which] || fd_[which] < 0) return false;
  ++inUse_[which];
  return true;
}

void Process::release(int which) {
  std::lock_guard l(mu_);
  --inUse_[which];
  if (closing_[which] && inUse_[which] == 0) closeFd(fd_[which]);
}

// Marks the descriptor closed, wakes every poll on it, and closes it at once unless a call is
// inside poll/read/write on it; then the last such call closes it on its way out.
bool Process::closeLocked(int which) {
  if (closing_[which]) return false;
  closing_[which] = true;
  if (fd_[which] < 0) return false;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_[which], &one, sizeof one);
  if (inUse_[which] == 0) closeFd(fd_[which]);
  return true;
}

// 0 when `fd` is ready for `events`, else ErrClosed after a close woke us, or ErrInputStalled
// when `timeoutMs` (-1: none) passed first.
Error Process::pollFor(int which, short events, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pollfd p[2] = {{fd_[which], events, 0}, {wake_[which], POLLIN, 0}};
    int wait = -1;
    if (timeoutMs >= 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    int r = ::poll(p, 2, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errnoError(errno);
    }
    if (r == 0) return ErrInputStalled;
    if (p[1].revents != 0) return ErrClosed;
    if (p[0].revents != 0) return Error();
  }
}

common::Result<size_t> Process::Read(char* buf, size_t len) {
  if (!acquire(kOut)) return ErrClosed;
  const char* what = usePTY_ ? "/dev/ptmx" : "|0";
  for (;;) {
    if (Error e = pollFor(kOut, POLLIN, -1)) {
      release(kOut);
      return e;
    }
    ssize_t r = ::read(fd_[kOut], buf, len);
    if (r > 0) {
      release(kOut);
      return static_cast<size_t>(r);
    }
    if (r == 0) {
      release(kOut);
      return ErrEOF;
    }
    if (errno == EAGAIN || errno == EINTR) continue;
    int err = errno;
    release(kOut);
    return common::fs::PathError("read", what, err);
  }
}

common::Result<size_t> Process::Write(std::string_view data) {
  const int which = usePTY_ ? kOut : kIn;
  if (!acquire(which)) return ErrClosed;
  const char* what = usePTY_ ? "/dev/ptmx" : "|1";
  // SIGPIPE of a write to a dead child is thread-directed: held blocked here and swallowed.
  common::SigpipeGuard guard;
  size_t off = 0;
  Error err;
  while (off < data.size()) {
    ssize_t w = ::write(fd_[which], data.data() + off, data.size() - off);
    if (w > 0) {
      off += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      // The bound starts again with each piece the child takes: a slow reader is not a stuck one.
      const int64_t bound = writeTimeoutMs_.load();
      err = pollFor(which, POLLOUT, static_cast<int>(std::min<int64_t>(bound, INT32_MAX)));
      if (err.Is(ErrInputStalled)) {
        err = Error::WithCause(ErrInputStalled,
                               fmt::format("write {}: {} for {}", what, ErrInputStalled.Message(),
                                           common::gofmt::FormatDuration(std::chrono::milliseconds(bound))));
      }
      if (err) break;
      continue;
    }
    int e = w < 0 ? errno : EIO;
    if (e == EPIPE) guard.consume();
    err = common::fs::PathError("write", what, e);
    break;
  }
  release(which);
  if (err) return err;
  return off;
}

common::Error Process::CloseStdin() {
  if (usePTY_) return Error();
  std::lock_guard l(mu_);
  if (!closeLocked(kIn)) return Error::Wrap(ErrClosed, "close |1");
  return Error();
}

common::Error Process::Kill() {
  Error err;
  {
    std::lock_guard l(waitMu_);
    // A reaped pid may already belong to someone else: never signal it.
    if (reaped_) {
      err = Error::New("os: process already finished");
    } else if (::kill(pid_, SIGKILL) != 0) {
      err = errnoError(errno);
    }
  }
  std::lock_guard l(mu_);
  closeLocked(kOut);
  closeLocked(kIn);
  return err;
}

common::Error Process::Wait() {
  std::unique_lock l(waitMu_);
  if (reaped_) return waitErr_;
  if (waiting_) {
    waitCv_.wait(l, [&] { return reaped_; });
    return waitErr_;
  }
  waiting_ = true;
  l.unlock();
  // Wait without reaping, so Kill (under waitMu_) can never signal a pid that was freed.
  siginfo_t info{};
  int rc;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {
  }
  int waitErrno = rc < 0 ? errno : 0;
  l.lock();
  if (waitErrno != 0) {
    waitErr_ = Errorf("wait: {}", common::fs::ErrnoMessage(waitErrno));
  } else {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    waitErr_ = exitError(status);
  }
  reaped_ = true;
  waiting_ = false;
  waitCv_.notify_all();
  return waitErr_;
}

}  // namespace korvid::pty
