/*
 * Looks agents up, records their conversation events, stops and removes them, and reports their
 * state. An id becomes a shared agent through Get, and emit and the Record methods then append
 * only while that agent still holds the id; emit passes a numbered event on to the output
 * listener. Status changes go another way: the callback from wireStatusCallback posts to the
 * dispatcher, which calls notifyStatus to derive the state texts and tell the status listener.
 * Managers come from NewManager, which wires these callbacks once a shared pointer exists. Both
 * listeners are copied out under `mu_` and called after it is released.
 */
#include "korvid/internal/agent/manager.h"
#include "korvid/internal/provider/provider.h"
#include "korvid/internal/store/agent_not_found.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "common/fsutil.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/random.h"
#include "common/thread.h"
#include "common/utf8.h"
#include "korvid/internal/agent/manager_launch.h"
#include "korvid/internal/agent/manager_status.h"
#include "korvid/internal/scanner/env.h"

namespace korvid::agent {

namespace json = common::json;
using common::Error;
using common::Errorf;
using common::Result;

namespace {

Error notFound(const std::string& agentID) { return store::AgentNotFound(store::AgentNotFoundWording::Quoted, agentID); }

std::string lowerBytes(std::string s) {
  // tolower is undefined for negative values, and a plain char may be negative for bytes above
  // 127, hence the cast through unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trimmedOutput(const common::exec::RunResult& r) {
  return std::string(common::utf8::TrimSpace(r.output.out));
}

// Needs two things at once: some piece contains such a CLI's name, and "gateway" is directly
// followed by "run". The comparisons are case-sensitive, so callers lower-case the text first. For
// {"x", "gateway", "run"} the pair is found at i = 1, but the result is still false when no piece
// names a CLI.
bool anyHermesGatewayRun(const std::vector<std::string>& pieces) {
  // A command line that names a CLI with a gateway daemon.
  bool named = std::any_of(pieces.begin(), pieces.end(), [](const std::string& piece) {
    return std::any_of(provider::Profiles().begin(), provider::Profiles().end(), [&](const provider::Profile& prof) {
      return prof.HasGatewayDaemon && piece.find(prof.Name) != std::string::npos;
    });
  });
  if (!named) return false;
  // Written as i + 1 < size because size() - 1 would wrap around for an empty list.
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (common::utf8::TrimSpace(pieces[i]) == "gateway" && common::utf8::TrimSpace(pieces[i + 1]) == "run") {
      return true;
    }
  }
  return false;
}

}  // namespace

// ---- Construction.

Manager::Manager(std::shared_ptr<store::Store> store, std::string dataDir, ManagerOptions opts)
    : store_(store),
      dataDir_(std::move(dataDir)),
      opts_(std::move(opts)),
      events_(std::move(store), EventManagerOptions{opts_.saveRetryInterval, kSaveFailureLogInterval}),
      parser_(DefaultStreamParser()),
      tasks_(std::make_shared<taskGroup>()) {
  if (!opts_.scanExisting) {
    opts_.scanExisting = [] {
      auto list = scanner::Scanner().Scan();
      // Only a successful scan has a list to complete; a failed one goes back to the caller with
      // its error unchanged.
      if (list.ok()) addOpenCodeDBSessions(*list);
      return list;
    };
  }
  if (!opts_.processRunning) opts_.processRunning = isProcessRunning;
  if (!opts_.hermesGatewayRun) opts_.hermesGatewayRun = isHermesGatewayRunPID;
}

// Defined here because the header only forward-declares statusDispatcher, and the unique_ptr
// holding it needs the complete type to delete it.
Manager::~Manager() = default;

