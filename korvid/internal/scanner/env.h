#pragma once
// What the scanner reads of the machine, in one replaceable place: the /proc and /home roots,
// the folder holding the tmux-<uid> socket folders, the home directory, the runner for tmux
// and lsof, and the clock. The defaults are the real ones; tests point them at fixtures.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/exec.h"
#include "common/timefmt.h"

namespace korvid::scanner {

using namespace std::chrono_literals;

// A tmux or lsof call that runs longer is abandoned, so a socket that never answers cannot
// stall a scan.
constexpr auto kCommandTimeout = 3s;

// Where tmux keeps its tmux-<uid> socket folders: $TMUX_TMPDIR, else /tmp.
std::string DefaultTmuxSocketRoot();

struct Environment {
  std::string procRoot = "/proc";
  std::string homeRoot = "/home";
  std::string tmuxSocketRoot = DefaultTmuxSocketRoot();  // sockets at <root>/tmux-*/<name>
  std::optional<std::string> home;      // unset: $HOME
  common::exec::Runner runner;          // empty: common::exec::Run
  std::chrono::milliseconds commandTimeout = kCommandTimeout;
  std::function<common::SysTime()> now;  // empty: common::Now
};

// The environment in force; a snapshot that stays valid while held.
std::shared_ptr<const Environment> CurrentEnvironment();
// Replaces the environment; returns the previous one.
std::shared_ptr<const Environment> SetEnvironment(Environment env);
void RestoreEnvironment(std::shared_ptr<const Environment> previous);

// Sets an environment for the lifetime of the object (tests).
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(Environment env) : previous_(SetEnvironment(std::move(env))) {}
  ~ScopedEnvironment() { RestoreEnvironment(previous_); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::shared_ptr<const Environment> previous_;
};

// Helpers over the current environment.
std::string ProcPath(int pid, const std::string& leaf);  // <procRoot>/<pid>/<leaf>
// The entries of a /proc cmdline or environ file: split at every NUL, so the NUL that ends the
// last one leaves an empty entry after it.
std::vector<std::string> SplitNUL(std::string_view s);
std::string HomeDir();                                   // empty when unknown
common::SysTime Now();
// Runs a helper program with the environment's runner and time limit.
common::exec::RunResult RunCommand(const std::vector<std::string>& argv);
// "tmux [-S <socket>] <args...>": an empty socket asks the default server.
common::exec::RunResult RunTmux(const std::string& socket, const std::vector<std::string>& args);

}  // namespace korvid::scanner
