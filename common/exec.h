#pragma once
// Running helper programs (tmux, lsof, ps, ...) on an argument vector, never through a shell,
// with a time limit so a wedged program cannot stall the caller.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace common::exec {

using namespace std::chrono_literals;

constexpr auto kDefaultTimeout = 10s;

struct Options {
  std::chrono::milliseconds timeout = kDefaultTimeout;
  // Written to the child's standard input, then closed; the caller's bytes, not a copy (a paste
  // of a large message), so they must outlive the call.
  std::string_view stdinData{};
  bool mergeStderr = false;        // standard error into the same buffer as standard output
  std::vector<std::string> env{};  // "K=V" added to the environment; later entries win
  std::string dir{};               // working directory; empty keeps ours
  // A session of its own (no controlling terminal, so nothing can prompt on ours), and killed
  // when this process ends however it ends.
  bool ownSession = false;
  bool dieWithUs = false;
};

struct Output {
  int exitCode = 0;     // -1 when ended by a signal
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up on PATH when it has no '/'). The error is set when the program could
// not start ("exec: \"x\": executable file not found in $PATH"), exited non-zero ("exit status N",
// with the output still in the result), was killed ("signal: killed"), or ran past the timeout
// ("<name>: timed out after <d>").
struct RunResult {
  Output output;
  Error error;
};
RunResult Run(const std::vector<std::string>& argv, const Options& opts = {});

// A long-running child whose output is wanted as it comes: no time limit, standard output
// handed on piece by piece, standard error kept apart and bounded (the rest is read and dropped,
// so the child never blocks on a full pipe).
constexpr size_t kDefaultMaxStderrBytes = 64 << 10;
struct StreamOptions {
  std::string stdinData{};         // written to the child's standard input, then closed
  std::vector<std::string> env{};  // "K=V" added to the environment; later entries win
  std::string dir{};               // working directory; empty keeps ours
  size_t maxStderrBytes = kDefaultMaxStderrBytes;
};
struct StreamResult {
  bool started = false;  // false: the error tells why it could not start
  int exitCode = 0;      // -1 when ended by a signal
  std::string err;       // standard error, at most maxStderrBytes of it
  bool errTruncated = false;
  Error error;           // as Run's, without the time limit
};
// Returns once standard output and error have both ended and the child has been reaped;
// `onStdout` runs on the calling thread.
StreamResult Stream(const std::vector<std::string>& argv, const StreamOptions& opts,
                    const std::function<void(std::string_view)>& onStdout);

// A replaceable runner, for code whose tests stand in for tmux or lsof.
using Runner = std::function<RunResult(const std::vector<std::string>& argv, const Options& opts)>;
Runner DefaultRunner();

// Starts `path` with `argv` and the environment `env` (all of it), with the three descriptors
// as its standard input, output and error and nothing else. With `dieWithUs` the child is
// forked from a thread that lives as long as the process, so it is signalled only when the
// process ends, not when the calling thread does. Exec failures are reported here.
struct StartSpec {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  int stdinFd = -1, stdoutFd = -1, stderrFd = -1;
  std::string dir{};
  bool ownSession = false;
  bool dieWithUs = false;
};
Result<pid_t> Start(const StartSpec& spec);

// Starts `path` with `argv` and the environment `env` (all of it) by posix_spawn: fds[i]
// becomes the child's descriptor i (-1 opens /dev/null there), whatever numbers the sources
// have, and nothing else is inherited. Signals start at their defaults with an empty mask.
// With `terminal` (a terminal device's path) the child leads a session of its own whose
// controlling terminal that device is, opened as its descriptors 0, 1 and 2 in place of fds[0..2].
struct SpawnSpec {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::vector<int> fds;
  std::string dir{};
  std::string terminal{};
};
Result<pid_t> Spawn(const SpawnSpec& spec);

// The full path of an executable found on PATH, or empty.
std::string LookPath(const std::string& name);

// The environment `base` with `extra` applied; for a repeated name the later entry wins.
std::vector<std::string> MergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& extra);
std::vector<std::string> CurrentEnv();

// Signal dispositions reset to default and an empty mask, for children we start ourselves.
void ResetSignalsForChild();

}  // namespace common::exec
