/*
 * Dates session files and tmux panes, then orders a folder's session files by how well they fit a
 * pane. A file's time comes from the JSON lines at its end, with the file's modification time as
 * the fallback. A pane's time comes from tmux, either by a direct query or from a list kept per
 * socket, which a mutex guards and callers share for a short while. Both kinds of time are
 * wall-clock points, so the filter can subtract one from the other.
 */
#include "korvid/internal/scanner/session_activity.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>

#include "common/json.h"
#include "common/tmux.h"
#include "common/utf8.h"
#include "korvid/internal/scanner/env.h"
#include "korvid/internal/scanner/fileutil.h"

namespace korvid::scanner {

// Walks the tail backwards and returns the first timestamp that parses, so the last one in file
// order wins and no times are compared. A line cut off at the start of the tail, or half written
// at its end, fails a test and is passed over.
common::SysTime getLastActivityTime(const std::string& path) {
  auto f = openSessionFile(path);
  if (!f.ok()) return {};
  auto tail = common::fs::ReadTail(*f, kActivityTailBytes, path);
  if (!tail.ok()) return {};
  std::string_view rest(*tail);
  while (!rest.empty()) {
    size_t nl = rest.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
    line = common::utf8::TrimSpace(line);
    // Only lines that can carry a timestamp are worth parsing.
    if (line.empty() || line.front() != '{' || line.find("\"timestamp\"") == std::string_view::npos) continue;
    auto obj = common::json::ParseObject(line);
    if (!obj) continue;
    auto ts = common::json::GetString(*obj, "timestamp");
    if (ts.empty()) continue;
    if (auto t = common::ParseRFC3339(ts)) return *t;
  }
  return modTime(f->st);
}

namespace {

// tmux's activity text as a point in time; none for nothing, "0" or anything else unusable.
std::optional<common::SysTime> activityTime(std::string_view text) {
  std::string_view out = common::utf8::TrimSpace(text);
  if (out.empty() || out == "0") return std::nullopt;
  int64_t secs = 0;
  auto [p, ec] = std::from_chars(out.data(), out.data() + out.size(), secs);
  // The whole text must be a positive number: "17x" stops early, a value too big for 64 bits sets
  // ec, and both give none.
  if (ec != std::errc() || p != out.data() + out.size() || secs <= 0) return std::nullopt;
  return common::SysTime(std::chrono::seconds(secs));
}

// Whether tmux lists the target as it is: a pane id or "session:window.pane".
bool listedForm(std::string_view target) {
  if (!target.empty() && target.front() == '%') return true;
  // The last colon splits the target: "work:1.0" leaves "1.0" and passes, while "work:1" has no
  // dot and "work:main.0" has letters, so both fail.
  size_t colon = target.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view wp = target.substr(colon + 1);
  size_t dot = wp.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == wp.size()) return false;
  return std::all_of(wp.begin(), wp.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); }) &&
         std::count(wp.begin(), wp.end(), '.') == 1;
}

struct PaneList {
  // Held weakly, so a cached list doesn't keep an old environment alive.
  std::weak_ptr<const Environment> env;  // the list belongs to the environment that read it
  common::SysTime readAt{};
  bool ok = false;
  std::map<std::string, std::optional<common::SysTime>, std::less<>> byTarget;  // "%id" and "s:w.p"
};

}  // namespace

