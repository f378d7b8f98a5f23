// Start-up restore: the stored agents whose CLI still runs are registered again, with their
// history brought in line with the CLI's own and their watchers restarted.
#include <algorithm>
#include <unordered_set>

#include "common/gofmt.h"
#include "common/log.h"
#include "common/timefmt.h"
#include "korvid/internal/agent/manager_launch.h"
#include "korvid/internal/provider/provider.h"
#include "korvid/internal/watcher/claude_lines.h"
#include "korvid/internal/watcher/hermes_db.h"
#include "korvid/internal/watcher/opencode_history.h"

namespace korvid::agent {

namespace {

// The command a restored agent is given, by its stored provider. A provider without a row
// here has no command the daemon could know: it gets none rather than a different program.
std::pair<std::string, std::vector<std::string>> restoredCommand(const std::string& provider,
                                                                 const std::string& sessionID) {
  if (!provider::IsKnown(provider)) return {};
  const provider::Profile& prof = provider::GetProfile(provider);
  std::vector<std::string> args;
  if (!prof.ResumeArgs.empty() && !sessionID.empty()) {
    args.assign(prof.ResumeArgs.begin(), prof.ResumeArgs.end());
    args.push_back(sessionID);
  } else {
    args.assign(prof.RestoreArgs.begin(), prof.RestoreArgs.end());
  }
  return {provider, args};
}

// A print-mode agent starts again as it was created: same permission mode.
std::pair<std::string, std::vector<std::string>> printModeCommand(const std::string& provider,
                                                                  const std::string& permissionMode) {
  std::vector<std::string> args{"-p"};
  if (!permissionMode.empty()) args.insert(args.end(), {"--permission-mode", permissionMode});
  return {provider, args};
}

const provider::Profile& profileOf(const std::string& name) { return provider::GetProfile(name); }

// A whole message of the stored history: what the user sent or the assistant's answer, not a
// piece of it, a tool step or a note.
bool wholeMessage(const store::ConversationEventRecord& r) {
  return !r.Text.empty() && (r.Role == "user" || r.Role == "assistant") &&
         (r.Kind.empty() || r.Kind == "user" || r.Kind == "assistant" || r.Kind == kinds::kResult);
}

}  // namespace

// The work of a restore that runs after the registry is whole, outside the write lock.
struct Manager::restorePass {
  struct watcherTodo {
    std::string agentID;
    std::shared_ptr<Agent> ag;
    std::string workDir;
    int pid = 0;
    std::string sessionID;
    uint64_t lastSeq = 0;
  };
  struct hermesAttachTodo {
    std::string agentID;
    std::shared_ptr<Agent> ag;
    int pid = 0;
  };

  Manager& m;
  std::vector<watcherTodo> fileTodos, openCodeTodos, printModeTodos;
  std::vector<hermesAttachTodo> hermesTodos;
  // Keys already restored: of rows that share one, the first listed survives.
  std::unordered_set<std::string> byName, byPID, bySession;

  // A row is dropped by the first of the rules that hits; each deletes it when it does.
  bool dropped(const store::AgentRecord& r, bool printMode);
  bool hermesGatewayDaemon(const store::AgentRecord& r);
  bool notRunning(const store::AgentRecord& r, bool printMode);
  bool duplicateAttachedName(const store::AgentRecord& r);
  bool duplicatePID(const store::AgentRecord& r);
  bool duplicateSession(const store::AgentRecord& r, bool printMode);
  // A surviving row becomes a registered agent, or stays a row when its numbering is unknown.
  void restore(const store::AgentRecord& r, bool printMode);
  void queueFollowUp(const store::AgentRecord& r, const std::shared_ptr<Agent>& a, bool printMode, bool hasCommand,
                     uint64_t last);

