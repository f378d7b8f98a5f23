#include "korvid/internal/scanner/session_activity.h"

#include <algorithm>
#include <charconv>

#include "common/json.h"
#include "common/tmux.h"
#include "common/utf8.h"
#include "korvid/internal/scanner/env.h"
#include "korvid/internal/scanner/fileutil.h"

namespace korvid::scanner {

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
    out = common::utf8::TrimSpace(r.output.out);
  }
  if (out.empty() || out == "0") return std::nullopt;
  int64_t secs = 0;
  auto [p, ec] = std::from_chars(out.data(), out.data() + out.size(), secs);
  if (ec != std::errc() || p != out.data() + out.size() || secs <= 0) return std::nullopt;
  return common::SysTime(std::chrono::seconds(secs));
}

std::vector<SessionCandidate> listSessionCandidates(const std::string& dir) {
  std::vector<SessionCandidate> out;
  auto entries = readDirSorted(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.isDir || !endsWith(e.name, ".jsonl")) continue;
    std::string path = dir + "/" + e.name;
    if (path.find("subagents/") != std::string::npos) continue;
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
    if (dist(c) <= window) near.push_back(c);
  }
  if (near.empty()) near = std::move(candidates);
  std::sort(near.begin(), near.end(), byDistance);
  return near;
}

}  // namespace korvid::scanner
