#pragma once
// Agent CLIs the daemon starts in a pane of its own tmux server instead of on a terminal of
// its own: a full-screen CLI there gets a real terminal's answers to its queries, and it
// outlives a restart of the daemon, which finds it again in that pane.
#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"
#include "korvid/internal/agent/input.h"

namespace korvid::agent {

// The server's name under the tmux socket folder; `tmux -L korvid attach` shows the agents.
inline constexpr const char* kOwnTmuxServerName = "korvid";
// Panes are as roomy as the daemon's own terminals.
inline constexpr int kOwnPaneCols = 200;
inline constexpr int kOwnPaneRows = 50;
// What a server that did not answer in time still gets to end a pane or session of ours.
inline constexpr std::chrono::minutes kTmuxCleanupBound{10};

// <tmux socket root>/tmux-<uid>/korvid: the path the process scan reports for its panes.
std::string OwnTmuxSocket();

struct OwnPane {
  TmuxPane pane;  // the pane id ("%3") on OwnTmuxSocket()
  int pid = 0;    // the CLI's process, the pane's first
};

// Starts `cmd` with `args` in `dir` in a new detached session of the daemon's server, with our
// environment followed by `extraEnv` (a later entry for a name wins). The executable is found
// as for a child on a terminal, with the same errors. tmux has `bound` to answer.
common::Result<OwnPane> StartInOwnTmux(const std::string& cmd, const std::vector<std::string>& args,
                                       const std::string& dir, const std::vector<std::string>& extraEnv,
                                       std::chrono::milliseconds bound = kTmuxCallTimeout);

// Ends the pane when it is one of the daemon's server; panes of any other server are the
// user's and are left alone (false).
bool KillIfOwnPane(const TmuxPane& pane, const TmuxRunner& run = runTmux);

}  // namespace korvid::agent
