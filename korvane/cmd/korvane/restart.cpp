/*
 * Hands the listening socket from a running gateway to a new process. The old one spawns its
 * successor with the listener, a ready pipe and perhaps a tunnel pipe at fixed descriptors named
 * in the environment, then waits for one byte on the ready pipe. The new one takes those
 * descriptors early, adopts the listener in listenWithInherit and reports through signalReady.
 * After that byte the old process closes its listener, drains and exits; without it, it reaps the
 * child and keeps serving.
 */
#include "korvane/cmd/korvane/restart.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/exec.h"
#include "common/fsutil.h"
#include "common/json.h"
#include "common/log.h"
#include "common/thread.h"

namespace korvane::cmd {

namespace {

// The whole text must be a number: "3x", " 3" and "" give nothing. "-1" does parse, so callers
// check the range themselves.
std::optional<int> parseFD(const std::string& s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Differs from -1, which means that the environment was looked at and held no usable listener.
constexpr int kNotTaken = -2;
std::atomic<int> takenEarly{kNotTaken};

// Only a listening TCP socket is a listener handed over; anything else under that number
// belongs to someone else and stays open.
common::Error checkListener(int fd) {
  if (fd < 0) return common::Error::New("not a descriptor number");
  if (fd <= 2) return common::Error::New("a standard stream");
  // F_GETFD changes nothing and fails when no descriptor is open under that number.
  if (::fcntl(fd, F_GETFD) < 0) return common::Error::New(common::fs::ErrnoMessage(errno));
  return common::net::CheckTCPListener(fd);
}

// The descriptor the variable names when it is a listener, else -1 after one log line and
// with the variable removed.
int takeInherited() {
  std::string value = envValue(kInheritFDEnv);
  if (value.empty()) return -1;
  auto fd = parseFD(value);
  common::Error e = fd ? checkListener(*fd) : common::Error::New("not a descriptor number");
  if (!e) {
    // Ours now: no child of ours gets it.
    ::fcntl(*fd, F_SETFD, FD_CLOEXEC);
    return *fd;
  }
  common::Logf("failed to inherit listener: {}={:?}: {}", kInheritFDEnv, value, e);
  ::unsetenv(kInheritFDEnv);
  return -1;
}

}  // namespace

void TakeInheritedListener() { takenEarly = takeInherited(); }

namespace {
std::optional<InheritedTunnel> inheritedTunnel;
}

void TakeInheritedTunnel() {
  std::string value = envValue(kTunnelFDEnv);
  if (value.empty()) return;
  ::unsetenv(kTunnelFDEnv);
  // The variable is already gone at this point, so even a bad value is not passed on to later
  // children.
  auto fd = parseFD(value);
  if (!fd || *fd <= 2 || ::fcntl(*fd, F_GETFD) < 0) {
    common::Logf("failed to inherit tunnel settings: {}={:?}: not a descriptor", kTunnelFDEnv, value);
    return;
  }
  std::string text;
  char buf[4096];
  // Ends at end of file or once the limit is passed. A text of exactly 65536 bytes leads to one
  // more read, which shows whether more follows; anything over the limit is refused below as too
  // long.
  for (ssize_t n; text.size() <= kMaxTunnelHandoverBytes;) {
    n = ::read(*fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(*fd);
  auto o = common::json::ParseObject(text);
  if (!o.ok() || text.size() > kMaxTunnelHandoverBytes) {
    common::Logf("failed to inherit tunnel settings: {}", o.ok() ? "too long" : o.error().Message());
    return;
  }
  inheritedTunnel = InheritedTunnel{common::json::GetString(*o, "url"), common::json::GetString(*o, "token")};
}

std::optional<InheritedTunnel> InheritedTunnelSettings() { return inheritedTunnel; }

common::Error listenWithInherit(common::net::HttpServer& http, const std::string& addr) {
  int fd = takenEarly.exchange(kNotTaken);
  // Only kNotTaken leads to the environment. After an early look that found nothing, fd is -1 and
  // the call goes straight on to listen on addr.
  if (fd == kNotTaken) fd = takeInherited();
  if (fd >= 0) {
    // When adoption fails the descriptor is still ours to close; the address is then opened afresh
    // below.
    common::Error e = http.ListenFD(fd);
    if (!e) return {};
    ::close(fd);
    common::Logf("failed to inherit listener: {}", e);
    ::unsetenv(kInheritFDEnv);
  }
  return http.Listen(addr);
}

void signalReady() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::string value = envValue(kReadyFDEnv);
    ::unsetenv(kReadyFDEnv);
    auto fd = parseFD(value);
    // A gateway started by hand has no variable, the empty text does not parse, and there is
    // nobody to tell.
    if (!fd || *fd <= 2) return;
    // The value does not matter: the waiting process checks only that one byte arrived.
    char b = 1;
    while (::write(*fd, &b, 1) < 0 && errno == EINTR) {
    }
    ::close(*fd);
  });
}

ProgramImage ProgramImage::Current(int argc, char** argv) {
  ProgramImage im;
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the text is taken by its length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    im.path.assign(buf, static_cast<size_t>(n));
  } else {
    // Kept for later: the gateway can run without knowing its path, and only restartWithListener
    // fails with this error.
    im.pathError = common::Errorf("find executable: {}", common::fs::ErrnoMessage(errno));
  }
  for (int i = 1; i < argc; ++i) im.args.emplace_back(argv[i]);
  return im;
}

