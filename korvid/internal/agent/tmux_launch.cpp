#include "korvid/internal/agent/tmux_launch.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <thread>

#include "common/exec.h"
#include "common/fsutil.h"
#include "common/gofmt.h"
#include "common/random.h"
#include "common/thread.h"
#include "common/tmux.h"
#include "common/utf8.h"
#include "korvid/internal/pty/process.h"
#include "korvid/internal/scanner/env.h"

namespace korvid::agent {

using common::Error;

namespace {

// The server sets these for each pane itself.
bool paneOwnVariable(std::string_view kv) { return kv.starts_with("TMUX=") || kv.starts_with("TMUX_PANE="); }

// Ends the CLI of `pane` (a pane, or a session's pane) and then `kill` (kill-pane, kill-session)
// with its target; every call gets `bound`.
void endOwnTarget(const std::string& socket, const std::string& pane, const std::vector<std::string>& kill,
                  std::chrono::milliseconds bound) {
  common::exec::Options opts;
  opts.timeout = bound;
  auto argv = common::tmux::Argv(socket);
  argv.insert(argv.end(), {"display-message", "-p", "-t", common::tmux::Arg(pane), "#{pane_pid}"});
  auto shown = common::exec::Run(argv, opts);
  std::string_view pid = common::utf8::TrimSpace(shown.output.out);
  int leader = 0;
  if (!shown.error) std::from_chars(pid.data(), pid.data() + pid.size(), leader);
  // As a child of ours is killed: Codex's wrapper outlives the SIGHUP of a closed pane, waiting
  // for a TUI that does too. The pane's first process leads its own group; what left that group
  // (Codex's shared background server) lives on, as it does after a TUI started by hand.
  if (leader > 1) (void)::kill(-leader, SIGKILL);
  argv = common::tmux::Argv(socket);
  argv.insert(argv.end(), kill.begin(), kill.end());
  (void)common::exec::Run(argv, opts);  // one that is already gone is no error
}

// A server that did not answer may still carry out what it was asked once it runs again (a
// session made after its create was given up), or keep what it was to end: that is ended as
// soon as it answers, on a task of its own, so that nobody waits for it.
void endWhenTmuxAnswers(std::string socket, std::string pane, std::vector<std::string> kill) {
  std::thread([socket = std::move(socket), pane = std::move(pane), kill = std::move(kill)] {
    common::SetThreadName("tmux-cleanup");
    endOwnTarget(socket, pane, kill, kTmuxCleanupBound);
  }).detach();
}

}  // namespace

std::string OwnTmuxSocket() {
  return fmt::format("{}/tmux-{}/{}", scanner::CurrentEnvironment()->tmuxSocketRoot, ::geteuid(), kOwnTmuxServerName);
}

common::Result<OwnPane> StartInOwnTmux(const std::string& cmd, const std::vector<std::string>& args,
                                       const std::string& dir, const std::vector<std::string>& extraEnv,
                                       std::chrono::milliseconds bound) {
  auto path = pty::ExecutableIn(cmd, dir);
  if (!path.ok()) return Error::Wrap(path.error(), "tmux start");
  const std::string socket = OwnTmuxSocket();
  // tmux makes this folder only for -L; it must be ours alone, as tmux's own is.
  if (Error e = common::fs::MkdirAll(common::fs::Dir(socket), 0700)) return Error::Wrap(e, "tmux start");

  // The environment goes through the tmux client's own, never its arguments (anyone on the
  // machine can read those, and the server keeps its first client's). update-environment copies
  // every variable of ours into the new session, over what a server started by an earlier
  // daemon holds. No user configuration: its hooks and key tables are not for our panes.
  std::string names;
  for (const std::string& kv : common::exec::MergeEnv(common::exec::CurrentEnv(), extraEnv)) {
    if (paneOwnVariable(kv)) continue;
    if (!names.empty()) names.push_back(' ');
    names.append(kv, 0, kv.find('='));
  }
  // Named, so that a session the server makes after we gave up waiting can be found and ended.
  const std::string session = "korvid-" + common::RandomHex(6);
  std::vector<std::string> argv = common::tmux::Argv(socket);
  argv.insert(argv.end(), {"-f", "/dev/null", "set-option", "-g", "update-environment", common::tmux::Arg(names), ";",
                           "new-session", "-d", "-s", session, "-x", std::to_string(kOwnPaneCols), "-y",
                           std::to_string(kOwnPaneRows), "-P", "-F", "#{pane_id} #{pane_pid}"});
  if (!dir.empty()) argv.insert(argv.end(), {"-c", common::tmux::Arg(dir)});
  argv.push_back("--");
  argv.push_back(common::tmux::Arg(*path));
  for (const std::string& a : args) argv.push_back(common::tmux::Arg(a));

  common::exec::Options opts;
  opts.timeout = common::tmux::CallTimeout(bound);
  opts.mergeStderr = true;
  opts.env = extraEnv;
  auto res = common::exec::Run(argv, opts);
  const std::string& out = res.output.out;
  const Error err = common::tmux::RunError(res.error, bound);
  std::string_view line = common::utf8::TrimSpace(out);
  if (err.Is(common::tmux::ErrNoAnswer)) {
    endWhenTmuxAnswers(socket, "=" + session + ":", {"kill-session", "-t", "=" + session});
    return Error::Wrap(err, "tmux start");
  }
  if (err) {
    if (!line.empty()) return common::Errorf("tmux start: {}", line);
    return Error::Wrap(err, "tmux start");
  }
  OwnPane p;
  p.pane.socket = socket;
  size_t sp = line.find(' ');
  if (sp != std::string_view::npos) {
    p.pane.target = std::string(line.substr(0, sp));
    std::string_view pid = line.substr(sp + 1);
    std::from_chars(pid.data(), pid.data() + pid.size(), p.pid);
  }
  if (!p.pane.target.starts_with("%") || p.pid <= 0) {
    return common::Errorf("tmux start: unexpected answer {}", common::gofmt::Quote(std::string(line)));
  }
  return p;
}

bool KillIfOwnPane(const TmuxPane& pane, const TmuxRunner& run) {
  if (pane.target.empty() || pane.socket != OwnTmuxSocket()) return false;
  const std::string target = common::tmux::Arg(common::tmux::ExactTarget(pane.target));
  // As a child of ours is killed (see endOwnTarget).
  auto [pid, err] = runTmuxDisplayMessage(pane.socket, target, "#{pane_pid}", run);
  if (err.Is(common::tmux::ErrNoAnswer)) {
    endWhenTmuxAnswers(pane.socket, target, {"kill-pane", "-t", target});
    return true;
  }
  int leader = 0;
  if (!err) std::from_chars(pid.data(), pid.data() + pid.size(), leader);
  if (leader > 1) (void)::kill(-leader, SIGKILL);
  // One that is already gone is no error.
  auto [out, killErr] = run(pane.socket, {"kill-pane", "-t", target}, "");
  if (killErr.Is(common::tmux::ErrNoAnswer)) endWhenTmuxAnswers(pane.socket, target, {"kill-pane", "-t", target});
  return true;
}

}  // namespace korvid::agent