std::optional<common::SysTime> sharedPaneLastActivity(const std::string& tmuxTarget, const std::string& tmuxSocket) {
  std::string_view target = tmuxTarget;
  // Listed rows carry no leading "=", so it is dropped for the lookup; the one-by-one query still
  // gets the target as it was passed.
  if (!target.empty() && target.front() == '=') target.remove_prefix(1);
  if (!listedForm(target)) return getPaneLastActivity(tmuxTarget, tmuxSocket);

  static std::mutex mu;
  static auto& lists = *new std::map<std::string, PaneList>;  // by socket; never destroyed
  auto env = CurrentEnvironment();
  const common::SysTime now = Now();
  // Held across the read: the watchers waiting here want the same list.
  std::lock_guard lock(mu);
  PaneList& l = lists[tmuxSocket];
  // A list 1.9 s old is reused and one 2 s old is read again, as is one dated later than now.
  // Failed reads are kept just as long, so a server that doesn't answer isn't asked by every
  // caller.
  if (l.env.lock() != env || now < l.readAt || now - l.readAt >= kPaneListReuse) {
    l = PaneList{env, now};
    auto r = RunTmux(tmuxSocket, {"list-panes", "-a", "-F",
                                  "#{pane_id}\t#{session_name}:#{window_index}.#{pane_index}\t#{pane_activity}\t#{window_activity}"});
    l.ok = !r.error;
    std::string_view rest = r.output.out;
    while (l.ok && !rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view row = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      std::string_view f[4];
      size_t n = 0;
      // Three tabs are split off and the remainder is the fourth field.
      // "%3\twork:1.0\t\t1700000000" leaves f[2] empty, so the time comes from f[3].
      for (; n < 3; ++n) {
        size_t tab = row.find('\t');
        if (tab == std::string_view::npos) break;
        f[n] = row.substr(0, tab);
        row.remove_prefix(tab + 1);
      }
      if (n != 3) continue;
      f[3] = row;
      // tmux 3.3 has no pane_activity and prints nothing for it: the window's stands in.
      std::optional<common::SysTime> at = common::utf8::TrimSpace(f[2]).empty() ? activityTime(f[3]) : activityTime(f[2]);
      // The keys are copied because the views point into this command's output. A key seen before
      // keeps its first time.
      l.byTarget.emplace(std::string(f[0]), at);
      l.byTarget.emplace(std::string(f[1]), at);
    }
  }
  if (!l.ok) return std::nullopt;
  auto it = l.byTarget.find(target);
  return it == l.byTarget.end() ? std::nullopt : it->second;
}

std::optional<common::SysTime> getPaneLastActivity(const std::string& tmuxTarget, const std::string& tmuxSocket) {
  if (tmuxTarget.empty()) return std::nullopt;
  auto display = [&](const char* format) {
    return RunTmux(tmuxSocket, {"display", "-t", common::tmux::ExactTarget(tmuxTarget), "-p", format});
  };
  auto r = display("#{pane_activity}");
  if (r.error) return std::nullopt;
  std::string_view out = common::utf8::TrimSpace(r.output.out);
  // tmux 3.3 has no pane_activity and prints nothing for it; its window's activity is the
  // nearest it knows.
  if (out.empty()) {
    r = display("#{window_activity}");
    if (r.error) return std::nullopt;
    // The view must be taken again, since assigning r replaced the text it pointed into.
    out = common::utf8::TrimSpace(r.output.out);
  }
  return activityTime(out);
}

std::vector<SessionCandidate> listSessionCandidates(const std::string& dir) {
  std::vector<SessionCandidate> out;
  auto entries = readDirSorted(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.isDir || !endsWith(e.name, ".jsonl")) continue;
    std::string path = dir + "/" + e.name;
    if (path.find("subagents/") != std::string::npos) continue;
    // The 6 is the length of ".jsonl". A file that can't be read stays a candidate with the zero
    // time.
    out.push_back({e.name.substr(0, e.name.size() - 6), path, getLastActivityTime(path)});
  }
  return out;
}

std::vector<SessionCandidate> filterByPaneActivity(std::vector<SessionCandidate> candidates,
                                                   std::optional<common::SysTime> paneActivity,
                                                   std::chrono::nanoseconds window) {
  auto byRecency = [](const SessionCandidate& a, const SessionCandidate& b) { return a.LastActivity > b.LastActivity; };
  if (!paneActivity) {
    std::sort(candidates.begin(), candidates.end(), byRecency);
    return candidates;
  }
  auto dist = [&](const SessionCandidate& c) {
    auto d = c.LastActivity - *paneActivity;
    return d < d.zero() ? -d : d;
  };
  auto byDistance = [&](const SessionCandidate& a, const SessionCandidate& b) {
    auto da = dist(a), db = dist(b);
    if (da != db) return da < db;
    return byRecency(a, b);
  };
  std::vector<SessionCandidate> near;
  for (const auto& c : candidates) {
    // The window counts both ways and includes its edge: with a pane at 12:00 and 5 minutes, 11:57
    // and 12:04 stay, in that order, and 11:50 goes.
    if (dist(c) <= window) near.push_back(c);
  }
  if (near.empty()) near = std::move(candidates);
  std::sort(near.begin(), near.end(), byDistance);
  return near;
}

}  // namespace korvid::scanner
