/*
 * Keeps one process-wide environment behind a mutex and routes the scanner's paths, clock and
 * helper programs through it. Readers take a shared snapshot and use it outside the lock, so a
 * replacement never changes or frees what a running call holds. The helpers fetch the current
 * snapshot on each call and fall back to the real implementation where a hook is empty.
 */
#include "korvid/internal/scanner/env.h"

#include <cstdlib>
#include <mutex>

#include "common/fsutil.h"
#include "common/tmux.h"

namespace korvid::scanner {
namespace {

// Guards the pointer only; the environments themselves are const.
std::mutex envMu;
// Never destroyed: polls on the shared scheduler's threads may still read it while the
// process exits and runs static destructors.
std::shared_ptr<const Environment>& envSlot() {
  static auto* env = new std::shared_ptr<const Environment>(std::make_shared<const Environment>());
  return *env;
}

}  // namespace

std::string DefaultTmuxSocketRoot() {
  // tmux itself puts its socket folders there; a server on another socket of ours would not be
  // found under /tmp.
  const char* dir = std::getenv("TMUX_TMPDIR");
  // An empty variable counts as unset.
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

std::shared_ptr<const Environment> CurrentEnvironment() {
  std::lock_guard lk(envMu);
  return envSlot();
}

std::shared_ptr<const Environment> SetEnvironment(Environment env) {
  auto next = std::make_shared<const Environment>(std::move(env));
  std::lock_guard lk(envMu);
  auto prev = envSlot();
  envSlot() = std::move(next);
  return prev;
}

void RestoreEnvironment(std::shared_ptr<const Environment> previous) {
  // Null restores the defaults, so the slot never holds a null pointer for readers to dereference.
  if (!previous) previous = std::make_shared<const Environment>();
  std::lock_guard lk(envMu);
  envSlot() = std::move(previous);
}

std::string ProcPath(int pid, const std::string& leaf) {
  std::string p = CurrentEnvironment()->procRoot + "/" + std::to_string(pid);
  if (!leaf.empty()) p += "/" + leaf;
  return p;
}

std::vector<std::string> SplitNUL(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    size_t z = s.find('\0', i);
    // "a\0b\0" gives "a", "b" and "", and empty input gives one empty entry.
    out.emplace_back(s.substr(i, z == std::string_view::npos ? std::string_view::npos : z - i));
    if (z == std::string_view::npos) return out;
    i = z + 1;
  }
}

std::string HomeDir() {
  auto env = CurrentEnvironment();
  // A home set to an empty string is returned as it is, without the fallback.
  if (env->home) return *env->home;
  return common::fs::HomeDir();
}

common::SysTime Now() {
  auto env = CurrentEnvironment();
  return env->now ? env->now() : common::Now();
}

common::exec::RunResult RunCommand(const std::vector<std::string>& argv) {
  auto env = CurrentEnvironment();
  common::exec::Options opts;
  opts.timeout = env->commandTimeout;
  if (env->runner) return env->runner(argv, opts);
  return common::exec::Run(argv, opts);
}

common::exec::RunResult RunTmux(const std::string& socket, const std::vector<std::string>& args) {
  std::vector<std::string> argv = common::tmux::Argv(socket);
  for (const std::string& a : args) argv.push_back(common::tmux::Arg(a));
  return RunCommand(argv);
}

}  // namespace korvid::scanner
