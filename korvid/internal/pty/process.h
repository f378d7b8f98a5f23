#pragma once
// An agent CLI that the daemon started itself, on a pseudo-terminal or on plain pipes.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace korvid::pty {

// Read found the end of the output pipe (the child and everyone holding the pipe are gone).
extern const common::Error ErrEOF;
// Read, Write or CloseStdin after Kill closed the descriptors.
extern const common::Error ErrClosed;
// Write gave up: the child took none of the input for the write's bound.
extern const common::Error ErrInputStalled;

// A child that takes nothing of its input for this long fails the write: a CLI that stopped
// reading must not hold its caller, nor whoever waits behind it, for ever.
inline constexpr std::chrono::milliseconds kWriteStallTimeout{10000};

class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Pipe mode: closes the standard-input pipe so the child sees the end of its input.
  // Terminal mode: nothing.
  common::Error CloseStdin();
  // SIGKILL to the child, then our descriptors are released. Does not wait for the child.
  // A Read or Write in progress on another task returns ErrClosed; the descriptor itself is
  // closed once no call uses it any more, so its number is never touched after reuse.
  common::Error Kill();
  int Pid() const { return pid_; }
  // Output of the child: ErrEOF at the end of a pipe; on a terminal the input/output error
  // the master side reports once the child's side is gone.
  common::Result<size_t> Read(char* buf, size_t len);
  bool UsePTY() const { return usePTY_; }
  // Waits for the end of the child and reaps it; any number of callers, on any tasks, all get
  // the same result ("exit status N", "signal: killed", or no error).
  common::Error Wait();
  // All of `data` to the child's input, or an error (never SIGPIPE); ErrInputStalled when the
  // child took nothing for the write bound (part of `data` may have gone before).
  common::Result<size_t> Write(std::string_view data);
  // The write bound; kWriteStallTimeout unless set.
  void SetWriteTimeout(std::chrono::milliseconds d) { writeTimeoutMs_ = d.count(); }

 private:
  friend common::Result<std::shared_ptr<Process>> SpawnWithMode(const std::string&, const std::vector<std::string>&,
                                                                 const std::string&, bool,
                                                                 const std::vector<std::string>&);
  Process() = default;

  // Descriptor use: a call holds a use while it is inside poll/read/write.
  bool acquire(int which);
  void release(int which);
  bool closeLocked(int which);
  common::Error pollFor(int which, short events, int timeoutMs);

  enum { kOut = 0, kIn = 1 };  // kOut: ptmx or stdout pipe; kIn: stdin pipe (pipe mode)
  pid_t pid_ = 0;
  bool usePTY_ = false;
  std::atomic<int64_t> writeTimeoutMs_{kWriteStallTimeout.count()};

  mutable std::mutex mu_;
  int fd_[2] = {-1, -1};
  bool closing_[2] = {false, false};
  int inUse_[2] = {0, 0};
  int wake_[2] = {-1, -1};  // eventfds that wake the polls on a slot once it is closed

  std::mutex waitMu_;
  std::condition_variable waitCv_;
  bool waiting_ = false;
  bool reaped_ = false;
  common::Error waitErr_;
};

// Starts `name` with `args` in `dir` (empty: ours), on a pseudo-terminal (new session, the
// terminal as controlling terminal) or on pipes (standard error merged into standard output).
// The environment is ours followed by `extraEnv`, a later entry for a name winning. A failure
// leaves nothing running or open: "pty.Start: %w" or "stdin pipe: %w" / "stdout pipe: %w" /
// "start command: %w".
common::Result<std::shared_ptr<Process>> SpawnWithMode(const std::string& name, const std::vector<std::string>& args,
                                                        const std::string& dir, bool usePTY,
                                                        const std::vector<std::string>& extraEnv);

// The executable SpawnWithMode runs for `name`: the first of the user's tool folders that holds
// it, else `name` unchanged.
std::string ResolveExecutable(const std::string& name);

// The program SpawnWithMode would start for `name` in `dir` (empty: ours), or why it cannot:
// the executable is not found, or `dir` is not a folder.
common::Result<std::string> ExecutableIn(const std::string& name, const std::string& dir);

}  // namespace korvid::pty
