// The periodic scan: new CLIs attached, tracked ones kept up to date, ended ones removed, and
// the sessions they free handed to the display-only agents that wait for them.
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "common/log.h"
#include "common/thread.h"
#include "korvid/internal/agent/manager_launch.h"
#include "korvid/internal/provider/provider.h"
#include "korvid/internal/agent/tmux_launch.h"
#include "korvid/internal/watcher/claude_lines.h"
#include "korvid/internal/watcher/claude_watcher.h"

namespace korvid::agent {

using scanner::ProcessInfo;

void Manager::PeriodicScanAndAttach(std::stop_token st) {
  using clock = std::chrono::steady_clock;
  const auto interval = opts_.periodicScanInterval;
  auto next = clock::now() + interval;
  bool pending = false;
  while (!st.stop_requested()) {
    if (!pending && !common::SleepFor(st, next - clock::now())) return;
    pending = false;
    RunPeriodicScanOnce();
    // As a ticker: a tick that came during a long pass starts the next one at once; the ticks
    // missed beyond it are dropped.
    const auto t = clock::now();
    next += interval;
    if (next <= t) {
      pending = true;
      while (next <= t) next += interval;
    }
  }
}

void Manager::RunPeriodicScanOnce() {
  auto scanned = ScanExisting();
  if (!scanned.ok()) {
    common::Logf("[PeriodicScan] Scan failed: {}", scanned.error());
    return;
  }
  // What this pass found running needs no second look to be known alive.
  std::set<std::pair<int, std::string>> seen;
  for (const ProcessInfo& p : *scanned) seen.emplace(p.PID, p.Provider);
  std::vector<ProcessInfo> kept;
  // The agents by process, once a pass: a search of every agent for every process made the
  // pass grow with the square of their number.
  std::unordered_map<int, std::vector<std::shared_ptr<Agent>>> byPID;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, a] : agents_) {
      if (a->PID() > 0) byPID[a->PID()].push_back(a);
    }
    for (ProcessInfo& p : *scanned) {
      if (!byPID.count(p.PPID)) kept.push_back(std::move(p));
    }
  }
  auto agentOf = [&](const ProcessInfo& p) -> std::shared_ptr<Agent> {
    if (auto it = byPID.find(p.PID); it != byPID.end()) {
      for (const auto& a : it->second) {
        if (a->PID() == p.PID && a->Provider() == p.Provider && Get(a->ID) == a) return a;
      }
    }
    // Attached since the pass began (the start-up pass runs beside it).
    std::shared_lock lock(mu_);
    for (const auto& [id, a] : agents_) {
      if (a->PID() == p.PID && a->Provider() == p.Provider) return a;
    }
    return nullptr;
  };

  for (const ProcessInfo& p : kept) {
    if (ClassifyAttachCandidate(p).mode != "auto") continue;
    std::shared_ptr<Agent> found = agentOf(p);
    // Our own pane whose session search runs: the search installs the watcher.
    if (found && !found->Watcher() && searchingOwnPane(found->ID)) continue;
    if (found && found->Watcher()) {
      const std::string oldTarget = found->TmuxTarget();
      const std::string oldSocket = found->TmuxSocket();
      found->SetAttachInputRoute(p.AttachMode(), p.AttachReadOnly(), p.AttachReadOnlyReason(), p.TmuxTarget,
                                 p.TmuxSocket);
      if (!p.TmuxTarget.empty() && (p.TmuxTarget != oldTarget || p.TmuxSocket != oldSocket)) {
        if (p.TmuxTarget != oldTarget) {
          common::Logf("[PeriodicScan] PID {} tmux target changed: {} -> {}", p.PID, oldTarget, p.TmuxTarget);
        }
        // The watcher keeps its own copy under its own lock; only Claude's reads the pane.
        if (auto cw = std::dynamic_pointer_cast<watcher::ClaudeWatcher>(found->Watcher())) {
          cw->SetTmuxTarget(p.TmuxTarget, p.TmuxSocket);
        }
      }
      continue;
    }
    if (found) {
      common::Logf("[PeriodicScan] Rescuing {} pid {}: watcher is nil, triggering attach", p.Provider, p.PID);
    }
    common::Logf("[PeriodicScan] Attaching to {} process (PID {})...", p.Provider, p.PID);
    auto a = Attach(p);
    if (!a.ok()) {
      common::Logf("[PeriodicScan] Failed to attach to PID {}: {}", p.PID, a.error());
    } else {
      common::Logf("[PeriodicScan] Successfully attached to {} (PID {}) as agent {}", p.Provider, p.PID, (*a)->ID);
    }
  }
  CleanupDeadAgents(seen);
}

