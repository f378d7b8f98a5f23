// Attaching to agent CLIs a user started by hand, and the start-up pass that does it for every
// running one.
#include <algorithm>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "common/fsutil.h"
#include "common/log.h"
#include "common/thread.h"
#include "common/utf8.h"
#include "korvid/internal/agent/manager_launch.h"
#include "korvid/internal/provider/provider.h"
#include "korvid/internal/scanner/env.h"
#include "korvid/internal/watcher/claude_lines.h"
#include "korvid/internal/watcher/hermes_db.h"
#include "korvid/internal/watcher/opencode_history.h"

namespace korvid::agent {

using common::Errorf;
using common::Result;
using scanner::ProcessInfo;

namespace {

// Works byte by byte, so non-ASCII text is not case-folded as characters. The cast to unsigned
// char is needed because std::tolower is undefined for negative values, which a plain char can
// hold.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trimmed(const std::string& s) { return std::string(common::utf8::TrimSpace(s)); }

const provider::Profile& profileOf(const std::string& name) { return provider::GetProfile(name); }
using provider::SessionStore;

// Mode and reason of the route rule, stored with the pane and its server.
void setRouteFrom(Agent& a, const ProcessInfo& p) {
  a.SetAttachInputRoute(p.AttachMode(), p.AttachReadOnly(), p.AttachReadOnlyReason(), p.TmuxTarget, p.TmuxSocket);
}

// A scan that misses the pane never turns a tmux agent into a read-only one.
void applyAttachRoute(Agent& a, const ProcessInfo& p) {
  // The other direction stays open: an agent without a pane gains the tmux route once a scan finds
  // one, and a tmux agent follows its CLI to a different pane.
  if (a.AttachMode() == AttachMode::Tmux && p.TmuxTarget.empty()) return;
  setRouteFrom(a, p);
}

}  // namespace

// Looks for the provider name, ignoring case, anywhere in the command line, so "node
// /opt/Claude/cli.js" passes for "claude". A cmdline file that does not exist counts as valid
// because there is nothing to compare; any other read error rejects the process.
bool validateProcess(int pid, const std::string& provider) {
  auto cmdline = common::fs::ReadFile(scanner::ProcPath(pid, "cmdline"));
  if (!cmdline.ok()) return cmdline.error().Is(common::fs::ErrNotExist);
  return lower(*cmdline).find(lower(provider)) != std::string::npos;
}

Result<std::vector<ProcessInfo>> Manager::ScanExisting() const { return opts_.scanExisting(); }

void Manager::registerAgent(const std::shared_ptr<Agent>& a) {
  std::unique_lock lock(mu_);
  agents_[a->ID] = a;
}

// Erases the entry only while it still points at this very object, so a late clean-up cannot drop
// another agent registered since under the same ID.
void Manager::unregisterAgent(const std::string& agentID, const Agent& a) {
  std::unique_lock lock(mu_);
  auto it = agents_.find(agentID);
  if (it != agents_.end() && it->second.get() == &a) agents_.erase(it);
}

// Holds the PID lock for the whole attach. The loser of a race then finds the winner's agent
// through agentOfProcess and goes through reattach instead of creating a second one.
Result<std::shared_ptr<Agent>> Manager::Attach(ProcessInfo p) {
  // Auto-attach, the periodic scan and a client can race for one process.
  KeyedMutex::Guard serial = attachLocks_.Lock(fmt::format("pid:{}", p.PID));
  return attachLocked(std::move(p));
}

// Expects the caller to hold the PID lock. The session is worked out first because its ID names
// the next lock; pane ownership, an agent already on this PID, and session conflicts are then
// settled in that order before a new agent is made.
Result<std::shared_ptr<Agent>> Manager::attachLocked(ProcessInfo p) {
  if (!validateProcess(p.PID, p.Provider)) {
    return Errorf("process {} is not a valid {} process", p.PID, p.Provider);
  }
  const attachSession session = findAttachSession(p);
  // A provider attached by session has nothing to follow without a session file. Its agent is
  // still created and listed, but gets no watcher.
  const bool displayOnly = session.file.empty() && profileOf(p.Provider).Attach == provider::AttachRule::BySession;

  // Two processes on one session: the second sees the first one's agent.
  KeyedMutex::Guard sessionSerial;
  // With no session ID no lock is taken, as one shared empty key would make unrelated processes
  // wait for each other. The guard is declared outside the if so that it lasts until the function
  // returns.
  if (!session.id.empty()) sessionSerial = attachLocks_.Lock("session:" + session.id);

  // Can remove another process's agent or refuse this one, so it runs before anything is created.
  // The agent of p.PID itself is never the one removed.
  if (common::Error e = preferPaneOwner(p, session.id)) return e;
  if (std::shared_ptr<Agent> existing = agentOfProcess(p)) {
    const std::string cur = GetResumeSessionID(existing->ID).value_or("");
    return reattach(existing, p, session.file, session.id, displayOnly, cur);
  }
  if (profileOf(p.Provider).Sessions == SessionStore::HermesStateDB) return attachHermes(p, session.id);

  // Dead holders of the session are cleared away by this call, so only a running one leaves the
  // new agent display-only.
  const bool conflict = sessionHeldByLiveAgent(p, session.id);
  auto a = newAttachedAgent(p, session.id);
  a->setStatus(Status::Idle);
  applyAttachRoute(*a, p);
  registerAgent(a);
  saveAttachedRow(*a, session.id);
  const importedHistory imported = importAttachedHistory(*a, p, session);

  // By now the agent is registered and its history imported. Only the watcher is withheld, which
  // on a conflict keeps two agents from following one session.
  if (displayOnly || conflict) {
    common::Logf("[Attach] Display-only agent {} (PID {}) created without watcher", a->ID, p.PID);
    return a;
  }
  // Hands over how far the import got, so the watcher continues from there instead of repeating or
  // losing lines.
  followAttached(a, p, session.id, session.file, imported.written, imported.readTo, "[Attach]", "Started");
  return a;
}

// Builds the watcher, sets where it begins, and only then installs it. A provider without a
// watcher is left alone, and a failed start is only logged: the agent stays attached.
void Manager::followAttached(const std::shared_ptr<Agent>& a, const ProcessInfo& p, const std::string& sessionID,
                             const std::string& sessionFile, bool skipExisting, std::optional<uint64_t> startAt,
                             std::string_view tag, std::string_view started) {
  auto w = newSessionWatcher(p.Provider, sessionID, sessionFile, p.WorkDir, p.PID, makeWatcherCallback(a->ID, a),
                             a->ID);
  if (!w) return;
  w->SetSkipExisting(skipExisting);
  // From the file's end, a line written after the history read would be neither.
  if (startAt) w->SetStartOffset(*startAt);
  if (common::Error e = installAgentWatcher(a->ID, a, w)) {
    common::Logf("{} Warning: watcher start failed for {}: {}", tag, a->ID, e);
  } else {
    common::Logf("{} {} watcher for agent {}", tag, started, a->ID);
  }
}

// Tries the session file first and takes the ID from its path; only when that gives nothing do the
// rules of the provider's store apply. Either field of the result may be empty, and callers treat
// that as a normal case.
Manager::attachSession Manager::findAttachSession(const ProcessInfo& p) {
  attachSession s;
  s.file = opts_.sessionFileFinder ? opts_.sessionFileFinder(p) : p.FindSessionFile();
  common::Logf("[Attach] PID {}: FindSessionFile returned: {}", p.PID, s.file);
  const SessionStore sessions = profileOf(p.Provider).Sessions;
  if (!s.file.empty()) s.id = attachSessionIDFromPath(s.file);
  if (s.id.empty() && sessions == SessionStore::HermesStateDB) s.id = trimmed(p.SessionID);
  // OpenCode 1.18 writes no session files: its folder's session comes from its database.
  if (s.id.empty() && sessions == SessionStore::OpenCodeDB) {
    s.id = trimmed(p.SessionID);
    if (s.id.empty()) s.id = openCodeSessionOfDir(p.WorkDir);
  }
  // A Codex rollout is found from its session id: the process's own, else its agent's.
  if (s.file.empty() && sessions == SessionStore::CodexRollouts) {
    // The ID is still empty here, since only a file could have set it, so nothing is overwritten.
    // For a process that reports no ID but is already tracked with session "abc", the rollout
    // search runs with "abc".
    s.id = trimmed(p.SessionID);
    if (s.id.empty()) {
      if (std::shared_ptr<Agent> a = agentOfProcess(p)) s.id = GetResumeSessionID(a->ID).value_or("");
    }
    if (std::string f = scanner::FindCodexSessionFile(s.id, p.WorkDir); !f.empty()) s.file = f;
  }
  return s;
}

// Lets an agent with a tmux pane win an OpenCode session over one without. An error means this
// process must not be attached; an empty one means carry on, perhaps after the old owner was
// removed.
common::Error Manager::preferPaneOwner(const ProcessInfo& p, const std::string& sessionID) {
  if (profileOf(p.Provider).Sessions != SessionStore::OpenCodeDB || sessionID.empty()) return {};
  // The shared pointer keeps the owner alive after the lock is dropped, so that Remove can be
  // called without holding mu_.
  std::shared_ptr<Agent> owner;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, a] : agents_) {
      if (a->Provider() == p.Provider && a->PID() != p.PID && a->ResumeSessionID() == sessionID) {
        owner = a;
        break;
      }
    }
  }
  if (!owner) return {};
  // Say PID 100 owns the session and PID 200 arrives. If only 200 has a pane, 100's agent is
  // removed; if only 100 has one, 200 is refused. If both or neither have one, nothing happens
  // here and sessionHeldByLiveAgent decides later.
  const bool ownerTmux = owner->AttachMode() == AttachMode::Tmux;
  if (!p.TmuxTarget.empty() && !ownerTmux) {
    common::Logf("[Attach] Replacing watcher agent {} with tmux agent for session {}", owner->ID, sessionID);
    (void)Remove(owner->ID);
  } else if (p.TmuxTarget.empty() && ownerTmux) {
    common::Logf("[Attach] Skipping non-tmux opencode PID {}: tmux agent {} already owns session {}", p.PID, owner->ID,
                 sessionID);
    return Errorf("tmux agent already exists for session {}", sessionID);
  }
  return {};
}

