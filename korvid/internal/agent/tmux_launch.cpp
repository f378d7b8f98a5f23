#include "korvid/internal/agent/tmux_launch.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>

#include "common/exec.h"
#include "common/fsutil.h"
#include "common/gofmt.h"
#include "common/tmux.h"
#include "common/utf8.h"
#include "korvid/internal/pty/process.h"
#include "korvid/internal/scanner/env.h"

namespace korvid::agent {

using common::Error;

namespace {

// The server sets these for each pane itself.
bool paneOwnVariable(std::string_view kv) { return kv.starts_with("TMUX=") || kv.starts_with("TMUX_PANE="); }

}  // namespace

std::string OwnTmuxSocket() {
  return fmt::format("{}/tmux-{}/{}", scanner::CurrentEnvironment()->tmuxSocketRoot, ::geteuid(), kOwnTmuxServerName);
}

common::Result<OwnPane> StartInOwnTmux(const std::string& cmd, const std::vector<std::string>& args,
                                       const std::string& dir, const std::vector<std::string>& extraEnv) {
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
  std::vector<std::string> argv = common::tmux::Argv(socket);
  argv.insert(argv.end(), {"-f", "/dev/null", "set-option", "-g", "update-environment", common::tmux::Arg(names), ";",
                           "new-session", "-d", "-x", std::to_string(kOwnPaneCols), "-y", std::to_string(kOwnPaneRows),
                           "-P", "-F", "#{pane_id} #{pane_pid}"});
  if (!dir.empty()) argv.insert(argv.end(), {"-c", common::tmux::Arg(dir)});
  argv.push_back("--");
  argv.push_back(common::tmux::Arg(*path));
  for (const std::string& a : args) argv.push_back(common::tmux::Arg(a));

  common::exec::Options opts;
  opts.timeout = kTmuxCallTimeout;
  opts.mergeStderr = true;
  opts.env = extraEnv;
  auto res = common::exec::Run(argv, opts);
  const std::string& out = res.output.out;
  const Error& err = res.error;
  std::string_view line = common::utf8::TrimSpace(out);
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

bool KillIfOwnPane(const TmuxPane& pane) {
  if (pane.target.empty() || pane.socket != OwnTmuxSocket()) return false;
  const std::string target = common::tmux::Arg(common::tmux::ExactTarget(pane.target));
  // As a child of ours is killed: Codex's wrapper outlives the SIGHUP of a closed pane, waiting
  // for a TUI that does too. The pane's first process leads its own group; what left that group
  // (Codex's shared background server) lives on, as it does after a TUI started by hand.
  auto [pid, err] = runTmuxDisplayMessage(pane.socket, target, "#{pane_pid}");
  int leader = 0;
  if (!err) std::from_chars(pid.data(), pid.data() + pid.size(), leader);
  if (leader > 1) (void)::kill(-leader, SIGKILL);
  // One that is already gone is no error.
  (void)runTmux(pane.socket, {"kill-pane", "-t", target}, "");
  return true;
}

}  // namespace korvid::agent
