#pragma once
// When a session file was last written to, when a tmux pane last showed output, and the
// candidate session files of a folder in the order that makes the right one likely first.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/timefmt.h"

namespace korvid::scanner {

using namespace std::chrono_literals;

constexpr size_t kActivityTailBytes = 8192;  // last activity is read from a file's last 8 KiB
constexpr auto kPaneActivityWindow = 5min;    // candidates this close to the pane's activity win

// One session file that could be an agent's current one.
struct SessionCandidate {
  std::string SessionID;  // the file's base name without ".jsonl"
  std::string JSONLPath;
  common::SysTime LastActivity{};
};

// The newest RFC 3339 `timestamp` in the file's last 8 KiB, else its modification time; the
// zero time when the file cannot be opened or read.
common::SysTime getLastActivityTime(const std::string& path);

// `tmux display -t <target> -p "#{pane_activity}"` as a point in time, or "#{window_activity}"
// where the former prints nothing; none when the target is empty, the command fails or prints
// nothing usable. An empty socket asks the default server.
std::optional<common::SysTime> getPaneLastActivity(const std::string& tmuxTarget, const std::string& tmuxSocket = {});

// The same answer, read from one `tmux list-panes -a` per server that serves every question
// asked of that server within kPaneListReuse (all watchers refreshing in one pass share it).
// Targets that are neither a pane id nor "session:window.pane" are asked one by one.
constexpr auto kPaneListReuse = 2s;
std::optional<common::SysTime> sharedPaneLastActivity(const std::string& tmuxTarget, const std::string& tmuxSocket = {});

// Every "*.jsonl" file directly in dir (not under "subagents/"), in name order.
std::vector<SessionCandidate> listSessionCandidates(const std::string& dir);

// Without a pane time: all, most recent first. With one: those within `window` of it (all
// when none is), closest first, equal distances most recent first.
std::vector<SessionCandidate> filterByPaneActivity(std::vector<SessionCandidate> candidates,
                                                   std::optional<common::SysTime> paneActivity,
                                                   std::chrono::nanoseconds window);

}  // namespace korvid::scanner