// Takes mu_ shared, so it must not be called with that lock held. Returns null when no agent
// matches.
std::shared_ptr<Agent> Manager::agentOfProcess(const ProcessInfo& p) const {
  std::shared_lock lock(mu_);
  for (const auto& [id, a] : agents_) {
    // The test for a positive PID keeps agents without a process from matching a scan entry whose
    // PID is 0. The provider must match too, since the system reuses PIDs.
    if (a->PID() > 0 && a->PID() == p.PID && a->Provider() == p.Provider) return a;
  }
  return nullptr;
}

// Only builds the agent; callers set its route and register it. The session ID stored on it is
// what preferPaneOwner and sessionHeldByLiveAgent later compare against.
std::shared_ptr<Agent> Manager::newAttachedAgent(const ProcessInfo& p, const std::string& sessionID) {
  auto a = newAgent(newUUID(), attachedDisplayName(p.PID, sessionID, p.Provider, p.WorkDir), p.Provider, p.WorkDir,
                    p.Cmd, p.Args, tmuxRunner());
  a->SetPID(p.PID);
  if (!sessionID.empty()) a->SetResumeSessionID(sessionID);
  // Reported like every other agent's, Hermes included.
  a->SetOnStatusChange(wireStatusCallback());
  return a;
}

void Manager::saveAttachedRow(const Agent& a, const std::string& sessionID) {
  (void)store_->SaveAgent(a.ID, a.Name(), a.Provider(), a.WorkDir, sessionID, a.PID());
}