// Built in two steps: the callbacks need a weak pointer to the manager, which exists only once a
// shared pointer owns it. They hold it weakly because the manager owns the event manager and the
// dispatcher that keep them; a strong pointer would form a cycle and the manager would never be
// destroyed.
std::shared_ptr<Manager> NewManager(std::shared_ptr<store::Store> store, std::string dataDir, ManagerOptions opts) {
  std::shared_ptr<Manager> m(new Manager(std::move(store), std::move(dataDir), std::move(opts)));
  std::weak_ptr<Manager> weak = m;
  // In the agent's own conversation, where the phone already looks.
  m->events_.SetSaveNotice([weak](const std::string& id, EventPtr notice) {
    auto self = weak.lock();
    if (!self) return;
    // A notice with an id concerns that agent alone and is dropped when the agent is no longer
    // registered. Without an id, each agent is given its own copy of the map, so no two
    // conversations share one.
    if (!id.empty()) {
      if (std::shared_ptr<Agent> a = self->Get(id)) self->emit(id, *a, std::move(notice));
      return;
    }
    // What befell the store itself: every conversation is told.
    for (const std::shared_ptr<Agent>& a : self->List()) self->emit(a->ID, *a, std::make_shared<EventData>(*notice));
  });
  // Called under the store's locks: it only queues the notice for the saver's thread.
  m->store_->SetFileNotice([weak](const std::string& line) {
    if (auto self = weak.lock()) self->events_.Tell("", line);
  });
  m->dispatcher_ = std::make_unique<statusDispatcher>([weak](const std::string& id, Status status) {
    if (auto self = weak.lock()) self->notifyStatus(id, status);
  });
  return m;
}

// ---- Registry.

void Manager::SetOnOutput(OutputListener l) {
  std::unique_lock lock(mu_);
  onOutput_ = std::move(l);
}

void Manager::SetOnStatusChange(StatusListener l) {
  std::unique_lock lock(mu_);
  onStatusChange_ = std::move(l);
}

// A snapshot in no particular order. The shared pointers keep the agents alive after the lock is
// released, so callers can take their time, but an agent in the list may have been removed by
// then.
std::vector<std::shared_ptr<Agent>> Manager::List() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<Agent>> out;
  out.reserve(agents_.size());
  for (const auto& [id, a] : agents_) out.push_back(a);
  return out;
}

std::shared_ptr<Agent> Manager::Get(const std::string& agentID) const {
  std::shared_lock lock(mu_);
  auto it = agents_.find(agentID);
  return it == agents_.end() ? nullptr : it->second;
}

std::string Manager::DataDir() const {
  std::shared_lock lock(mu_);
  return dataDir_;
}

Result<uint64_t> Manager::LastPersistedSeq(const std::string& agentID) { return store_->LastConversationSeq(agentID); }

void Manager::StopSaving() {
  std::vector<std::pair<std::string, std::shared_ptr<Agent>>> agents;
  // Works on a copy of the registry, so `mu_` is not held while the kept events are written.
  for (const auto& a : List()) agents.emplace_back(a->ID, a);
  events_.Stop(agents);
}

Result<common::SysTime> Manager::LastConversationEventTime(const std::string& agentID) {
  return store_->LastConversationEventTime(agentID);
}

uint64_t Manager::appendAndPersistEvent(const std::string& agentID, Agent& agent, EventPtr data) {
  uint64_t seq = 0;
  whileRegistered(agentID, agent, [&] { seq = events_.AppendAndPersistEvent(agentID, agent, std::move(data)); });
  return seq;
}

std::pair<uint64_t, bool> Manager::updateOrAppendEvent(const std::string& agentID, Agent& agent, EventPtr data) {
  std::pair<uint64_t, bool> out{0, false};
  whileRegistered(agentID, agent, [&] { out = events_.UpdateOrAppendEvent(agentID, agent, std::move(data)); });
  return out;
}

// Returns a copy so that the caller can run the listener without `mu_`. A call already under way
// may therefore still reach the previous listener just after SetOnOutput has replaced it.
OutputListener Manager::outputListener() const {
  std::shared_lock lock(mu_);
  return onOutput_;
}

void Manager::emit(const std::string& agentID, Agent& agent, EventPtr data) {
  // A zero means the event got no number, for instance because the agent was removed; clients then
  // never hear of an event the conversation does not have.
  if (appendAndPersistEvent(agentID, agent, data) == 0) return;
  if (OutputListener l = outputListener()) l(agentID, *data);
}

Result<uint64_t> Manager::RecordConversationEvent(const std::string& agentID, EventPtr data) {
  std::shared_ptr<Agent> a = Get(agentID);
  if (!a) return notFound(agentID);
  Result<uint64_t> seq = notFound(agentID);  // removed meanwhile
  whileRegistered(agentID, *a, [&] { seq = events_.AppendStoredEvent(agentID, *a, std::move(data)); });
  return seq;
}

