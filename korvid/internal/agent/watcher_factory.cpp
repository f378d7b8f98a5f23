// The one place that turns what is known of an agent into a configured session watcher, and
// the handlers that apply a provider's lifecycle policy when its CLI moves to another session.
#include "common/log.h"
#include "korvid/internal/agent/manager_launch.h"
#include "korvid/internal/provider/provider.h"
#include "korvid/internal/agent/normalize.h"
#include "korvid/internal/watcher/claude_watcher.h"
#include "korvid/internal/watcher/codex_lines.h"
#include "korvid/internal/watcher/codex_watcher.h"
#include "korvid/internal/watcher/hermes_db.h"
#include "korvid/internal/watcher/opencode_history.h"
#include "korvid/internal/watcher/opencode_watcher.h"

namespace korvid::agent {

namespace json = common::json;
using provider::SessionLifecyclePolicy;
using watcher::ConversationEvent;

// Consumes its input: each text is copied into the result and then emptied, so a caller must not
// read the texts afterwards. Role and text are taken as they are, without the normalizer that
// normalizedHistoryEvents goes through.
std::vector<EventPtr> historyEvents(std::vector<ConversationEvent>&& events) {
  std::vector<EventPtr> out;
  out.reserve(events.size());
  for (ConversationEvent& ev : events) {
    // Only the text is carried over: without one the event is a status (a turn's end), never a message.
    if (ev.Text.empty()) continue;
    auto m = std::make_shared<EventData>();
    (*m)[keys::kRole] = ev.Role;
    (*m)[keys::kText] = ev.Text;
    (*m)[keys::kRaw] = false;
    // Its memory serves the next event's copy instead of fresh pages.
    std::string().swap(ev.Text);
    out.push_back(std::move(m));
  }
  return out;
}

// Leaves its input untouched and keeps its order. An event the normalizer returns nothing for is
// dropped, so three events with one refused give two.
std::vector<EventPtr> normalizedHistoryEvents(const std::vector<ConversationEvent>& events) {
  std::vector<EventPtr> out;
  out.reserve(events.size());
  for (const ConversationEvent& ev : events) {
    if (std::optional<EventData> m = NormalizeWatcherEvent("", ev)) out.push_back(std::make_shared<EventData>(*m));
  }
  return out;
}

// The provider's session store, not its name, picks the watcher; a store without a branch of its
// own gets the Claude one. The watcher comes back configured but not started, and a caller must
// expect null for OpenCode without a session ID.
std::shared_ptr<watcher::SessionWatcher> Manager::newSessionWatcher(const std::string& provider,
                                                                    const std::string& sessionID,
                                                                    const std::string& sessionFile,
                                                                    const std::string& workDir, int pid,
                                                                    watcher::EventCallback callback,
                                                                    const std::string& agentID) {
  // The callbacks live inside the watcher, so they hold the manager weakly: a strong pointer would
  // let a watcher keep the manager alive. Each locks it when called and does nothing once the
  // manager is gone.
  std::weak_ptr<Manager> weak = weak_from_this();
  const provider::SessionStore sessions = provider::GetProfile(provider).Sessions;
  if (sessions == provider::SessionStore::HermesStateDB) {
    auto w = watcher::NewHermesDBWatcher(agentID, sessionID, std::move(callback), opts_.hermes);
    // The agent is looked up by ID at every call instead of being held; one that has been removed
    // counts as not sending.
    w->SetSendingChecker([weak, agentID] {
      auto self = weak.lock();
      if (!self) return false;
      auto a = self->Get(agentID);
      return a && a->IsSending();
    });
    // Without a known pid there is no death handler either, so this watcher then never marks the
    // agent stopped.
    if (pid > 0) {
      w->SetPID(pid);
      w->SetOnProcessDead([weak, agentID, pid] {
        auto self = weak.lock();
        if (!self) return;
        auto a = self->Get(agentID);
        if (!a) return;
        common::Logf("[HermesDBWatcher] hermes pid {} gone, marking agent {} stopped", pid, agentID);
        a->setStatus(Status::Stopped);
      });
    }
    w->OnSessionSwitch([weak, agentID, sessionID](const std::string& newID) {
      if (auto self = weak.lock()) self->handleHermesSwitch(agentID, sessionID, newID);
    });
    return w;
  }
  if (sessions == provider::SessionStore::OpenCodeDB) {
    // There is no session to follow without an ID. The other branches go on to build a watcher
    // even when the ID or file is empty.
    if (sessionID.empty()) return nullptr;
    auto w = watcher::NewOpenCodeDBWatcher(sessionID, std::move(callback), opts_.opencode);
    w->SetWorkDir(workDir);
    w->OnSessionSwitch([weak, agentID, sessionID](const std::string& newID) {
      if (auto self = weak.lock()) self->handleOpenCodeSwitch(agentID, sessionID, newID);
    });
    return w;
  }

  // The pane the agent is known to run in, with its server.
  std::string target, socket;
  // An agent the manager does not know under this ID leaves both strings empty, and the watcher is
  // then configured without a pane.
  if (auto a = Get(agentID)) {
    target = a->TmuxTarget();
    socket = a->TmuxSocket();
  }
  // Shared by the Codex and Claude watchers. A poll interval of zero in the options means none was
  // chosen, and the watcher keeps its own.
  auto configure = [&](watcher::JSONLTailWatcher& w) {
    w.SetWorkDir(workDir);
    w.SetPID(pid);
    w.SetTmuxTarget(target, socket);
    if (opts_.watcherPollInterval.count() > 0) w.SetPollInterval(opts_.watcherPollInterval);
  };
  if (sessions == provider::SessionStore::CodexRollouts) {
    auto w = watcher::NewCodexWatcher(sessionFile, std::move(callback));
    w->SetSkipExisting(true);
    configure(*w);
    w->OnSessionSwitch([weak, agentID, sessionID](const std::string& newPath) {
      auto self = weak.lock();
      if (!self) return;
      // Only prepared here: applySessionSwitch runs it after the old events are cleared, and only
      // if the policy reloads history. A failed load is logged and gives an empty list, so the
      // switch still completes, just without earlier events.
      auto loader = [agentID, newPath] {
        watcher::HistoryLoad h = watcher::LoadCodexJSONLHistory(newPath);
        if (h.Err) {
          common::Logf("[Watcher] Failed to load codex history for {} on session switch: {}", agentID, h.Err);
          return std::vector<ConversationEvent>{};
        }
        // A member of a local is not moved implicitly on return; without std::move the whole
        // history would be copied.
        return std::move(h.Events);
      };
      self->applySessionSwitch(agentID, sessionID, switchSessionIDFromPath(newPath), loader,
                               provider::GetSessionLifecyclePolicy("codex"));
    });
    return w;
  }
  auto w = watcher::NewClaudeWatcher(sessionFile, std::move(callback));
  configure(*w);
  // The pid and folder go along because the handler rebuilds the agent's generated name from them.
  w->OnSessionSwitch([weak, provider, agentID, pid, workDir](const std::string& newPath) {
    if (auto self = weak.lock()) self->handleClaudeSwitch(provider, agentID, pid, workDir, newPath);
  });
  return w;
}

// Without a listener the event is dropped, not queued. With withSessionID false the key is left
// out altogether instead of being sent empty.
void Manager::sendCleared(const std::string& agentID, const std::string& sessionID, bool withSessionID) {
  OutputListener l = outputListener();
  if (!l) return;
  EventData m;
  m["type"] = "conversation.cleared";
  m["agentId"] = agentID;
  if (withSessionID) m[keys::kSessionID] = sessionID;
  l(agentID, m);
}

// Callers send this last, so the state and session ID read here are already those of the new
// session.
void Manager::sendSwitchStatus(const std::string& agentID, bool withSessionID) {
  StatusListener l;
  {
    // The listener is copied under the lock and called after it is released, so a slow listener
    // holds up nobody waiting for mu_, and one that takes it cannot deadlock.
    std::shared_lock lock(mu_);
    l = onStatusChange_;
  }
  auto a = Get(agentID);
  if (!l || !a) return;
  AgentState st = DeriveAgentState(agentID);
  json::Object params;
  params["agentId"] = agentID;
  params["status"] = StatusText(a->Status());
  params["runtimeState"] = st.runtimeState;
  params["sessionState"] = st.sessionState;
  params["sessionStateReason"] = st.sessionStateReason;
  params["sessionControl"] = st.sessionControl;
  if (std::string name = a->Name(); !name.empty()) params["name"] = name;
  if (withSessionID) {
    if (std::string sid = GetResumeSessionID(agentID).value_or(""); !sid.empty()) params["sessionId"] = sid;
  }
  json::Object n;
  n["jsonrpc"] = "2.0";
  n["method"] = "agent.status_changed";
  n["params"] = std::move(params);
  l(agentID, n);
}

// Drops the old session's events from store and ring, each only if the policy says so. A store
// that refuses does not stop the switch: the ring is still reset, and the agent is told.
void Manager::clearSwitchedHistory(const std::string& agentID, Agent& a, const SessionLifecyclePolicy& policy,
                                   std::string_view what) {
  common::Error refused;
  {
    // One step against the agent's appends: an event recorded meanwhile is either cleared from
    // both ring and store or kept in both.
    std::unique_lock history(a.HistoryMu());
    if (policy.ClearPersistedEvents) refused = events_.ClearConversationEvents(agentID, a.EventBuf());
    if (policy.ResetEventBuffer) {
      // Has to be read before Reset. With a last number of 40 and rows still stored, InitSeq(40)
      // keeps new events from reusing the numbers up to 40; when the store was cleared, the
      // numbering is left as Reset sets it.
      const uint64_t used = a.EventBuf().LastSeq();
      a.EventBuf().Reset();
      // Rows still stored keep their numbers: the new session's go on above them.
      if (refused || !policy.ClearPersistedEvents) a.EventBuf().InitSeq(used);
    }
  }
  // Past the block HistoryMu is free again, and the notice comes after the reset, so it is not
  // wiped along with the old events.
  if (!refused) return;
  common::Logf("[Watcher] Warning: failed to clear persisted history for {} on {}: {}", agentID, what, refused);
  events_.Tell(agentID, fmt::format("The previous session's stored history could not be cleared: {}. It stays "
                                 "stored; this session's events are numbered after it.",
                                 refused));
}

void Manager::handleClaudeSwitch(const std::string& provider, const std::string& agentID, int pid,
                                 const std::string& workDir, const std::string& newPath) {
  const SessionLifecyclePolicy policy = provider::GetSessionLifecyclePolicy(provider);
  const std::string newID = switchSessionIDFromPath(newPath);
  auto a = Get(agentID);
  if (!a) return;

  // Only a name that still is the generated one follows the session.
  const std::string stored = GetResumeSessionID(agentID).value_or("");
  const std::string current = a->Name();
  const std::string newName = attachedDisplayName(pid, newID, provider, workDir);
  // Must run before the stored ID is updated below, because the old generated name is rebuilt from
  // it. A name equal to that one is replaced by the name for the new session; one the user chose
  // differs from it and stays. A failed rename is only logged.
  if (current == attachedDisplayName(pid, stored, provider, workDir) && current != newName) {
    if (common::Error e = Rename(agentID, newName)) {
      common::Logf("[Watcher] Failed to rename agent {} on session switch: {}", agentID, e);
    } else {
      common::Logf("[Watcher] Renamed agent {} to {} after session switch", agentID, newName);
    }
  }
  // A path that yields no session ID leaves the stored one as it is; the cleared event then
  // carries no ID.
  if (!newID.empty()) {
    if (common::Error e = UpdateResumeSessionID(agentID, newID)) {
      common::Logf("[Watcher] Failed to update session ID for {}: {}", agentID, e);
    }
  }
  clearSwitchedHistory(agentID, *a, policy, "session switch");
  // The watcher reads the new transcript from its start: no reload here.
  if (policy.EmitClearedEvent) sendCleared(agentID, newID, policy.EmitClearedSessionID && !newID.empty());
  sendSwitchStatus(agentID, false);
}

// The order matters: loading before the clear would wipe the new session's history with the old,
// and listeners are told last so that they find the new events in place. prevSessionID serves only
// the log.
void Manager::applySessionSwitch(const std::string& agentID, const std::string& prevSessionID,
                                 const std::string& newSessionID,
                                 const std::function<std::vector<ConversationEvent>()>& loader,
                                 const SessionLifecyclePolicy& policy) {
  auto a = Get(agentID);
  if (!a) return;
  if (!newSessionID.empty()) {
    if (common::Error e = UpdateResumeSessionID(agentID, newSessionID)) {
      common::Logf("[Watcher] Failed to update session ID for {} on session switch: {}", agentID, e);
    }
  }
  clearSwitchedHistory(agentID, *a, policy, "session switch");
  if (policy.ReloadHistory && loader) {
    std::vector<ConversationEvent> events = loader();
    if (!events.empty()) {
      common::Logf("[Watcher] Loaded {} historical events for session switch {} → {}", events.size(), prevSessionID,
                   newSessionID);
      importHistory(agentID, *a, normalizedHistoryEvents(events), false);
    }
  }
  if (policy.EmitClearedEvent) {
    sendCleared(agentID, newSessionID, policy.EmitClearedSessionID && !newSessionID.empty());
  }
  sendSwitchStatus(agentID, true);
}

// Same order as applySessionSwitch, with history from OpenCode's database. A failed load and an
// empty session are treated alike: nothing is imported and the switch is still announced.
void Manager::handleOpenCodeSwitch(const std::string& agentID, const std::string& builtSessionID,
                                   const std::string& newSessionID) {
  const SessionLifecyclePolicy policy = provider::GetSessionLifecyclePolicy("opencode");
  auto a = Get(agentID);
  if (!a) return;
  if (common::Error e = UpdateResumeSessionID(agentID, newSessionID)) {
    common::Logf("[Watcher] Failed to update session ID for {} on opencode session switch: {}", agentID, e);
  }
  clearSwitchedHistory(agentID, *a, policy, "opencode session switch");
  if (policy.ReloadHistory) {
    auto events = watcher::OpenCodeDBHistory(newSessionID);
    if (events.ok() && !events->empty()) {
      common::Logf("[Watcher] Loaded {} historical events for session switch {} → {}", events->size(),
                   builtSessionID, newSessionID);
      importHistory(agentID, *a, normalizedHistoryEvents(*events), false);
    }
  }
  if (policy.EmitClearedEvent) sendCleared(agentID, newSessionID, policy.EmitClearedSessionID);
  sendSwitchStatus(agentID, true);
}

// builtSessionID is the ID the watcher was created with and is used only in the log: after
// switches from A to B and then to C, the second line still reads A → C.
void Manager::handleHermesSwitch(const std::string& agentID, const std::string& builtSessionID,
                                 const std::string& newSessionID) {
  const SessionLifecyclePolicy policy = provider::GetSessionLifecyclePolicy("hermes");
  auto a = Get(agentID);
  if (!a) return;
  if (common::Error e = UpdateResumeSessionID(agentID, newSessionID)) {
    common::Logf("[Watcher] Failed to update session ID for {} on hermes session switch: {}", agentID, e);
  }
  clearSwitchedHistory(agentID, *a, policy, "hermes session switch");
  if (policy.ReloadHistory) {
    auto events = watcher::HermesStateDBLoadSession(newSessionID, opts_.hermes);
    if (events.ok() && !events->empty()) {
      // Counts what was loaded, not what is imported: of five events with two lacking text, the
      // log says 5 and historyEvents passes on 3.
      common::Logf("[Watcher] Loaded {} historical events for hermes session switch {} → {}", events->size(),
                   builtSessionID, newSessionID);
      importHistory(agentID, *a, historyEvents(std::move(*events)), false);
    }
  }
  // The Hermes watcher does not follow a switched session by itself.
  if (auto hw = std::dynamic_pointer_cast<watcher::HermesDBWatcher>(a->Watcher())) hw->SetSessionID(newSessionID);
  if (policy.EmitClearedEvent) sendCleared(agentID, newSessionID, policy.EmitClearedSessionID);
  sendSwitchStatus(agentID, true);
}

}  // namespace korvid::agent