// Imports the history and starts the watcher without a session conflict check, so a Hermes agent
// never becomes display-only here. A history that cannot be loaded or stored is logged and the
// attach goes on.
std::shared_ptr<Agent> Manager::attachHermes(const ProcessInfo& p, const std::string& sessionID) {
  auto a = newAttachedAgent(p, sessionID);
  // Sets the route directly: a new agent has no earlier tmux route that would need keeping.
  setRouteFrom(*a, p);
  a->setStatus(Status::Idle);
  registerAgent(a);
  saveAttachedRow(*a, sessionID);
  watcher::HermesHistory h = watcher::HermesStateDBHistory(opts_.hermes);
  if (h.err) {
    common::Logf("[Attach] Warning: failed to load Hermes history for {}: {}", a->ID, h.err);
  } else if (!h.events.empty()) {
    common::Logf("[Attach] Loaded {} historical events for Hermes agent {} (session {})", h.events.size(), a->ID,
                 h.sessionID);
    if (common::Error e = importHistory(a->ID, *a, historyEvents(std::move(h.events)), false)) {
      common::Logf("[Attach] Warning: failed to store Hermes history for {}: {}", a->ID, e);
    }
  }
  auto w = newSessionWatcher(p.Provider, sessionID, "", p.WorkDir, p.PID, makeWatcherCallback(a->ID, a), a->ID);
  w->SetSkipExisting(true);
  if (common::Error e = installAgentWatcher(a->ID, a, w)) {
    common::Logf("[Attach] Warning: hermes watcher start failed for {}: {}", a->ID, e);
  } else {
    common::Logf("[Attach] Started hermes watcher for agent {}", a->ID);
  }
  return a;
}

