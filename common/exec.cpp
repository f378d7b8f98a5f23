/*
 * Starts child processes and, for the calls that wait, carries their input and output. Run and
 * Stream fill in a pipedRun and hand it to runPiped, which finds the program, starts it on pipes,
 * polls them until they are closed and then reaps the child. Children that need their own session
 * or must die with this process go through Start and fork; the others go through Spawn and
 * posix_spawn. Spawn and Start only return a pid, so reaping is up to their caller.
 */
#include "common/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <optional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "common/fsutil.h"
#include "common/sigpipe.h"
#include "common/thread.h"

extern char** environ;

namespace common::exec {

std::vector<std::string> CurrentEnv() {
  std::vector<std::string> env;
  // environ itself is null after clearenv(), hence the first test.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// The last entry for a name wins and keeps its own place: {A=1, B=2} with {A=3} gives {B=2, A=3}.
// An entry without "=" counts as a name as a whole.
std::vector<std::string> MergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& extra) {
  std::vector<std::string> all = base;
  all.insert(all.end(), extra.begin(), extra.end());
  std::unordered_map<std::string, size_t> last;
  for (size_t i = 0; i < all.size(); ++i) last[all[i].substr(0, all[i].find('='))] = i;
  std::vector<std::string> out;
  out.reserve(last.size());
  for (size_t i = 0; i < all.size(); ++i) {
    if (last[all[i].substr(0, all[i].find('='))] == i) out.push_back(all[i]);
  }
  return out;
}

std::string LookPath(const std::string& name) {
  if (name.empty()) return {};
  auto executable = [](const std::string& p) {
    struct stat st{};
    // access() alone would accept a directory, whose X bit means search permission.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) return executable(name) ? name : std::string();
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // "<=" lets an empty last element count: "/bin:" tries /bin and then the current directory,
  // which is what an empty element means in PATH.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    if (executable(cand)) return cand;
    start = end + 1;
  }
  return {};
}

// The signal mask and ignored signals survive exec, so a program started without this would
// inherit both. KILL and STOP cannot be changed and are skipped.
void ResetSignalsForChild() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s = 1; s < NSIG; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    signal(s, SIG_DFL);
  }
}

namespace {

// The null-terminated array exec wants; valid while `v` is.
std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

// The index in spec.fds is the descriptor number in the child; a negative entry becomes /dev/null.
// With a terminal, entries 0 to 2 are not looked at.
Result<pid_t> Spawn(const SpawnSpec& spec) {
  const bool tty = !spec.terminal.empty();
  const int first = tty ? 3 : 0;  // the terminal takes 0-2
  std::vector<int> src = spec.fds;
  // Pads a short list so that n is at least 3; otherwise the closefrom(n) below would close the
  // terminal again.
  if (src.size() < static_cast<size_t>(first)) src.resize(first, -1);
  const int n = static_cast<int>(src.size());
  // A source inside the child's range could be overwritten by an earlier placement, or keep
  // close-on-exec when placed on itself; such sources are copied above the range first.
  std::vector<fs::UniqueFd> copies;
  for (int i = first; i < n; ++i) {
    int& fd = src[i];
    // Sources at n or above need no copy: no placement writes there, and dup2 onto a different
    // number clears close-on-exec. With fds {1, 0, 2}, placing 1 on 0 first would lose the old 0;
    // the copies at 3 and up prevent that.
    if (fd < 0 || fd >= n) continue;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, n);
    if (moved < 0) return Errorf("fork/exec {}: {}", spec.path, fs::ErrnoMessage(errno));
    // The file actions record only numbers, so the copies have to stay open until posix_spawn has
    // run.
    copies.emplace_back(moved);
    fd = moved;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (tty) {
    // The session is made before the file actions run, so opening the terminal without
    // O_NOCTTY makes it the child's controlling terminal.
    posix_spawn_file_actions_addopen(&fa, 0, spec.terminal.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa, 0, 1);
    posix_spawn_file_actions_adddup2(&fa, 0, 2);
  }
  for (int i = first; i < n; ++i) {
    if (src[i] < 0) {
      posix_spawn_file_actions_addopen(&fa, i, "/dev/null", O_RDWR, 0);
    } else {
      posix_spawn_file_actions_adddup2(&fa, src[i], i);
    }
  }
  // Comes after the terminal is opened, so a relative terminal path is resolved in the caller's
  // folder, but a relative spec.path in the new one.
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str());
  // Descriptors someone else left inheritable must not reach the child either.
  posix_spawn_file_actions_addclosefrom_np(&fa, n);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // The mask and the default set are ignored unless their flags are given.
  posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                     (tty ? POSIX_SPAWN_SETSID : 0)));
  std::vector<char*> cargv = cStrings(spec.argv), cenv = cStrings(spec.env);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, spec.path.c_str(), &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number; errno is not the place to look.
  if (rc != 0) return Errorf("fork/exec {}: {}", spec.path, fs::ErrnoMessage(rc));
  return pid;
}