void Manager::CleanupDeadAgents(const std::set<std::pair<int, std::string>>& seen) {
  const ProcessRunningFunc& probe = opts_.processRunning;
  auto running = [&](int pid, const std::string& provider) {
    return seen.count({pid, provider}) > 0 || probe(pid, provider);
  };
  const std::string ownSocket = OwnTmuxSocket();
  std::vector<std::shared_ptr<Agent>> removed, ended;
  std::vector<std::pair<std::shared_ptr<Agent>, std::string>> promotions;
  {
    std::unique_lock lock(mu_);
    std::vector<std::string> freed;
    for (auto it = agents_.begin(); it != agents_.end();) {
      const std::shared_ptr<Agent>& a = it->second;
      if (a->PID() <= 0 || running(a->PID(), a->Provider())) {
        ++it;
        continue;
      }
      // A CLI the daemon launched in its own tmux server is the daemon's agent, as one on a
      // terminal of its own is: when it exits it is stopped and can be started again.
      if (a->AttachMode() == AttachMode::Tmux && a->TmuxSocket() == ownSocket) {
        if (a->Status() != Status::Stopped) ended.push_back(a);
        ++it;
        continue;
      }
      common::Logf("[PeriodicScan] Cleaning up dead agent {} ({}, PID {})", a->ID, a->Name(), a->PID());
      if (std::string sid = GetResumeSessionID(a->ID).value_or(""); !sid.empty()) freed.push_back(std::move(sid));
      a->setStatus(Status::Stopped);
      a->setProcess(nullptr);
      (void)store_->DeleteAgent(a->ID);
      removed.push_back(a);
      it = agents_.erase(it);
    }
    std::unordered_set<const Agent*> promoted;
    for (const std::string& sid : freed) {
      for (const auto& [id, a] : agents_) {
        if (promoted.count(a.get()) || a->Watcher() || a->PID() <= 0) continue;
        if (a->ResumeSessionID() != sid || !running(a->PID(), a->Provider())) continue;
        promoted.insert(a.get());
        promotions.emplace_back(a, sid);
      }
    }
  }
  // Unregistered, their watchers' events go nowhere: they would only keep polling.
  for (const auto& a : removed) {
    if (auto w = a->Watcher()) w->Stop();
  }
  for (const auto& a : ended) {
    if (Get(a->ID) != a) continue;
    // Not behind a restart that is giving it a new pane.
    std::shared_ptr<std::mutex> launching = launchLock(a->ID);
    std::lock_guard serial(*launching);
    if (Get(a->ID) != a || a->Status() == Status::Stopped || probe(a->PID(), a->Provider())) continue;
    common::Logf("[PeriodicScan] Launched agent {} ({}, PID {}) has exited; it stays, stopped", a->ID, a->Name(),
                 a->PID());
    stopAgent(a->ID, *a);
  }

  for (const auto& [a, sid] : promotions) {
    common::Logf("[PeriodicScan] Promoting display-only agent {} (PID {}) for freed session {}", a->ID, a->PID(), sid);
    KeyedMutex::Guard serial = attachLocks_.Lock("agent:" + a->ID);
    ProcessInfo p;
    p.PID = a->PID();
    p.Provider = a->Provider();
    p.WorkDir = a->WorkDir;
    const std::string file = p.FindSessionFile();
    // The agent holds what it imported at attach; the transcript may have grown since. Brought
    // in line as at start-up, the watcher then follows only what comes next.
    if (!file.empty() && provider::GetProfile(p.Provider).Files()) {
      watcher::HistoryLoad h = watcher::LoadClaudeJSONLHistory(file);
      const uint64_t held = a->EventBuf().LastSeq();
      if (!h.Err && h.Events.size() > held) {
        if (common::Error e = importHistory(a->ID, *a, historyEvents(std::move(h.Events)), true)) {
          common::Logf("[PeriodicScan] Warning: history of promoted agent {} not stored: {}", a->ID, e);
        } else {
          sendCleared(a->ID, sid, provider::GetSessionLifecyclePolicy(p.Provider).EmitClearedSessionID);
        }
      }
    }
    auto w = newSessionWatcher(p.Provider, sid, file, a->WorkDir, a->PID(), makeWatcherCallback(a->ID, a), a->ID);
    common::Error err = w ? common::Error() : common::Errorf("no watcher for provider {}", p.Provider);
    if (w) {
      w->SetSkipExisting(true);
      err = installAgentWatcher(a->ID, a, w);
    }
    if (err) {
      common::Logf("[PeriodicScan] Warning: watcher start failed for promoted agent {}: {}", a->ID, err);
    } else {
      common::Logf("[PeriodicScan] Promoted agent {} (PID {}) with watcher for session {}", a->ID, a->PID(), sid);
    }
  }
}

}  // namespace korvid::agent