// Answers whether another running process holds this session, and as a side effect removes agents
// whose process is gone. An empty ID never conflicts, so processes with unknown sessions do not
// block each other.
bool Manager::sessionHeldByLiveAgent(const ProcessInfo& p, const std::string& sessionID) {
  if (sessionID.empty()) return false;
  bool conflict = false;
  // Collected first and removed after the loop: removeStaleOwner takes mu_ exclusively and erases
  // from agents_, which would deadlock under the shared lock and break the iteration.
  std::vector<std::shared_ptr<Agent>> stale;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, a] : agents_) {
      // Agents without a process are passed over, counting neither as a conflict nor as stale.
      if (a->PID() <= 0 || a->PID() == p.PID) continue;
      // The agent's own copy, set with its row: asking the store for each agent made every
      // attach cost a query per agent already there.
      if (a->ResumeSessionID() != sessionID) continue;
      if (opts_.processRunning(a->PID(), a->Provider())) {
        common::Logf(
            "[Attach] CONFLICT: existing agent {} (PID {}) already maps to session {}; new PID {} will be "
            "display-only",
            id, a->PID(), sessionID, p.PID);
        conflict = true;
        // One live holder settles the answer. Dead ones met before it are still removed below;
        // later ones stay until another check finds them.
        break;
      }
      common::Logf("[Attach] Skipping CONFLICT with dead agent {} (PID {}, session {}); removing stale agent", id,
                   a->PID(), sessionID);
      stale.push_back(a);
    }
  }
  for (const auto& a : stale) removeStaleOwner(a);
  return conflict;
}

