#pragma once
// Decides whether a transcript watcher should move to another session file of the same working
// directory: the process's own answer first, then freshness and liveness of the current file,
// then last activity, the tmux pane's activity and finally the text on the pane.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/timefmt.h"
#include "korvid/internal/watcher/watcher.h"

namespace korvid::watcher {

constexpr auto kRefreshInterval = 15s;          // Decide does real work at most this often
constexpr auto kSwitchGate = 10s;               // least time between two switches
constexpr auto kFreshFileWindow = 30s;          // a file written this recently is kept
constexpr auto kCandidateWindow = 300s;         // before startTime; older files never qualify
constexpr auto kPaneActivityWindow = 300s;      // each side of the pane's last activity
constexpr int kPaneMatchCandidates = 5;
constexpr int kPaneMatchFingerprints = 20;
constexpr size_t kPaneTextMinBytes = 20;
constexpr double kPaneMatchMinScore = 2.0;
constexpr double kPaneMatchMinMargin = 0.4;

// A pane on a non-default tmux server is named by its socket as well (empty: the default one).
using PaneActivityProbe =
    std::function<std::optional<common::SysTime>(const std::string& tmuxTarget, const std::string& tmuxSocket)>;
using PaneCaptureFunc = std::function<common::Result<std::string>(const std::string& tmuxTarget, const std::string& tmuxSocket)>;
using FingerprintExtractor = std::function<std::vector<std::string>(const std::string& path, int max)>;

// How the refresher reads tmux and the transcripts (tests stand in for both).
struct PaneHooks {
  PaneActivityProbe activity;         // empty: the scanner's pane-activity query
  PaneCaptureFunc capture;            // empty: capturePaneContent
  FingerprintExtractor fingerprints;  // empty: extractFingerprintsFromJSONL
};

class SessionRefresher {
 public:
  using KillFunc = std::function<bool(int pid)>;

  SessionRefresher(SessionProvider* provider, common::SysTime startTime, PaneHooks hooks = {});

  void SetPID(int pid) { pid_ = pid; }
  void SetWorkDir(std::string workDir) { workDir_ = std::move(workDir); }
  void SetTmuxTarget(std::string target, std::string socket = {}) {
    tmuxTarget_ = std::move(target);
    tmuxSocket_ = std::move(socket);
  }
  // Liveness probe; without one, signal 0.
  void SetKillFunc(KillFunc f) { killFunc_ = std::move(f); }
  // Shortens the rate limit for tests.
  void SetRefreshInterval(std::chrono::nanoseconds d) { refreshInterval_ = d; }

  common::SysTime lastRefreshAt{};
  common::SysTime lastSwitchAt{};

  // The file to switch to, or empty to stay on `current`. A zero `now` means the current time.
  std::string Decide(const std::string& current, common::SysTime now);

  bool pidAlive() const;
  std::vector<SessionCandidate> filterCandidates(const std::vector<SessionCandidate>& candidates,
                                                 common::SysTime now) const;
  std::string gate(const std::string& path, common::SysTime now) const;

 private:
  SessionProvider* provider_;
  int pid_ = 0;
  std::string workDir_;
  std::string tmuxTarget_;
  std::string tmuxSocket_;
  common::SysTime startTime_;
  KillFunc killFunc_;
  std::chrono::nanoseconds refreshInterval_ = kRefreshInterval;
  PaneHooks hooks_;
};

SessionRefresher NewSessionRefresher(SessionProvider* provider, common::SysTime startTime, PaneHooks hooks = {});

// Candidates near the pane's last activity, nearest first; when none are near (or there is no
// pane time) the whole list, newest first. The caller's list is reordered in the second case.
std::vector<SessionCandidate> sortAndFilterByPaneActivity(std::vector<SessionCandidate>& candidates,
                                                          std::optional<common::SysTime> paneTime,
                                                          std::chrono::nanoseconds window);

// The path of the candidate whose recent messages the pane shows clearly best, or empty.
std::string contentMatchFromCandidates(const std::string& tmuxTarget, const std::vector<SessionCandidate>& candidates,
                                       int limit, const std::string& tmuxSocket = {},
                                       const PaneHooks& hooks = {});

common::Result<std::string> capturePaneContent(const std::string& tmuxTarget, const std::string& tmuxSocket = {});
std::string cleanPaneText(std::string_view text);
std::vector<std::string> extractFingerprintsFromJSONL(const std::string& path, int max);

}  // namespace korvid::watcher