Restarter::Restarter(common::net::HttpServer& http, ProgramImage image, RestartOptions opts)
    : http_(http), image_(std::move(image)), opts_(std::move(opts)) {}

namespace {

common::Result<pid_t> spawnSuccessor(const ProgramImage& image, int listener, int ready, int tunnel) {
  std::vector<std::string> argv{image.path};
  argv.insert(argv.end(), image.args.begin(), image.args.end());
  std::vector<std::string> vars{std::string(kInheritFDEnv) + "=" + std::to_string(kInheritedFD),
                                std::string(kReadyFDEnv) + "=" + std::to_string(kReadyFD)};
  if (tunnel >= 0) vars.push_back(std::string(kTunnelFDEnv) + "=" + std::to_string(kTunnelFD));
  std::vector<std::string> env = common::exec::MergeEnv(common::exec::CurrentEnv(), vars);
  // Nothing past the tunnel pipe: a phone's socket left in the child would keep that phone from
  // noticing the old process is gone.
  static_assert(kInheritedFD == 3 && kReadyFD == 4 && kTunnelFD == 5);
  // The place in this list is the number in the child: index 3 is the listener, 4 the ready pipe,
  // 5 the tunnel pipe. Changing the order breaks the variables set above.
  std::vector<int> fds{-1, 1, 2, listener, ready};
  if (tunnel >= 0) fds.push_back(tunnel);
  return common::exec::Spawn({image.path, std::move(argv), std::move(env), std::move(fds)});
}

// A pipe that holds the tunnel's settings and is at its end: the reader end, or none.
common::fs::UniqueFd tunnelPipe(const InheritedTunnel& t) {
  common::json::Object o;
  o["url"] = t.url;
  o["token"] = t.token;
  std::string text = common::json::Marshal(o);
  int fds[2];
  // Nobody reads yet, so a blocking write into a full pipe would hang for good; non-blocking, it
  // fails instead.
  if (text.size() > kMaxTunnelHandoverBytes || ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return {};
  common::fs::UniqueFd r(fds[0]), w(fds[1]);
  // A pipe holds 64 KiB: the whole text goes in at once or not at all.
  if (::write(w.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
  ::fcntl(r.get(), F_SETFL, ::fcntl(r.get(), F_GETFL) & ~O_NONBLOCK);
  // The write end closes on return, so the successor reads the text and then end of file.
  // O_NONBLOCK belongs to the open pipe end and would have followed it into the child, hence its
  // removal.
  return r;
}

// Turns a waitpid status into text: a child that called exit(3) gives "exit status 3".
std::string exitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", ::strsignal(WTERMSIG(status)));
  return "ended";
}

}  // namespace

void Restarter::SetTunnelSource(std::function<InheritedTunnel()> source) {
  // restartWithListener holds the same lock, so a call made during a restart waits until that is
  // over.
  std::lock_guard lock(mu_);
  tunnel_ = std::move(source);
}

common::Error Restarter::restartWithListener() {
  // Held to the end, drain included: a second restart waits instead of starting another successor.
  std::lock_guard lock(mu_);
  if (image_.pathError) return image_.pathError;
  auto dup = http_.DupListener();
  if (!dup.ok()) return common::Error::Wrap(dup.error(), "get listener file");
  common::fs::UniqueFd listener(*dup);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    // Saved at once, before another call can change errno.
    int err = errno;
    return common::Errorf("start child: pipe: {}", common::fs::ErrnoMessage(err));
  }
  common::fs::UniqueFd readyR(pipeFds[0]), readyW(pipeFds[1]);
  common::fs::UniqueFd tunnel;
  // The source runs with mu_ held, so it must not call SetTunnelSource or start a restart. If no
  // pipe can be made, the restart goes on without the tunnel's settings.
  if (tunnel_) tunnel = tunnelPipe(tunnel_());
  auto pid = spawnSuccessor(image_, listener.get(), readyW.get(), tunnel.get());
  // The child has its own copies. Our write end of the ready pipe must go above all: while it is
  // open, a child that dies causes no end of file and the wait would last the full timeout.
  listener.reset();
  readyW.reset();
  tunnel.reset();
  if (!pid.ok()) return common::Error::Wrap(pid.error(), "start child");

  // The listener stays ours until the new process serves: a successor that fails leaves this
  // one serving instead of leaving nobody.
  char b = 0;
  // Three outcomes: 1 means the successor serves, 0 that its end closed without a byte, and -1
  // that time ran out or the wait failed.
  ssize_t got = -1;
  // A fixed end time on the steady clock, so interrupted polls do not lengthen the wait and
  // changes to the system time do not matter.
  auto deadline = std::chrono::steady_clock::now() + opts_.readyTimeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{readyR.get(), POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    got = ::read(readyR.get(), &b, 1);
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  if (got != 1) {
    int status = 0;
    // In this case the child may still be running; without the kill, waitpid could block for as
    // long as it lives.
    if (got < 0) ::kill(*pid, SIGKILL);
    ::waitpid(*pid, &status, 0);
    if (got < 0) {
      return common::Errorf("new process did not start serving within {}s",
                            std::chrono::duration_cast<std::chrono::seconds>(opts_.readyTimeout).count());
    }
    return common::Errorf("new process ended before serving: {}", exitText(status));
  }

  // _exit skips destructors and exit handlers, which is why the stdio buffers are flushed by hand.
  auto exitFn = opts_.exit ? opts_.exit : [](int status) {
    std::fflush(nullptr);
    ::_exit(status);
  };
  // Started before the drain, so a drain that hangs cannot keep the old process alive. The thread
  // is detached and holds copies, so it does not need this object to live on.
  std::thread([exitFn, delay = opts_.drainTimeout + opts_.exitDelay] {
    common::SetThreadName("restart-exit");
    std::this_thread::sleep_for(delay);
    exitFn(0);
  }).detach();
  // Serving ends once the phones have their answers; start-up then ends the process.
  if (common::Error e = http_.CloseListener(opts_.drainTimeout)) {
    // Only a warning: the successor already serves, so the restart still counts as done.
    common::Logf("warning: close listener during restart failed: {}", e);
  }
  return {};
}

}  // namespace korvane::cmd