// Copies the past conversation into the agent and reports where the watcher should begin. Load and
// store failures are logged, never returned, so they cannot fail the attach.
Manager::importedHistory Manager::importAttachedHistory(Agent& a, const ProcessInfo& p,
                                                        const attachSession& session) {
  importedHistory out;
  const provider::Profile& prof = profileOf(p.Provider);
  if (prof.Sessions == SessionStore::OpenCodeDB && !session.id.empty()) {
    auto events = watcher::OpenCodeDBHistory(session.id);
    if (!events.ok()) {
      common::Logf("[Attach] Warning: failed to load OpenCode history for {}: {}", a.ID, events.error());
    } else {
      common::Logf("[Attach] Loaded {} historical events for OpenCode agent {}", events->size(), a.ID);
      if (common::Error e = importHistory(a.ID, a, normalizedHistoryEvents(*events), false)) {
        common::Logf("[Attach] Warning: failed to store OpenCode history for {}: {}", a.ID, e);
      }
    }
  } else if (prof.Files() && !session.file.empty()) {
    // A missing file clears the written flag, so the watcher skips nothing. Any other error leaves
    // both results alone, and the watcher then skips existing content without an exact offset.
    watcher::HistoryLoad h = watcher::LoadClaudeJSONLHistory(session.file);
    if (h.Err.Is(common::fs::ErrNotExist)) {
      // A CLI with no turn yet: its transcript, once written, is read from its first line.
      common::Logf("[Attach] No transcript yet for {} agent {}: {}", p.Provider, a.ID, session.file);
      out.written = false;
    } else if (h.Err) {
      common::Logf("[Attach] Warning: failed to load {} history for {}: {}", p.Provider, a.ID, h.Err);
    } else if (!h.Events.empty()) {
      common::Logf("[Attach] Loaded {} historical events for {} agent {}", h.Events.size(), p.Provider, a.ID);
      if (common::Error e = importHistory(a.ID, a, historyEvents(std::move(h.Events)), false)) {
        common::Logf("[Attach] Warning: failed to store {} history for {}: {}", p.Provider, a.ID, e);
      }
    }
    // Set even when the file held no events. With an offset of 4096 the watcher starts at 4096, so
    // a line appended between this read and the watcher's start is still delivered.
    if (!h.Err) out.readTo = h.Mark.Offset;
    saveTranscriptMark(*store_, a.ID, session.file, h);
  }
  return out;
}

// Must be called without mu_ held, because unregisterAgent locks it exclusively.
void Manager::removeStaleOwner(const std::shared_ptr<Agent>& a) {
  a->setStatus(Status::Stopped);
  a->setProcess(nullptr);
  (void)store_->DeleteAgent(a->ID);
  unregisterAgent(a->ID, *a);
  // Unregistered, its watcher's events go nowhere: it would only keep polling.
  if (auto w = a->Watcher()) w->Stop();
}

// Stops the old watcher before clearing, so that it does not go on feeding the previous session's
// events into the emptied history. Failures are logged and the switch goes on; reattach then loads
// the new session's history.
void Manager::rebindAttachedSession(Agent& a, const std::string& sessionID) {
  if (auto w = a.Watcher()) {
    w->Stop();
    a.setWatcher(nullptr);
  }
  if (common::Error e = events_.ClearHistory(a.ID, a)) {
    common::Logf("[Attach] Warning: failed to clear persisted events for {} on session switch: {}", a.ID, e);
  }
  if (!sessionID.empty()) {
    if (common::Error e = UpdateResumeSessionID(a.ID, sessionID)) {
      common::Logf("[Attach] Warning: failed to update session ID for {}: {}", a.ID, e);
    }
  }
}