  void followSessionFiles();
  void takeInPrintModeTails();
  void routeHermesPanes();
  void routeSessionFilePanes();
  void followOpenCode();
};

common::Error Manager::LoadFromStore() {
  store::Rows<store::AgentRecord> rows = store_->ListAgents();
  if (rows.err) return common::Wrapf(rows.err, "list agents from store");

  restorePass pass{*this};
  {
    // Under the write lock: nothing else may see a half-restored registry.
    std::unique_lock lock(mu_);
    for (const store::AgentRecord& r : rows.rows) {
      // A Claude agent driven in print mode has no process between its runs: it is the
      // user's conversation, kept to resume its session with the next message.
      const bool printMode =
          profileOf(r.Provider).Launch == provider::LaunchKind::PrintModePipes && static_cast<int>(r.PID) <= 0;
      if (!pass.dropped(r, printMode)) pass.restore(r, printMode);
    }
  }
  pass.followSessionFiles();
  pass.takeInPrintModeTails();
  pass.routeHermesPanes();
  pass.routeSessionFilePanes();
  pass.followOpenCode();
  return {};
}

bool Manager::restorePass::dropped(const store::AgentRecord& r, bool printMode) {
  if (!hermesGatewayDaemon(r) && !notRunning(r, printMode) && !duplicateAttachedName(r) && !duplicatePID(r) &&
      !duplicateSession(r, printMode)) {
    return false;
  }
  (void)m.store_->DeleteAgent(r.ID);
  return true;
}

// Hermes's gateway daemon is no conversation: a row of it was a mistaken attach.
bool Manager::restorePass::hermesGatewayDaemon(const store::AgentRecord& r) {
  const int pid = static_cast<int>(r.PID);
  if (!(profileOf(r.Provider).HasGatewayDaemon && pid >= 1 && m.opts_.hermesGatewayRun(pid))) return false;
  common::Logf("[LoadFromStore] Removing persisted hermes gateway daemon {} (PID {})", r.ID, pid);
  return true;
}

// A row stands for a running CLI, except Hermes's without a process and print-mode ones.
bool Manager::restorePass::notRunning(const store::AgentRecord& r, bool printMode) {
  const int pid = static_cast<int>(r.PID);
  if ((profileOf(r.Provider).Launch == provider::LaunchKind::HTTPServer && pid <= 0) || printMode) return false;
  if (pid > 0 && m.opts_.processRunning(pid, r.Provider)) return false;
  common::Logf("[LoadFromStore] Skipping stopped agent {} ({}, PID {})", r.ID, r.Name, pid);
  return true;
}

// Attached agents are named after their process: one name is one agent.
bool Manager::restorePass::duplicateAttachedName(const store::AgentRecord& r) {
  if (r.Name.find("-attached-") == std::string::npos) return false;
  return !byName.insert(r.Provider + "|" + r.Name).second;
}

// One process is one agent.
bool Manager::restorePass::duplicatePID(const store::AgentRecord& r) {
  const int pid = static_cast<int>(r.PID);
  if (pid <= 0 || byPID.insert(fmt::format("{}|{}", r.Provider, pid)).second) return false;
  common::Logf("[LoadFromStore] Skipping duplicate agent {} (same PID {})", r.ID, pid);
  return true;
}

// One process on one session is one agent. Two print-mode agents may hold one session: they
// are two conversations, not copies.
bool Manager::restorePass::duplicateSession(const store::AgentRecord& r, bool printMode) {
  const int pid = static_cast<int>(r.PID);
  if (printMode || r.ResumeSessionID.empty() ||
      bySession.insert(fmt::format("{}|{}|{}", r.Provider, pid, r.ResumeSessionID)).second) {
    return false;
  }
  common::Logf("[LoadFromStore] Skipping duplicate agent {} (same pid {} and session {})", r.ID, pid,
               r.ResumeSessionID);
  return true;
}

void Manager::restorePass::restore(const store::AgentRecord& r, bool printMode) {
  const int pid = static_cast<int>(r.PID);
  // The agent, with the command of its provider; one without a known command stays stopped.
  auto [cmd, args] =
      printMode ? printModeCommand(r.Provider, r.PermissionMode) : restoredCommand(r.Provider, r.ResumeSessionID);
  auto a = newAgent(r.ID, r.Name, r.Provider, r.WorkDir, cmd, args, m.tmuxRunner());
  a->SetPID(pid);
  a->SetResumeSessionID(r.ResumeSessionID);
  a->SetOnStatusChange(m.wireStatusCallback());
  if (cmd.empty()) {
    common::Logf(
        "[LoadFromStore] Agent {} (PID {}) of provider {} stays stopped: the stored row holds no command to run", r.ID,
        pid, r.Provider);
    a->setStatus(Status::Stopped);
  } else if (printMode) {
    a->setStatus(Status::Idle);
    common::Logf("[LoadFromStore] Print-mode agent {} restored idle (session {})", r.ID,
                 r.ResumeSessionID.empty() ? "none yet" : r.ResumeSessionID);
  } else {
    a->setStatus(Status::Idle);
    common::Logf("[LoadFromStore] Agent {} (PID {}) is still running, setting status to idle", r.ID, pid);
  }

  // Events of an earlier session are no longer the agent's conversation.
  if (!r.ResumeSessionID.empty()) {
    if (common::Error e = m.store_->ClearConversationEventsBefore(r.ID, r.ResumeSessionID)) {
      common::Logf("[LoadFromStore] Prune stale events failed for {}: {}", r.ID, e);
    }
  }

  // Numbering goes on above every number the agent may have given out; without that number
  // the agent is not restored (its row stays for the next start).
  common::Result<uint64_t> floor = m.store_->SeqFloor(r.ID);
  common::Result<uint64_t> stored = m.store_->LastConversationSeq(r.ID);
  if (!floor.ok() || !stored.ok()) {
    common::Error e = floor.ok() ? stored.error() : floor.error();
    common::Logf("[LoadFromStore] Agent {} not restored: {}", r.ID, e);
    return;
  }
  const uint64_t last = *stored;
  if (*floor != 0) a->InitSeq(*floor);
  m.events_.TellLostEvents(r.ID, *a);

  // Hermes history and watcher, before the agent is registered. Building and starting a
  // Hermes watcher takes no manager lock: its Start only starts the polling task, which waits
  // for this lock like everything else.
  if (profileOf(r.Provider).Sessions == provider::SessionStore::HermesStateDB && !cmd.empty()) {
    watcher::HermesHistory h = watcher::HermesStateDBHistory(m.opts_.hermes);
    if (!h.err && !h.events.empty()) {
      size_t n = m.applyHistoryRule(r.ID, *a, r.Provider, last, historyEvents(std::move(h.events)), false);
      if (n > 0) {
        common::Logf("[LoadFromStore] Loaded {} historical events for Hermes agent {} from state.db", n, r.ID);
      }
    }
    auto w = m.newSessionWatcher(r.Provider, r.ResumeSessionID, "", r.WorkDir, pid, m.makeWatcherCallback(r.ID, a),
                                 r.ID);
    w->SetSkipExisting(true);
    if (common::Error e = w->Start()) {
      common::Logf("[LoadFromStore] Warning: hermes watcher start failed for {}: {}", r.ID, e);
    } else {
      a->setWatcher(w);
    }
  }

  m.agents_[r.ID] = a;
  queueFollowUp(r, a, printMode, !cmd.empty(), last);
}

// What needs files, scans or the lock free is done once the registry is whole.
void Manager::restorePass::queueFollowUp(const store::AgentRecord& r, const std::shared_ptr<Agent>& a, bool printMode,
                                         bool hasCommand, uint64_t last) {
  const int pid = static_cast<int>(r.PID);
  if (printMode && !r.ResumeSessionID.empty()) {
    printModeTodos.push_back({r.ID, a, r.WorkDir, pid, r.ResumeSessionID, last});
  }
  if (!hasCommand || pid <= 0) return;
  const provider::Profile& prof = profileOf(r.Provider);
  if (prof.Files()) {
    fileTodos.push_back({r.ID, a, r.WorkDir, pid, r.ResumeSessionID, last});
  } else if (prof.Sessions == provider::SessionStore::OpenCodeDB) {
    openCodeTodos.push_back({r.ID, a, r.WorkDir, pid, r.ResumeSessionID, last});
  } else if (prof.Sessions == provider::SessionStore::HermesStateDB) {
    hermesTodos.push_back({r.ID, a, pid});
  }
}

void Manager::restorePass::followSessionFiles() {
  for (watcherTodo& t : fileTodos) {
    const std::string provider = t.ag->Provider();
    std::string path = findSessionFileForProviderSession(provider, t.pid, t.workDir, t.sessionID);
    if (path.empty()) {
      common::Logf(
          "[LoadFromStore] Could not find jsonl session file for agent {} (provider={} pid={}); watcher not started",
          t.agentID, provider, t.pid);
      continue;
    }
    watcher::HistoryLoad h = loadTranscriptHistory(*m.store_, t.agentID, path);
    std::vector<EventPtr> events = historyEvents(std::move(h.Events));
    // Read on from the mark: the count decides, and only a history to rebuild needs it whole.
    const bool counted = h.EventsBefore > 0;
    if (counted) {
      common::Logf("[LoadFromStore] Read the transcript of agent {} on from its mark ({} events before it)", t.agentID,
                   h.EventsBefore);
    }
    if (counted && !h.Err && h.EventsBefore + events.size() > t.lastSeq) {
      h = watcher::LoadClaudeJSONLHistory(path);
      events = historyEvents(std::move(h.Events));
    } else if (counted) {
      events.clear();
    }
    if (h.Err) {
      common::Logf("[LoadFromStore] History load failed for agent {} (provider={}): {}", t.agentID, provider, h.Err);
    } else if (!events.empty()) {
      size_t n = m.applyHistoryRule(t.agentID, *t.ag, provider, t.lastSeq, std::move(events), true);
      if (n > 0) {
        common::Logf("[LoadFromStore] Backfilled {} historical events for agent {} (provider={})", n, t.agentID,
                     provider);
      }
    }
    saveTranscriptMark(*m.store_, t.agentID, path, h);
    auto w = m.newSessionWatcher(provider, t.sessionID, path, t.workDir, t.pid, m.makeWatcherCallback(t.agentID, t.ag),
                                 t.agentID);
    w->SetSkipExisting(true);
    if (!h.Err) w->SetStartOffset(h.Mark.Offset);  // nothing written since the read is skipped
    if (common::Error e = m.installAgentWatcher(t.agentID, t.ag, w)) {
      common::Logf("[LoadFromStore] Watcher start failed for Claude agent {}: {}", t.agentID, e);
    } else {
      common::Logf("[LoadFromStore] Spawned jsonl watcher for agent {} (provider={} pid={} session={})", t.agentID,
                   provider, t.pid, path);
    }
  }
}

// A run the daemon did not see to its end (killed with it) may have written its answer into
// the session's transcript afterwards.
void Manager::restorePass::takeInPrintModeTails() {
  for (const watcherTodo& t : printModeTodos) {
    std::string path = findTranscriptBySession(t.sessionID);
    if (path.empty()) continue;
    if (size_t n = m.importTranscriptTail(t.agentID, *t.ag, path); n > 0) {
      common::Logf("[LoadFromStore] Took in {} transcript events past the stored history of agent {} (session {})", n,
                   t.agentID, t.sessionID);
    }
  }
}

namespace {

// The first scanned process of the pid and provider, if any.
const scanner::ProcessInfo* scannedProcess(const std::vector<scanner::ProcessInfo>& scanned, int pid,
                                           const std::string& provider) {
  for (const scanner::ProcessInfo& p : scanned) {
    if (p.PID == pid && p.Provider == provider) return &p;
  }
  return nullptr;
}

}  // namespace

void Manager::restorePass::routeHermesPanes() {
  if (hermesTodos.empty()) return;
  auto scanned = m.ScanExisting();
  if (!scanned.ok()) {
    common::Logf("[LoadFromStore] Hermes attach rescan: ScanExisting failed: {}", scanned.error());
    return;
  }
  for (const hermesAttachTodo& t : hermesTodos) {
    if (const scanner::ProcessInfo* p = scannedProcess(*scanned, t.pid, t.ag->Provider())) {
      t.ag->SetAttachInputRoute(p->AttachMode(), p->AttachReadOnly(), p->AttachReadOnlyReason(), p->TmuxTarget,
                                p->TmuxSocket);
    }
  }
}

// Only a pane is taken from the scan: without one the agent keeps the route it has.
void Manager::restorePass::routeSessionFilePanes() {
  if (fileTodos.empty()) return;
  auto scanned = m.ScanExisting();
  if (!scanned.ok()) {
    common::Logf("[LoadFromStore] Claude attach rescan: ScanExisting failed: {}", scanned.error());
    return;
  }
  for (const watcherTodo& t : fileTodos) {
    const scanner::ProcessInfo* p = scannedProcess(*scanned, t.pid, t.ag->Provider());
    if (p && !p->TmuxTarget.empty()) {
      t.ag->SetAttachInputRoute(AttachMode::Tmux, false, "", p->TmuxTarget, p->TmuxSocket);
    }
  }
}

// OpenCode's database is the whole history: it replaces what is stored.
void Manager::restorePass::followOpenCode() {
  for (watcherTodo& t : openCodeTodos) {
    if (!t.sessionID.empty()) {
      auto h = watcher::OpenCodeDBHistory(t.sessionID);
      if (!h.ok()) {
        common::Logf("[LoadFromStore] OpenCode history load failed for {} (session {}): {}", t.agentID, t.sessionID,
                     h.error());
      } else if (!h->empty()) {
        std::vector<EventPtr> events = normalizedHistoryEvents(*h);
        if (common::Error e = m.importHistory(t.agentID, *t.ag, events, true)) {
          common::Logf("[LoadFromStore] OpenCode history rebuild clear failed for {}: {}", t.agentID, e);
        } else {
          common::Logf("[LoadFromStore] Rebuilt OpenCode history for {}: persisted={} db={} loaded={}", t.agentID,
                       t.lastSeq, h->size(), events.size());
        }
      }
    }
    auto w = m.newSessionWatcher(t.ag->Provider(), t.sessionID, "", t.workDir, t.pid,
                                 m.makeWatcherCallback(t.agentID, t.ag), t.agentID);
    if (!w) {
      common::Logf("[LoadFromStore] No watcher built for OpenCode agent {} (session {}); skipping", t.agentID,
                   common::gofmt::Quote(t.sessionID));
      continue;
    }
    w->SetSkipExisting(true);
    if (common::Error e = m.installAgentWatcher(t.agentID, t.ag, w)) {
      common::Logf("[LoadFromStore] Watcher start failed for OpenCode agent {}: {}", t.agentID, e);
    } else {
      common::Logf("[LoadFromStore] Spawned DB watcher for OpenCode agent {} (PID {}, session {})", t.agentID, t.pid,
                   t.sessionID);
    }
  }
}

size_t Manager::applyHistoryRule(const std::string& agentID, Agent& agent, const std::string& provider,
                                 uint64_t stored, std::vector<EventPtr> events, bool registered) {
  const size_t n = events.size();
  if (n == 0 || stored >= n) return 0;
  const bool replace = stored > 0;
  if (common::Error e = importHistory(agentID, agent, events, replace, registered)) {
    if (replace) {
      common::Logf("[LoadFromStore] History rebuild clear failed for agent {} (provider={}): {}", agentID, provider, e);
      return 0;
    }
    common::Logf("[LoadFromStore] History store failed for agent {} (provider={}): {}", agentID, provider, e);
    return n;
  }
  if (replace && profileOf(provider).Sessions != provider::SessionStore::HermesStateDB) {
    common::Logf("[LoadFromStore] Rebuilding history for agent {} (provider={}): persisted={} jsonl={}", agentID,
                 provider, stored, n);
  }
  return n;
}

size_t Manager::importTranscriptTail(const std::string& agentID, Agent& agent, const std::string& path) {
  watcher::HistoryLoad h = watcher::LoadClaudeJSONLHistory(path);
  if (h.Err) {
    common::Logf("[LoadFromStore] History load failed for agent {} (provider=claude): {}", agentID, h.Err);
    return 0;
  }
  std::vector<EventPtr> events = historyEvents(std::move(h.Events));
  common::Result<uint64_t> storedSeq = store_->LastConversationSeq(agentID);
  if (!storedSeq.ok()) {
    common::Logf("[LoadFromStore] History load failed for agent {} (provider=claude): {}", agentID, storedSeq.error());
    return 0;
  }
  const uint64_t last = *storedSeq;
  // Nothing stored (a cleared conversation): nothing to continue, and a clear stays one.
  if (last == 0) return 0;
  store::Rows<store::ConversationEventRecord> newest =
      store_->ListConversationEventsBefore(agentID, last + 1, kTranscriptTailRows);
  if (newest.err) return 0;
  auto stored = std::find_if(newest.rows.rbegin(), newest.rows.rend(), wholeMessage);
  if (stored == newest.rows.rend()) return 0;
  // The transcript's last copy of the newest stored message: what follows it is new.
  size_t from = events.size();
  while (from > 0) {
    const EventData& e = *events[from - 1];
    const std::string role = common::json::GetString(e, keys::kRole);
    const std::string text = common::json::GetString(e, keys::kText);
    if (role == stored->Role && (role == "user" ? sameUserText(stored->Text, text) || sameUserText(text, stored->Text)
                                                : text == stored->Text)) {
      break;
    }
    --from;
  }
  if (from == 0 || from >= events.size()) return 0;  // no continuation of what is stored, or none new
  // Stored behind the rows it continues, not put in the ring: a ring holding only the tail
  // would stand in for the whole history in a client's first page.
  std::shared_lock history(agent.HistoryMu());
  std::vector<store::EventRow> rows;
  // Above every number given out, which may be past the rows stored.
  uint64_t seq = std::max(last, agent.EventBuf().LastSeq());
  const int64_t now = common::NowUnixMilli();
  for (size_t i = from; i < events.size(); ++i) {
    (*events[i])[keys::kTimestamp] = now;
    rows.push_back({++seq, events[i].get(), false});
  }
  if (common::Error e = store_->SaveConversationEventsBatch(agentID, agent.ResumeSessionID(), rows, false)) {
    common::Logf("[LoadFromStore] History store failed for agent {} (provider=claude): {}", agentID, e);
    return 0;
  }
  agent.InitSeq(seq);
  return rows.size();
}

}  // namespace korvid::agent