namespace {

// Owns both ends of a pipe, -1 meaning closed. closeFd resets the number so that the destructor
// cannot close a descriptor that has since been reused.
struct Pipe {
  int r = -1, w = -1;
  bool open() {
    int fds[2];
    // Close-on-exec keeps our ends out of the child: one holding the write end of its own stdin
    // would never see it end.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
  static void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Pipe() {
    closeFd(r);
    closeFd(w);
  }
};

// Forks on behalf of callers whose children must die with the process: PR_SET_PDEATHSIG
// fires when the forking thread ends, so the fork happens on a thread that never does.
class Forker {
 public:
  static Forker& Get() {
    static Forker* f = new Forker();  // never destroyed: its thread outlives every caller
    return *f;
  }
  template <typename F>
  auto Run(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto fut = task.get_future();
    {
      std::lock_guard lock(mu_);
      // The queue holds a lambda because std::function needs a copyable target and packaged_task
      // can only be moved. It refers to the caller's `task`, and the caller waits in get() below.
      jobs_.emplace_back([&task] { task(); });
    }
    cv_.notify_one();
    return fut.get();
  }

 private:
  Forker() {
    std::thread([this] {
      SetThreadName("forker");
      while (true) {
        // The job is taken out under the lock but run without it, so callers can queue more
        // meanwhile. Jobs run one at a time, in order.
        std::function<void()> job;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

// Returns once exec has succeeded or failed. The argument arrays are built before the fork,
// because allocating memory in the child is not async-signal-safe.
Result<pid_t> forkExec(const StartSpec& spec) {
  std::vector<char*> cargv = cStrings(spec.argv), cenv = cStrings(spec.env);
  // The three descriptors above 2, so that placing one cannot overwrite another.
  int src[3] = {spec.stdinFd, spec.stdoutFd, spec.stderrFd};
  int moved[3] = {-1, -1, -1};
  auto cleanup = [&] {
    for (int& fd : moved) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  };
  for (int i = 0; i < 3; ++i) {
    // Fails for a descriptor that is not open, so all three must be given; -1 does not mean
    // /dev/null here.
    moved[i] = ::fcntl(src[i], F_DUPFD_CLOEXEC, 3);
    if (moved[i] < 0) {
      int e = errno;
      cleanup();
      return Errorf("fork/exec {}: {}", spec.path, fs::ErrnoMessage(e));
    }
  }
  // Tells the parent how exec went. Success closes the child's write end and the parent reads 0
  // bytes; a failed chdir or exec writes its errno first. The close_range call in the child only
  // marks descriptors close-on-exec, so this pipe still works if execve fails.
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    int e = errno;
    cleanup();
    return Errorf("fork/exec {}: {}", spec.path, fs::ErrnoMessage(e));
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::close(errPipe[0]);
    if (spec.dieWithUs) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent ended before prctl took effect, the death signal would never come; a changed
      // parent pid shows that.
      if (::getppid() != parent) ::_exit(127);
    }
    if (spec.ownSession) ::setsid();
    // The copies lie at 3 or above, so each dup2 has a different target and clears close-on-exec
    // on it.
    for (int i = 0; i < 3; ++i) ::dup2(moved[i], i);
    if (!spec.dir.empty() && ::chdir(spec.dir.c_str()) != 0) {
      int e = errno;
      (void)!::write(errPipe[1], &e, sizeof e);
      ::_exit(127);
    }
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) {
      if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
    }
    ::execve(spec.path.c_str(), cargv.data(), cenv.data());
    int e = errno;
    (void)!::write(errPipe[1], &e, sizeof e);
    ::_exit(127);
  }
  // Saved before the closes below can overwrite it.
  int forkErr = errno;
  ::close(errPipe[1]);
  cleanup();
  if (pid < 0) {
    ::close(errPipe[0]);
    return Errorf("fork/exec {}: {}", spec.path, fs::ErrnoMessage(forkErr));
  }
  // The parent's write end must be closed by now, or this read would never see the end of the
  // pipe.
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(errPipe[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(errPipe[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    // The caller gets no pid for a failed start, so the child is reaped here and leaves no zombie.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Errorf("fork/exec {}: {}", spec.path, fs::ErrnoMessage(childErr));
  }
  return pid;
}

// Whole seconds as "2s" for 2000, anything else in milliseconds: 1500 gives "1500ms".
std::string durationText(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

// Borrows the input, environment and folder, which must last until runPiped returns.
struct pipedRun {
  std::string_view stdinData;
  const std::vector<std::string>* env = nullptr;
  const std::string* dir = nullptr;
  bool mergeStderr = false;
  bool ownSession = false;
  bool dieWithUs = false;
  std::optional<std::chrono::milliseconds> timeout;  // none: as long as the child writes
  std::function<void(std::string_view)> onOut, onErr;
};

// When `started` is false, exitCode is still 0 and only `error` tells of the failure.
struct pipedResult {
  int exitCode = 0;
  Error error;
  bool started = false;
};

// Starts argv on three pipes, feeds stdin and hands both outputs on as they come, without
// blocking on any one of them; returns once both outputs have ended and the child is reaped.
pipedResult runPiped(const std::vector<std::string>& argv, const pipedRun& o) {
  pipedResult res;
  if (argv.empty()) {
    res.error = Error::New("exec: no command");
    return res;
  }
  std::string path = LookPath(argv[0]);
  if (path.empty()) {
    res.error = Errorf("exec: \"{}\": executable file not found in $PATH", argv[0]);
    return res;
  }
  Pipe in, out, err;
  // With merged output `err` stays unopened; its -1 keeps it out of the poll loop.
  if (!in.open() || !out.open() || (!o.mergeStderr && !err.open())) {
    res.error = Errorf("exec: pipe: {}", fs::ErrnoMessage(errno));
    return res;
  }
  const bool extraEnv = o.env && !o.env->empty();
  std::vector<std::string> envStrings = extraEnv ? MergeEnv(CurrentEnv(), *o.env) : CurrentEnv();
  const std::string dir = o.dir ? *o.dir : std::string();
  int errW = o.mergeStderr ? out.w : err.w;
  pid_t pid = -1;
  if (o.ownSession || o.dieWithUs) {
    auto started = Start({path, argv, envStrings, in.r, out.w, errW, dir, o.ownSession, o.dieWithUs});
    if (!started.ok()) {
      res.error = started.error();
      return res;
    }
    pid = *started;
  } else {
    auto spawned = Spawn({path, argv, envStrings, {in.r, out.w, errW}, dir});
    if (!spawned.ok()) {
      res.error = spawned.error();
      return res;
    }
    pid = *spawned;
  }
  // A write end kept open here would stop the output pipes from ever reporting their end.
  Pipe::closeFd(in.r);
  Pipe::closeFd(out.w);
  Pipe::closeFd(err.w);
  res.started = true;

  size_t inOff = 0;
  if (o.stdinData.empty()) Pipe::closeFd(in.w);
  // POLLOUT promises only some room. A blocking write of a large input could stall while the child
  // itself waits for us to read its output.
  if (in.w >= 0) ::fcntl(in.w, F_SETFL, O_NONBLOCK);
  const auto start = std::chrono::steady_clock::now();
  bool timedOut = false;
  char buf[65536];
  // A closed descriptor is -1 and drops out of the next round. Output ends when every holder of
  // the write end has closed it, which may be later than the child's exit.
  while (out.r >= 0 || err.r >= 0 || in.w >= 0) {
    pollfd fds[3];
    int n = 0;
    int iOut = -1, iErr = -1, iIn = -1;
    if (out.r >= 0) iOut = n, fds[n++] = {out.r, POLLIN, 0};
    if (err.r >= 0) iErr = n, fds[n++] = {err.r, POLLIN, 0};
    if (in.w >= 0) iIn = n, fds[n++] = {in.w, POLLOUT, 0};
    int waitMs = -1;
    if (o.timeout) {
      // Worked out anew each round, so the timeout bounds the whole exchange and not each wait:
      // with 5000 ms allowed and 1200 spent, poll gets 3800.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + *o.timeout -
                                                                        std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timedOut = true;
        break;
      }
      waitMs = static_cast<int>(left.count());
    }
    int pr = ::poll(fds, static_cast<nfds_t>(n), waitMs);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Nothing came in time; the check at the top of the loop then finds no time left.
    if (pr == 0) continue;
    auto drain = [&](int idx, int& fd, const std::function<void(std::string_view)>& to) {
      // POLLHUP can arrive while data is still buffered, so the end is taken from a read of 0. One
      // read per round gives the other pipes their turn.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        to(std::string_view(buf, static_cast<size_t>(r)));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        Pipe::closeFd(fd);
      }
    };
    drain(iOut, out.r, o.onOut);
    drain(iErr, err.r, o.onErr);
    if (iIn >= 0 && (fds[iIn].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w;
      int werr = 0;
      {
        SigpipeGuard guard;  // a child that exits without reading all of its input
        w = ::write(in.w, o.stdinData.data() + inOff, o.stdinData.size() - inOff);
        // Kept before the guard's work can change errno.
        werr = errno;
        if (w < 0 && werr == EPIPE) guard.consume();
      }
      if (w > 0) inOff += static_cast<size_t>(w);
      // Closing tells the child its input is complete. A child that stopped reading is no error of
      // the run: its output is still collected.
      if ((w < 0 && werr != EAGAIN && werr != EINTR) || inOff >= o.stdinData.size()) Pipe::closeFd(in.w);
    }
  }
  // Must come before waitpid, which would otherwise wait for as long as the child cares to run.
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Tested first, since the status of a child killed above would read as "killed".
  if (timedOut) {
    res.exitCode = -1;
    res.error = Errorf("{}: timed out after {}", argv[0], durationText(*o.timeout));
  } else if (WIFSIGNALED(status)) {
    res.exitCode = -1;
    int sig = WTERMSIG(status);
    res.error = Errorf("signal: {}", sig == SIGKILL ? std::string("killed") : std::string(strsignal(sig)));
  } else {
    res.exitCode = WEXITSTATUS(status);
    if (res.exitCode != 0) res.error = Errorf("exit status {}", res.exitCode);
  }
  return res;
}

}  // namespace

// The whole output is held in memory. A non-zero exit is an error as well: exit 3 gives exitCode 3
// and "exit status 3". With mergeStderr, output.err stays empty.
RunResult Run(const std::vector<std::string>& argv, const Options& opts) {
  RunResult res;
  pipedRun o;
  o.stdinData = opts.stdinData;
  o.env = &opts.env;
  o.dir = &opts.dir;
  o.mergeStderr = opts.mergeStderr;
  o.ownSession = opts.ownSession;
  o.dieWithUs = opts.dieWithUs;
  o.timeout = opts.timeout;
  o.onOut = [&](std::string_view d) { res.output.out.append(d); };
  o.onErr = [&](std::string_view d) { res.output.err.append(d); };
  pipedResult r = runPiped(argv, o);
  res.output.exitCode = r.exitCode;
  res.error = std::move(r.error);
  return res;
}

StreamResult Stream(const std::vector<std::string>& argv, const StreamOptions& opts,
                    const std::function<void(std::string_view)>& onStdout) {
  StreamResult res;
  pipedRun o;
  o.stdinData = opts.stdinData;
  o.env = &opts.env;
  o.dir = &opts.dir;
  // Calling an empty std::function throws, so a missing callback becomes one that discards.
  o.onOut = onStdout ? onStdout : [](std::string_view) {};
  o.onErr = [&](std::string_view d) {
    // The min keeps the unsigned subtraction from wrapping. With a limit of 10 and 8 bytes held, a
    // chunk of 5 has room for 2 and sets errTruncated. Later chunks are still read, so the child
    // does not block on a full pipe.
    size_t room = opts.maxStderrBytes - std::min(opts.maxStderrBytes, res.err.size());
    if (d.size() > room) res.errTruncated = true;
    res.err.append(d.substr(0, room));
  };
  pipedResult r = runPiped(argv, o);
  res.started = r.started;
  res.exitCode = r.exitCode;
  res.error = std::move(r.error);
  return res;
}

Result<pid_t> Start(const StartSpec& spec) {
  if (!spec.dieWithUs) return forkExec(spec);
  // The death signal is tied to the forking thread, so a short-lived caller must not fork by
  // itself. Run blocks until forkExec is done, which keeps `spec` valid.
  return Forker::Get().Run([&spec] { return forkExec(spec); });
}

Runner DefaultRunner() { return [](const std::vector<std::string>& argv, const Options& o) { return Run(argv, o); }; }

}  // namespace common::exec