Result<uint64_t> Manager::RecordSentMessage(const std::string& agentID, EventPtr data) {
  std::shared_ptr<Agent> a = Get(agentID);
  if (!a) return notFound(agentID);
  // The map is passed as a second shared pointer, not moved, because its text is read below. On an
  // error nothing is added to the awaited copies, so a message that was not recorded cannot claim
  // a later transcript line.
  Result<uint64_t> seq = RecordConversationEvent(agentID, data);
  // The ring holds the map from now on and nobody changes it: its text lives as long as it.
  if (const json::Value* text = seq.ok() ? data->if_contains(keys::kText) : nullptr; text && text->is_string()) {
    a->AwaitingCopy().Add(data, std::string_view(text->get_string().data(), text->get_string().size()));
  }
  return seq;
}

Result<uint64_t> Manager::RecordAgentOutput(const std::string& agentID, EventPtr data) {
  std::shared_ptr<Agent> a = Get(agentID);
  if (!a) return notFound(agentID);
  uint64_t seq = appendAndPersistEvent(agentID, *a, std::move(data));
  if (seq == 0) return notFound(agentID);  // removed meanwhile
  return seq;
}

Error Manager::UpdateResumeSessionID(const std::string& agentID, const std::string& sessionID) {
  std::shared_ptr<Agent> a = Get(agentID);
  if (!a) return notFound(agentID);
  // Checked after the lookup: an empty session id changes nothing for a registered agent, while an
  // unknown agent is still reported as not found.
  if (sessionID.empty()) return {};
  // Events recorded before the session was known (a print-mode run's first message comes
  // before its init line) join it in the same step, so a restart's prune keeps them; no event
  // is stored between the rows' update and the agent's.
  std::unique_lock history(a->HistoryMu());
  // The store goes first: when it fails, the agent in memory keeps its old session id and still
  // agrees with its row.
  if (Error e = store_->UpdateResumeSessionIDWithEvents(agentID, sessionID)) return e;
  a->SetResumeSessionID(sessionID);
  return {};
}

Result<std::string> Manager::GetResumeSessionID(const std::string& agentID) {
  auto sid = store_->AgentResumeSessionID(agentID);
  if (!sid.ok()) return sid.error();
  return *sid;
}

Error Manager::UpdateAgentProvider(const std::string& agentID, const std::string& provider) {
  {
    std::unique_lock lock(mu_);
    // An agent that is not registered is no error here: its stored row is updated all the same,
    // and the store's answer is the result.
    if (auto it = agents_.find(agentID); it != agents_.end()) it->second->SetProvider(provider);
  }
  return store_->UpdateAgentProvider(agentID, provider);
}

Error Manager::Rename(const std::string& agentID, const std::string& name) {
  // Held across the store's write as well, so two renames at once cannot leave one name in memory
  // and the other in the row.
  std::unique_lock lock(mu_);
  auto it = agents_.find(agentID);
  if (it == agents_.end()) return store::AgentNotFound(store::AgentNotFoundWording::Trailing, agentID);
  it->second->SetName(name);
  return store_->UpdateAgentName(agentID, name);
}

Error Manager::Stop(const std::string& agentID) {
  std::shared_ptr<Agent> a = Get(agentID);
  if (!a) return notFound(agentID);
  stopAgent(agentID, *a);
  return {};
}

// The caller must not hold `mu_`, since the kill may wait for a callback that takes it for
// reading. Stop calls this with no lock held, Remove with only the launch lock.
void Manager::stopAgent(const std::string& agentID, Agent& agent) {
  // Before the kill, so a session search can no longer install a watcher behind it.
  cancelSearch(agentID, /*stopping=*/true);
  agent.kill();
  agent.setStatus(Status::Stopped);
}