// Brings a known agent up to date with a new scan. If it holds session A and the scan says A or
// nothing, a present watcher is kept; if the scan says B, the agent is cleared, filled from B and
// watched again. An agent that lost its watcher gets a new one.
std::shared_ptr<Agent> Manager::reattach(const std::shared_ptr<Agent>& a, const ProcessInfo& p,
                                         const std::string& sessionFile, const std::string& sessionID,
                                         bool displayOnly, const std::string& cur) {
  // Taken after the PID and session locks. Code that needs several of these must keep that order,
  // or two attaches could wait for each other.
  KeyedMutex::Guard serial = attachLocks_.Lock("agent:" + a->ID);
  const std::string& provider = p.Provider;
  const provider::Profile& prof = profileOf(provider);
  // Hermes follows its one state database: a session it found later does not replace the one
  // the agent holds.
  const bool keepsSession = prof.Sessions == SessionStore::HermesStateDB && !cur.empty();
  // Comes before the early return below, so a pane that appeared or moved is picked up even when
  // the watcher is kept.
  applyAttachRoute(*a, p);
  bool rebound = false;
  if (!sessionID.empty() && sessionID != cur && !keepsSession) {
    rebindAttachedSession(*a, sessionID);
    rebound = true;
  }
  // A rebound agent has no watcher any more and falls through to the restart.
  if (a->Watcher() && (sessionID.empty() || sessionID == cur)) {
    common::Logf("[ReAttach] Keeping existing watcher for agent {} (provider={} pid={} session={})", a->ID, provider,
                 p.PID, cur);
    return a;
  }
  a->setStatus(Status::Idle);
  // A watcher is still here only for a Hermes agent whose scan named another session than the one
  // it keeps; it is restarted on the kept session.
  if (auto w = a->Watcher()) {
    w->Stop();
    a->setWatcher(nullptr);
  }

  // History goes in again only where the agent's events were cleared (or it has none): a rescue
  // that repeats every pass must not pile copies on top of what the agent holds.
  std::optional<uint64_t> readTo;
  // An agent already holding 120 events that merely lost its watcher skips this block. readTo then
  // stays empty, and the new watcher relies on skipping existing content.
  if (rebound || a->EventBuf().LastSeq() == 0) {
    std::vector<EventPtr> events;
    std::string_view label;
    std::string hermesSession;
    if (prof.Sessions == SessionStore::OpenCodeDB && !sessionID.empty()) {
      if (auto h = watcher::OpenCodeDBHistory(sessionID); h.ok() && !h->empty()) {
        events = normalizedHistoryEvents(*h);
        common::Logf("[ReAttach] Loaded {} historical events for OpenCode agent {}", h->size(), a->ID);
      }
    } else if (prof.Files() && !sessionFile.empty()) {
      watcher::HistoryLoad h = watcher::LoadClaudeJSONLHistory(sessionFile);
      if (!h.Err) readTo = h.Mark.Offset;
      if (!h.Err && !h.Events.empty()) {
        label = prof.Title;
        common::Logf("[ReAttach] Loaded {} historical events for {} agent {}", h.Events.size(), label, a->ID);
        events = historyEvents(std::move(h.Events));
      }
    } else if (prof.Sessions == SessionStore::HermesStateDB) {
      watcher::HermesHistory h = watcher::HermesStateDBHistory(opts_.hermes);
      if (!h.err && !h.events.empty()) {
        hermesSession = h.sessionID;
        common::Logf("[ReAttach] Loaded {} historical events for Hermes agent {} (session {})", h.events.size(), a->ID,
                     hermesSession);
        events = historyEvents(std::move(h.events));
      }
    }
    if (!events.empty()) {
      if (common::Error e = importHistory(a->ID, *a, events, false)) {
        common::Logf("[ReAttach] Warning: failed to store history for {}: {}", a->ID, e);
      }
    }
  }

  // Display-only agents leave here, after the route and history were refreshed but before a
  // watcher is made.
  if (displayOnly) return a;
  // A file-based provider without a file has nothing to follow, while a database provider needs no
  // file.
  if (sessionFile.empty() && !prof.InDatabase()) return a;
  std::string watchSession = sessionID;
  // With "A" held and "B" scanned, a Hermes agent goes on watching "A".
  if (keepsSession) watchSession = cur;
  followAttached(a, p, watchSession, sessionFile, true, readTo, "[ReAttach]", "Restarted");
  return a;
}