// The order carries the safety here: end the child, stop and unregister under the launch lock,
// drop the launch records, stop a late watcher, then delete the images and the row. Since the row
// goes after the agent is unregistered, the registration check keeps later events from being
// stored under the id.
Error Manager::Remove(const std::string& agentID) {
  std::shared_ptr<Agent> a = Get(agentID);
  if (!a) return notFound(agentID);
  std::shared_ptr<Agent> removed;
  // A start writing its first message holds the launch lock, and its child is the agent's
  // already: ending the child ends that write, so the removal never waits on a child that
  // does not read.
  if (std::shared_ptr<pty::Process> p = a->Process()) (void)p->Kill();
  {
    // Stopped and unregistered in one turn: a restart waiting for it finds the agent gone
    // and starts nothing.
    std::shared_ptr<std::mutex> launching = launchLock(agentID);  // outlives a removal
    // Declared after `launching`, so it unlocks before that shared pointer lets go of the mutex.
    std::lock_guard serial(*launching);
    stopAgent(agentID, *a);
    std::unique_lock lock(mu_);
    auto it = agents_.find(agentID);
    // Another removal may have erased the agent first; `removed` then stays null, and the cleanup
    // below still runs.
    if (it != agents_.end()) {
      removed = std::move(it->second);
      agents_.erase(it);
    }
  }
  // Takes `launchMu_`, so it waits until the block above has released `mu_`.
  forgetLaunch(agentID);
  // A watcher set between the stop and the removal; Stop waits for a running callback, which
  // needs the read lock, so only now.
  if (removed) {
    if (auto w = removed->Watcher()) w->Stop();
  }
  // The id becomes part of a path that is deleted recursively: an id of ".." would name the data
  // directory itself.
  if (common::fs::SafePathElement(agentID)) {
    std::error_code ec;
    // The error_code form does not throw. A missing image directory is no error, and a real
    // failure is only logged, so the row is still deleted.
    std::filesystem::remove_all(common::fs::Join(common::fs::Join(dataDir_, kImagesDirName), agentID), ec);
    if (ec) common::Logf("[Remove] failed to clean image dir for {}: {}", agentID, ec.message());
  }
  return store_->DeleteAgent(agentID);
}

// ---- State.

AgentState deriveAgentState(Agent& agent, const std::string& resumeSessionID, const ProcessRunningFunc& running) {
  const Status status = agent.Status();
  const bool hasWatcher = agent.Watcher() != nullptr;
  const bool hasProcess = agent.Process() != nullptr;
  const AttachMode mode = agent.AttachMode();
  const bool readOnly = agent.AttachReadOnly();
  const bool sid = !resumeSessionID.empty();

  bool live = false;
  // The process is probed only for an agent with neither child nor watcher and not already stopped
  // or crashed, as the probe reads /proc or runs ps.
  if (!hasProcess && !hasWatcher && status != Status::Stopped && status != Status::Crashed) {
    int pid = agent.PID();
    // An empty `running` falls back to the real probe, because calling an empty std::function
    // throws.
    live = pid > 0 && (running ? running(pid, agent.Provider()) : isProcessRunning(pid, agent.Provider()));
  }

  // The three parts are worked out separately. An idle agent with no child, watcher, live process
  // or attach mode, but with a stored session, comes out as "exited", "rebindable" and
  // "resumable".
  AgentState s;
  if (status == Status::Crashed) {
    s.runtimeState = "crashed";
  } else if (status == Status::Stopped) {
    s.runtimeState = "stopped";
  } else if (status == Status::Working) {
    s.runtimeState = "live";
  } else if (status == Status::Starting) {
    s.runtimeState = "starting";
  } else {
    s.runtimeState = hasProcess || hasWatcher || live ? "live" : "exited";
  }

  // The attach mode outranks a child or watcher, and the status plays no part. The read-only flag
  // counts only outside tmux: a tmux agent is "attachable" even with it set.
  if (mode == AttachMode::Tmux) {
    s.sessionControl = "attachable";
  } else if (mode != AttachMode::None) {
    s.sessionControl = readOnly ? "read_only" : "attachable";
  } else if (hasProcess || hasWatcher) {
    s.sessionControl = "managed";
  } else {
    s.sessionControl = sid ? "rebindable" : "unavailable";
  }

  auto set = [&](const char* state, const char* reason) {
    s.sessionState = state;
    s.sessionStateReason = reason;
  };
  if (status == Status::Crashed) {
    set("broken", sid ? "agent crashed; resumable session may need rebind" : "agent crashed");
  } else if (status == Status::Stopped) {
    if (sid) {
      set("resumable", "agent was stopped but session can be resumed");
    } else {
      set("none", "agent was stopped and no resumable session is stored");
    }
  } else if (status == Status::Working) {
    set("active", "agent is currently producing output");
  } else if (status == Status::Starting) {
    set("none", "agent runtime is starting");
  } else if (status == Status::Idle) {
    // The watcher is asked about first, so an agent with both a watcher and a child reports
    // "watcher attached".
    if (hasWatcher) {
      set("standby", "watcher attached");
    } else if (hasProcess) {
      set("standby", "runtime is idle");
    } else if (sid) {
      set("resumable", "runtime exited; resume session is available");
    } else {
      set("none", "no resumable session is stored");
    }
  } else if (sid) {
    set("resumable", "resume session is available");
  } else {
    set("none", "no resumable session is stored");
  }
  return s;
}

AgentState Manager::DeriveAgentState(const std::string& agentID) {
  std::shared_ptr<Agent> a = Get(agentID);
  if (!a) return {};
  // A missing row or a failed read counts as no stored session.
  std::string sid = GetResumeSessionID(agentID).value_or("");
  return deriveAgentState(*a, sid, opts_.processRunning);
}

// ---- Status hook.

StatusChangeCallback Manager::wireStatusCallback() {
  // Each call opens a stream of its own. The callback drops the old status and passes the sequence
  // number along, which tells the dispatcher the order of the changes; it captures the stream's
  // poster, not the manager.
  auto post = dispatcher_->NewStream();
  return [post](const std::string& id, Status, Status status, uint64_t seq) { post(id, seq, status); };
}

void Manager::notifyStatus(const std::string& agentID, Status status) {
  StatusListener l;
  {
    std::shared_lock lock(mu_);
    // Copied so that the lock ends here: DeriveAgentState takes `mu_` again through Get, and a
    // thread must not lock a shared_mutex it already holds.
    l = onStatusChange_;
  }
  if (!l) return;
  // Derived now, so the texts describe the agent as it is when the listener hears of it.
  AgentState st = DeriveAgentState(agentID);
  json::Object params;
  params["agentId"] = agentID;
  params["status"] = StatusText(status);
  params["runtimeState"] = st.runtimeState;
  params["sessionState"] = st.sessionState;
  params["sessionStateReason"] = st.sessionStateReason;
  params["sessionControl"] = st.sessionControl;
  // A JSON-RPC notification: it carries no "id" member, so no reply is expected.
  json::Object n;
  n["jsonrpc"] = "2.0";
  n["method"] = "agent.status_changed";
  n["params"] = std::move(params);
  l(agentID, n);
}

// ---- Free functions.

std::string newUUID() { return common::NewUUID(); }

// Falls back from folder to process id to name to provider. "/srv/app/" with pid 42 gives "app -
// 42", and with pid 0 just "app"; "/" is stripped to nothing, so pid 42 gives "42", and pid 0
// gives the name or, when that is empty, the provider.
std::string attachedDisplayName(int pid, const std::string& name, const std::string& provider,
                                const std::string& workDir) {
  std::string_view dir = workDir;
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  std::string base;
  if (!dir.empty()) base = common::fs::Base(dir);
  if (!base.empty()) return pid > 0 ? fmt::format("{} - {}", base, pid) : base;
  if (pid > 0) return fmt::format("{}", pid);
  return name.empty() ? provider : name;
}

// A live process is not enough: its command line must contain the provider's name in any letter
// case, so a process id reused by another program does not count.
bool isProcessRunning(int pid, const std::string& provider) {
  if (pid <= 0) return false;
  const std::string want = lowerBytes(provider);
  auto cmdline = common::fs::ReadFile(scanner::ProcPath(pid, "cmdline"));
  if (cmdline.ok()) return lowerBytes(*cmdline).find(want) != std::string::npos;
  // Only a missing file leads on to ps, which covers systems without /proc; any other read error
  // counts as not running. For a process that has ended, ps prints no name to match.
  if (!cmdline.error().Is(common::fs::ErrNotExist)) return false;
  auto r = scanner::RunCommand({"ps", "-p", std::to_string(pid), "-o", "comm="});
  if (r.error) return false;
  return lowerBytes(trimmedOutput(r)).find(want) != std::string::npos;
}

bool isHermesGatewayRunPID(int pid) {
  if (pid <= 0) return false;
  auto cmdline = common::fs::ReadFile(scanner::ProcPath(pid, "cmdline"));
  if (cmdline.ok()) return anyHermesGatewayRun(scanner::SplitNUL(lowerBytes(*cmdline)));
  // Asks for the whole command line, not just the program's name as isProcessRunning does, because
  // "gateway" and "run" are arguments. Any failed read of the file leads here.
  auto r = scanner::RunCommand({"ps", "-p", std::to_string(pid), "-o", "command="});
  if (r.error) return false;
  std::vector<std::string> words;
  std::string s = lowerBytes(trimmedOutput(r));
  size_t i = 0;
  // ps joins the arguments with blanks, so they are split again: for "a  run", the first turn
  // takes [0, 1) and the next skips to 3 and takes [3, 6).
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) words.push_back(s.substr(i, j - i));
    i = j;
  }
  return anyHermesGatewayRun(words);
}

}  // namespace korvid::agent