// Filters the scan on one thread, so duplicates are decided in scan order, then attaches what is
// left in parallel. Returns only when every attach has finished; a failed one is logged and does
// not stop the rest.
void Manager::AutoAttachExisting() {
  auto scanned = ScanExisting();
  if (!scanned.ok()) {
    common::Logf("warning: scan existing processes: {}", scanned.error());
    return;
  }
  // Keys are "provider|session", so equal IDs of different providers do not collide. If the store
  // cannot be listed the set stays empty, and only live agents and this pass's claims filter.
  std::unordered_set<std::string> stored;
  if (auto rows = store_->ListAgents(); !rows.err) {
    for (const auto& r : rows.rows) {
      if (!r.ResumeSessionID.empty()) stored.insert(r.Provider + "|" + r.ResumeSessionID);
    }
  }
  // Covers duplicates within this scan: if PIDs 10 and 11 report the same provider and session, 10
  // is queued and 11 skipped.
  std::unordered_set<std::string> claimed;
  // Points into the scan result, which must stay unchanged until the workers are done.
  std::vector<const ProcessInfo*> todo;
  for (const ProcessInfo& p : *scanned) {
    AttachCandidate c = ClassifyAttachCandidate(p);
    if (c.mode != "auto" && c.mode != "display") {
      common::Logf("[AutoAttach] Skipping {} pid {}: {}", p.Provider, p.PID, c.reason);
      continue;
    }
    if (agentOfProcess(p)) {
      common::Logf("[AutoAttach] Skipping {} pid {}: already tracking pid", p.Provider, p.PID);
      continue;
    }
    // A process without a session ID cannot be compared here and is queued; Attach looks for its
    // session itself.
    if (!p.SessionID.empty()) {
      std::string key = p.Provider + "|" + p.SessionID;
      if (stored.count(key) || claimed.count(key)) {
        common::Logf("[AutoAttach] Skipping {} pid {}: already tracking {} session {}", p.Provider, p.PID, p.Provider,
                     p.SessionID);
        continue;
      }
      claimed.insert(std::move(key));  // even when the attach below fails
    }
    todo.push_back(&p);
  }
  auto attach = [this](const ProcessInfo& p) {
    auto a = Attach(p);
    if (!a.ok()) {
      common::Logf("warning: auto-attach pid {}: {}", p.PID, a.error());
    } else {
      common::Logf("[AutoAttach] Attached to {} (pid {}) as agent {}", p.Provider, p.PID, (*a)->ID);
    }
  };
  // CLIs of one folder can share a session, and the first in scan order is the one that follows
  // it: they go to the same worker, in order. Each agent is attached on one thread, so its
  // events keep their order.
  const unsigned workers =
      std::min<unsigned>({kAutoAttachWorkers, std::max(1u, std::thread::hardware_concurrency()),
                          static_cast<unsigned>(todo.size())});
  // An empty list gives 0 workers and ends here, so the modulo below never divides by zero. Three
  // processes on a 16-core machine give at most three workers.
  if (workers <= 1) {
    for (const ProcessInfo* p : todo) attach(*p);
    return;
  }
  // Sized once before any thread starts, because threads and the list below keep references to its
  // elements.
  std::vector<std::vector<const ProcessInfo*>> shards(workers);
  // Equal provider and folder hash to the same shard, and push_back keeps their scan order.
  // Different folders may share a shard too, and some shards may stay empty.
  for (const ProcessInfo* p : todo) shards[std::hash<std::string>{}(p->Provider + "|" + p->WorkDir) % workers].push_back(p);
  // Each jthread joins when destroyed. Declared after the shards and the lambda, the pool is
  // destroyed before them, so no worker outlives what it refers to.
  std::vector<std::jthread> pool;
  // The calling thread takes shard 0 itself, which is why the pool starts at 1.
  std::vector<const std::vector<const ProcessInfo*>*> here = {&shards[0]};
  for (unsigned i = 1; i < workers; ++i) {
    // A thread that fails to start has attached nothing, so handing over its whole shard repeats
    // no work.
    try {
      pool.emplace_back([&attach, &shard = shards[i]] {
        common::SetThreadName("auto-attach");
        for (const ProcessInfo* p : shard) attach(*p);
      });
    } catch (const std::system_error&) {
      // No thread to be had (the task limit): this thread attaches them too.
      here.push_back(&shards[i]);
    }
  }
  for (const auto* shard : here) {
    for (const ProcessInfo* p : *shard) attach(*p);
  }
}

}  // namespace korvid::agent
