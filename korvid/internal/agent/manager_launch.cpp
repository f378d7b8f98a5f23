#include "korvid/internal/agent/manager_launch.h"

#include <algorithm>
#include <functional>

#include "common/fdlimit.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/thread.h"
#include "common/utf8.h"
#include "korvid/internal/agent/attach_candidate.h"
#include "korvid/internal/agent/permission_resolver.h"
#include "korvid/internal/agent/tmux_launch.h"
#include "korvid/internal/provider/provider.h"
#include "korvid/internal/store/agent_not_found.h"
#include "korvid/internal/watcher/claude_lines.h"
#include "korvid/internal/watcher/claude_watcher.h"
#include "korvid/internal/watcher/codex_watcher.h"
#include "korvid/internal/watcher/opencode_watcher.h"

namespace korvid::agent {

namespace json = common::json;
using common::Error;
using common::Errorf;

const Error ErrRunMessageWrite = Error::Sentinel("write to restarted agent");

namespace {

bool hasArg(const std::vector<std::string>& args, std::string_view want) {
  return std::find(args.begin(), args.end(), want) != args.end();
}

// Today's print mode asks for a tool's permission (control_request) only when it reads its
// input as stream-JSON with the stdio prompt tool; with text input it denies the tool at once.
// Every named mode but bypassed permissions may ask.
std::string printModePermission(const std::vector<std::string>& args) {
  if (!hasArg(args, "-p")) return "";
  if (hasArg(args, "--dangerously-skip-permissions")) return "bypassPermissions";
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--permission-mode") return args[i + 1];
  }
  return "";
}

bool onPipes(const std::string& provider) {
  return provider::GetProfile(provider).Launch == provider::LaunchKind::PrintModePipes;
}

// Made idle at once: one run per message, started when the message comes.
bool printModeRun(const std::string& provider, const std::vector<std::string>& args) {
  return onPipes(provider) && hasArg(args, "-p");
}

// Nothing to start: messages go to the CLI's own server.
bool servesItself(const std::string& provider) {
  return provider::GetProfile(provider).Launch == provider::LaunchKind::HTTPServer;
}

bool inOpenCodeDB(const std::string& provider) {
  return provider::GetProfile(provider).Sessions == provider::SessionStore::OpenCodeDB;
}

bool printModeCanPrompt(const std::vector<std::string>& args) {
  const std::string mode = printModePermission(args);
  return !mode.empty() && mode != "bypassPermissions";
}

std::vector<std::string> withStdioPrompts(std::vector<std::string> args) {
  if (!hasArg(args, "--input-format")) args.insert(args.end(), {"--input-format", "stream-json"});
  if (!hasArg(args, "--permission-prompt-tool")) args.insert(args.end(), {"--permission-prompt-tool", "stdio"});
  return args;
}

// The message as the one user line of a stream-JSON input.
std::string streamJSONUserLine(const std::string& message) {
  json::Object msg;
  msg["role"] = "user";
  msg["content"] = message;
  json::Object line;
  line["type"] = "user";
  line["message"] = std::move(msg);
  line["parent_tool_use_id"] = nullptr;
  line["session_id"] = "";
  return json::Marshal(line, json::KeyOrder::AsInserted) + "\n";
}

// Between a message the ended run never took and the new one, in one prompt.
constexpr std::string_view kCarriedMessageSeparator = "\n\n";

// In order: what an ended run never took, then the new message.
std::string withCarried(const std::string& pending, const std::string& message) {
  return pending.empty() ? message : pending + std::string(kCarriedMessageSeparator) + message;
}

// Our own Kill after a child has ended reaches the reader as a closed descriptor: for a pipe
// that is the end of the stream, as for a child that ended by itself.
bool endOfPipe(const Error& e) { return e.Is(pty::ErrEOF) || e.Is(pty::ErrClosed); }

// Hands each chunk the child writes to `fn` until the output ends; returns what ended it.
Error readEachChunk(pty::Process& child, const std::function<void(std::string_view)>& fn) {
  char buf[kOutputReadBytes];
  for (;;) {
    auto n = child.Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    fn(std::string_view(buf, *n));
  }
}

// The text an assistant line contributes to the captured byte count.
size_t assistantTextBytes(const StreamJSONEvent& ev) {
  const json::Value* content = ev.Raw.if_contains("content");
  if (content == nullptr) {
    if (const json::Object* msg = json::GetObject(ev.Raw, "message")) content = msg->if_contains("content");
  }
  if (content == nullptr) return 0;
  if (content->is_string()) return content->get_string().size();
  size_t n = 0;
  if (content->is_array()) {
    for (const json::Value& item : content->get_array()) {
      if (!item.is_object()) continue;
      if (json::GetString(item.get_object(), "type") == "text") n += json::GetString(item.get_object(), "text").size();
    }
  }
  return n;
}

}  // namespace

std::chrono::steady_clock::time_point Manager::now() const {
  return opts_.now ? opts_.now() : std::chrono::steady_clock::now();
}

// ---- Background tasks and launch records.

void Manager::spawnTask(const char* threadName, std::function<void()> body) {
  std::shared_ptr<taskGroup> tasks = tasks_;
  {
    std::lock_guard l(tasks->mu);
    ++tasks->running;
  }
  std::thread([tasks, threadName, body = std::move(body)]() mutable {
    common::SetThreadName(threadName);
    {
      // Whatever the task holds is released before it counts as ended.
      std::function<void()> run = std::move(body);
      run();
    }
    {
      std::lock_guard l(tasks->mu);
      --tasks->running;
    }
    tasks->cv.notify_all();
  }).detach();
}

bool Manager::WaitForBackgroundTasks(std::chrono::milliseconds timeout) {
  std::unique_lock l(tasks_->mu);
  return tasks_->cv.wait_for(l, timeout, [&] { return tasks_->running == 0; });
}

std::shared_ptr<Manager::launchRecord> Manager::beginLaunch(const std::string& agentID,
                                                            std::shared_ptr<pty::Process> child) {
  auto rec = std::make_shared<launchRecord>();
  rec->child = std::move(child);
  std::lock_guard l(launchMu_);
  auto& slot = launches_[agentID];
  if (slot) slot->search.request_stop();
  slot = rec;
  return rec;
}

std::shared_ptr<Manager::launchRecord> Manager::currentLaunch(const std::string& agentID) {
  std::lock_guard l(launchMu_);
  auto it = launches_.find(agentID);
  return it == launches_.end() ? nullptr : it->second;
}

bool Manager::launchesInOwnTmux(const std::string& provider) const {
  const auto& own = opts_.ownTmuxProviders;
  return std::find(own.begin(), own.end(), provider) != own.end();
}

bool Manager::searchingOwnPane(const std::string& agentID) {
  std::shared_ptr<launchRecord> rec = currentLaunch(agentID);
  return rec && !rec->child && !rec->searchDone && !rec->search.stop_requested();
}

void Manager::cancelSearch(const std::string& agentID, bool stopping) {
  std::lock_guard l(launchMu_);
  auto it = launches_.find(agentID);
  if (it == launches_.end()) return;
  if (stopping) it->second->stopping = true;
  it->second->search.request_stop();
}

void Manager::forgetLaunch(const std::string& agentID) {
  std::lock_guard l(launchMu_);
  launchLocks_.erase(agentID);
  auto it = launches_.find(agentID);
  if (it == launches_.end()) return;
  it->second->search.request_stop();
  launches_.erase(it);
}

// Two messages sent at once restart one agent twice at once; one at a time, each ends the
// child of the one before, so no child is left running that the agent no longer holds.
std::shared_ptr<std::mutex> Manager::launchLock(const std::string& agentID) {
  std::lock_guard l(launchMu_);
  auto& m = launchLocks_[agentID];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

void Manager::endChild(const std::string& agentID, Agent& agent) {
  std::shared_ptr<launchRecord> old = currentLaunch(agentID);
  cancelSearch(agentID);
  agent.kill();
  if (std::shared_ptr<pty::Process> p = agent.Process()) {
    (void)p->Wait();
    // Its reader's exit step must be behind us, or it could report the old child's end after
    // the new child is in place.
    if (old && old->child == p) old->waitReader();
    agent.clearProcessIf(p);
  }
}

// The watcher is set only while the search is still wanted; the check and the set are one
// step against cancelSearch, so a stop, removal or restart that cancels first never finds a
// watcher installed behind its back, and one that cancels later stops the one it finds.
bool Manager::installWatcher(const launchRecord& rec, Agent& agent, const std::shared_ptr<watcher::SessionWatcher>& w) {
  std::lock_guard l(launchMu_);
  if (rec.search.stop_requested()) return false;
  agent.setWatcher(w);
  return true;
}

void Manager::startWatcherFor(const std::string& agentID, const std::shared_ptr<Agent>& agent, const launchRecord& rec,
                              std::shared_ptr<watcher::SessionWatcher> w, const std::string& startedLine,
                              const std::string& failedPrefix) {
  if (!installWatcher(rec, *agent, w)) return;
  // Started after it is set: a kill in between stops it first, and Start then does nothing.
  if (Error e = w->Start()) {
    common::Logf("{} for agent {}: {}", failedPrefix, agentID, e);
    std::lock_guard l(launchMu_);
    if (agent->Watcher() == w) agent->setWatcher(nullptr);
    return;
  }
  common::LogLine(startedLine);
}

void Manager::startReaders(const std::string& agentID, const std::shared_ptr<Agent>& agent, const std::string& provider,
                           const std::shared_ptr<launchRecord>& rec, const std::string& workDir) {
  std::shared_ptr<Manager> self = shared_from_this();
  std::weak_ptr<Agent> weak = agent;
  {
    std::lock_guard l(rec->mu);
    rec->hasReader = true;
  }
  if (onPipes(provider)) {
    spawnTask("pipe-reader", [self, agentID, weak, rec] { self->readPipeOutputAndWait(agentID, weak, rec); });
    return;
  }
  int pid = rec->child->Pid();
  spawnTask("session-search",
            [self, agentID, weak, pid, workDir, rec] { self->startSessionWatcher(agentID, weak, pid, workDir, rec); });
  spawnTask("pty-reader",
            [self, agentID, weak, provider, rec] { self->readPTYForPermissionPrompts(agentID, weak, provider, rec); });
}

common::Result<std::shared_ptr<Manager::launchRecord>> Manager::spawnRun(const std::string& agentID,
                                                                         const std::shared_ptr<Agent>& a,
                                                                         const runPlan& plan) {
  const bool pipes = onPipes(plan.provider);
  const bool streamInput = pipes && printModeCanPrompt(plan.args);
  auto spawned = spawnChild(plan.cmd, streamInput ? withStdioPrompts(plan.args) : plan.args, plan.workDir, !pipes,
                            plan.env);
  if (!spawned.ok()) {
    a->setStatus(Status::Crashed);
    return Error::Wrap(spawned.error(), "spawn");
  }
  std::shared_ptr<pty::Process> child = *spawned;
  // The agent's before any write: a removal ends it, and with it a write to a child that does
  // not read, instead of waiting for this launch.
  a->setProcess(child);
  std::shared_ptr<launchRecord> rec = beginLaunch(agentID, child);
  rec->streamInput = streamInput;
  rec->prompt = plan.carried;
  if (plan.message) {
    if (Error e = writeRunMessage(*rec, *plan.message, /*closeAfter=*/false)) {
      (void)child->Kill();
      (void)child->Wait();  // no reader runs for it: reap it here
      a->clearProcessIf(child);
      // Ended by a stop or removal, which sets the status itself.
      if (!e.Is(pty::ErrClosed)) a->setStatus(Status::Crashed);
      return Error::Wrap(e, "write message");
    }
    // A run that may ask for permission keeps its input open for the answers, until its result.
    if (pipes && !streamInput) (void)child->CloseStdin();
  }
  // Set before the reader starts, so the reader's "idle" is the later word.
  a->setStatus(plan.running);
  if (plan.beforeReaders) plan.beforeReaders(child->Pid());
  if (pipes) common::Logf("{} Starting Claude in -p mode, agent {}, pid {}", plan.logTag, agentID, child->Pid());
  startReaders(agentID, a, plan.provider, rec, plan.workDir);
  return rec;
}

// ---- Launch operations.

std::pair<std::string, Error> Manager::Create(const std::string& name, const std::string& provider,
                                              const std::string& cmd, const std::string& workDir,
                                              const std::vector<std::string>& args,
                                              const std::vector<std::string>& env) {
  const std::string id = newUUID();
  const std::string prov = provider.empty() ? "custom" : provider;
  if (!printModeRun(prov, args) && !servesItself(prov)) {
    if (Error e = CheckDescriptorReserve()) return {"", e};
  }
  std::shared_ptr<Agent> a = newAgent(id, name, prov, workDir, cmd, args, tmuxRunner());
  a->SetOnStatusChange(wireStatusCallback());
  // Saved before it is registered: a removal that finds it must find its row too, or it
  // reports the row missing. An agent the store cannot hold is not made: it would be gone
  // after a restart of the daemon, with nobody told.
  if (Error e = store_->SaveAgent(id, name, prov, workDir, "", 0)) return {"", e};
  {
    std::unique_lock lock(mu_);
    agents_[id] = a;
  }
  a->setStatus(Status::Starting);

  if (printModeRun(prov, args)) {
    storePrintMode(id, *a, prov, args);
    a->setStatus(Status::Idle);
    common::Logf("[Create] Agent {} created in idle mode (Claude -p, will start on first message)", id);
    return {id, {}};
  }
  if (servesItself(prov)) {
    a->setStatus(Status::Idle);
    common::Logf("[Create] Agent {} created in idle mode (Hermes HTTP API)", id);
    return {id, {}};
  }

  // A removal waits for the spawn and then ends the child; one that came first spawns nothing.
  std::shared_ptr<std::mutex> launching = launchLock(id);  // outlives a removal
  std::unique_lock serial(*launching);
  if (Get(id) != a) return {id, store::AgentNotFound(store::AgentNotFoundWording::Quoted, id)};
  // The started CLI's row could not take its process id: the agent goes again, CLI and row,
  // rather than come back after a restart as one that never ran.
  auto unmade = [&](Error e) -> std::pair<std::string, Error> {
    serial.unlock();
    common::Logf("[Create] Agent {} not kept: {}", id, e);
    (void)Remove(id);
    return {"", e};
  };
  if (launchesInOwnTmux(prov)) {
    if (Error e = startInOwnTmux(id, a, cmd, args, workDir, env)) return {id, e};
    Error saved;
    whileRegistered(id, *a, [&] { saved = store_->SaveAgent(id, name, prov, workDir, "", a->PID()); });
    if (saved) return unmade(saved);
    return {id, {}};
  }
  Error saved;
  runPlan plan{prov, cmd, workDir, args, env, "[Create]"};
  plan.beforeReaders = [&](int pid) {
    common::Logf("[Create] Agent {} started with pid={} status={}", id, pid, a->Status());
    whileRegistered(id, *a, [&] { saved = store_->SaveAgent(id, name, prov, workDir, "", pid); });
  };
  auto rec = spawnRun(id, a, plan);
  if (!rec.ok()) return {id, rec.error()};
  if (saved) return unmade(saved);
  // Unregistered meanwhile by a path that does not wait for the launch: nobody else ends it.
  if (Get(id) != a) {
    (void)(*rec)->child->Kill();  // its reader reaps it
    return {id, store::AgentNotFound(store::AgentNotFoundWording::Quoted, id)};
  }
  return {id, {}};
}

Error Manager::CheckDescriptorReserve() const {
  if (opts_.servingDescriptors == 0) return {};
  std::optional<size_t> free = common::FreeDescriptors();
  if (!free || *free >= opts_.servingDescriptors + kAgentDescriptors) return {};
  return Errorf("too many agents: {} descriptors are left and the last {} are kept for clients; remove agents "
                "or raise the open file limit",
                *free, opts_.servingDescriptors);
}

common::Result<std::shared_ptr<pty::Process>> Manager::spawnChild(const std::string& cmd,
                                                                  const std::vector<std::string>& args,
                                                                  const std::string& workDir, bool usePTY,
                                                                  const std::vector<std::string>& env) {
  if (Error e = CheckDescriptorReserve()) return e;
  auto child = pty::SpawnWithMode(cmd, args, workDir, usePTY, env);
  if (child.ok()) (*child)->SetWriteTimeout(opts_.inputWriteTimeout);
  return child;
}

Error Manager::startInOwnTmux(const std::string& agentID, const std::shared_ptr<Agent>& agent, const std::string& cmd,
                              const std::vector<std::string>& args, const std::string& workDir,
                              const std::vector<std::string>& env) {
  auto started = StartInOwnTmux(cmd, args, workDir, env, opts_.tmuxCallTimeout);
  if (!started.ok()) {
    agent->setStatus(Status::Crashed);
    return Error::Wrap(started.error(), "spawn");
  }
  // From here on it is driven as a pane; a later scan finds it there and keeps the route.
  agent->SetPID(started->pid);
  agent->SetAttachInputRoute(AttachMode::Tmux, false, "", started->pane.target, started->pane.socket);
  std::shared_ptr<launchRecord> rec = beginLaunch(agentID, nullptr);
  agent->setStatus(Status::Idle);
  common::Logf("[Create] Agent {} started in tmux pane {} with pid={}", agentID, started->pane.target, started->pid);
  std::shared_ptr<Manager> self = shared_from_this();
  std::weak_ptr<Agent> weak = agent;
  const int pid = started->pid;
  spawnTask("session-search", [self, agentID, weak, pid, workDir, rec] {
    self->startSessionWatcher(agentID, weak, pid, workDir, rec);
    rec->searchDone = true;
  });
  return {};
}

void Manager::storePrintMode(const std::string& agentID, const Agent& agent, const std::string& provider,
                             const std::vector<std::string>& args) {
  if (!printModeRun(provider, args)) return;
  whileRegistered(agentID, agent, [&] {
    if (Error e = store_->UpdateAgentPermissionMode(agentID, printModePermission(args))) {
      common::Logf("[Launch] store permission mode of agent {}: {}", agentID, e);
    }
  });
}

Error Manager::launchLocked(const std::string& agentID, const std::function<Error(const std::shared_ptr<Agent>&)>& f) {
  std::shared_ptr<Agent> a = Get(agentID);
  if (!a) return store::AgentNotFound(store::AgentNotFoundWording::Quoted, agentID);
  std::shared_ptr<std::mutex> launching = launchLock(agentID);  // outlives a removal
  std::lock_guard serial(*launching);
  if (Get(agentID) != a) return store::AgentNotFound(store::AgentNotFoundWording::Quoted, agentID);  // removed while it waited
  return f(a);
}

std::string Manager::endRun(const std::string& agentID, Agent& a, bool always) {
  std::shared_ptr<launchRecord> old = currentLaunch(agentID);
  const bool running = old && old->child && a.Process() == old->child;
  if (always || a.Process()) endChild(agentID, a);
  if (!old || old->prompt.empty()) return "";
  if (!old->promptWritten) return old->prompt;  // taken over by a run that was never given it
  if (!running) return "";                      // it ended by itself: its turn was had
  // Killed: the message counts as sent once the CLI holds it in the session. Its reader has
  // handled every line, so the session id is the run's own.
  return transcriptHoldsMessage(a.ResumeSessionID(), old->prompt) ? "" : old->prompt;
}

Error Manager::startRunLocked(const std::string& agentID, const std::shared_ptr<Agent>& a, const std::string& provider,
                              const std::string& cmd, const std::vector<std::string>& args,
                              const std::vector<std::string>& env, const std::string& pending,
                              Status started) {
  a->setStatus(Status::Starting);
  a->SetLaunch(provider, cmd, args);
  storePrintMode(agentID, *a, provider, args);
  const std::string workDir = a->WorkDir;
  if (launchesInOwnTmux(provider)) {
    if (Error e = startInOwnTmux(agentID, a, cmd, args, workDir, env)) return e;
    whileRegistered(agentID, *a, [&] { (void)store_->UpdateAgentPID(agentID, a->PID()); });
    return {};
  }

  runPlan plan{provider, cmd, workDir, args, env, "[Restart]"};
  plan.running = started;
  plan.carried = pending;
  auto rec = spawnRun(agentID, a, plan);
  return rec.ok() ? Error{} : rec.error();
}

Error Manager::RestartInPlace(const std::string& agentID, const std::string& provider, const std::string& cmd,
                              const std::vector<std::string>& args, const std::vector<std::string>& env) {
  return launchLocked(agentID, [&](const std::shared_ptr<Agent>& a) {
    // Before the old run ends: a restart that cannot start leaves the agent as it was.
    if (Error e = CheckDescriptorReserve()) return e;
    // A message the ended run never took stays with the new run, for the next message's prompt.
    const std::string pending = endRun(agentID, *a, /*always=*/true);
    return startRunLocked(agentID, a, provider, cmd, args, env, pending);
  });
}

Error Manager::RestartInPlaceWithMessage(const std::string& agentID, const std::string& provider,
                                         const std::string& cmd, const std::string& message,
                                         const std::vector<std::string>& args, const std::vector<std::string>& env) {
  return launchLocked(agentID, [&](const std::shared_ptr<Agent>& a) -> Error {
    if (Error e = CheckDescriptorReserve()) return e;
    const std::string pending = endRun(agentID, *a, /*always=*/true);
    if (!pending.empty()) {
      common::Logf("[Restart] The ended run of agent {} had not taken its message: the new run carries it", agentID);
    }
    const std::vector<std::string> runArgs = onPipes(provider) ? resumableArgs(args) : args;
    // The run is given its message next: it works from its start, never idle in between.
    if (Error e = startRunLocked(agentID, a, provider, cmd, runArgs, env, "", Status::Working)) return e;
    std::shared_ptr<launchRecord> rec = currentLaunch(agentID);
    if (!rec || !rec->child) return Errorf("agent process not ready");
    if (Error e = writeRunMessage(*rec, withCarried(pending, message))) {
      if (a->Process() == rec->child) a->setStatus(Status::Idle);  // it never got the message
      return Error::WithCause(ErrRunMessageWrite, e.Message());
    }
    return {};
  });
}

Error Manager::StartInPlaceWithMessage(const std::string& agentID, const std::string& provider, const std::string& cmd,
                                       const std::string& message, const std::vector<std::string>& args,
                                       const std::vector<std::string>& env) {
  return launchLocked(agentID, [&](const std::shared_ptr<Agent>& a) -> Error {
    if (Error e = CheckDescriptorReserve()) return e;
    // A start racing another start or a restart finds the child that one set: it is ended as a
    // restart ends it, never left running beside the new one.
    const std::string pending = endRun(agentID, *a, /*always=*/false);
    a->setStatus(Status::Starting);
    storePrintMode(agentID, *a, provider, args);
    runPlan plan{provider, cmd, a->WorkDir, args, env, "[Start]"};
    // It holds a message: it works until its reader sees the turn or the process end, never
    // idle in between.
    plan.running = Status::Working;
    plan.message = withCarried(pending, message);
    // Another CLI started this way is followed like a restarted one.
    auto rec = spawnRun(agentID, a, plan);
    return rec.ok() ? Error{} : rec.error();
  });
}

Error Manager::writeRunMessage(launchRecord& rec, const std::string& message, bool closeAfter) {
  rec.prompt = message;
  if (rec.streamInput) {
    if (auto w = rec.child->Write(streamJSONUserLine(message)); !w.ok()) return w.error();
  } else {
    if (auto w = rec.child->Write(message + "\n"); !w.ok()) return w.error();
    if (closeAfter) (void)rec.child->CloseStdin();
  }
  rec.promptWritten = true;
  return {};
}

Error Manager::WriteRunMessage(const std::string& agentID, const std::string& message) {
  std::shared_ptr<launchRecord> rec = currentLaunch(agentID);
  if (!rec || !rec->child) return Errorf("agent {} has no run", common::gofmt::Quote(agentID));
  return writeRunMessage(*rec, message);
}

std::vector<std::string> resumableArgs(std::vector<std::string> args) {
  // A run killed before the CLI wrote its session leaves nothing to resume ("No conversation
  // found"): the next run makes that session under the same id instead.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--resume" && findTranscriptBySession(args[i + 1]).empty()) {
      args[i] = "--session-id";
      break;
    }
  }
  return args;
}

bool transcriptHoldsMessage(const std::string& sessionID, const std::string& message) {
  const std::string path = findTranscriptBySession(sessionID);
  if (path.empty()) return false;
  watcher::HistoryLoad h = watcher::LoadClaudeJSONLHistory(path);
  if (h.Err) return false;
  for (auto it = h.Events.rbegin(); it != h.Events.rend(); ++it) {
    if (it->Role != "user" || !it->Kind.empty() || it->Text.empty()) continue;
    return common::utf8::TrimSpace(it->Text) == common::utf8::TrimSpace(message);
  }
  return false;
}

std::shared_ptr<Manager::launchRecord> Manager::streamJSONRun(const std::string& agentID) {
  std::shared_ptr<launchRecord> rec = currentLaunch(agentID);
  if (!rec || !rec->child || !rec->streamInput) return nullptr;
  // A run that has ended is no longer the agent's: its record stays until the next launch.
  std::shared_ptr<Agent> a = Get(agentID);
  return a && a->Process() == rec->child ? rec : nullptr;
}

bool Manager::RunReadsStreamJSON(const std::string& agentID) { return streamJSONRun(agentID) != nullptr; }

common::Result<bool> Manager::WriteStreamJSONUserLine(const std::string& agentID, const std::string& text) {
  std::shared_ptr<launchRecord> rec = streamJSONRun(agentID);
  if (!rec) return false;
  if (auto w = rec->child->Write(streamJSONUserLine(text)); !w.ok()) return w.error();
  return true;
}

// ---- The pipe reader of a print-mode Claude run.

void Manager::readPipeOutputAndWait(const std::string& agentID, std::weak_ptr<Agent> agent,
                                    std::shared_ptr<launchRecord> rec) {
  rec->readerStarted();
  const std::shared_ptr<pty::Process>& child = rec->child;
  common::Logf("[Pipe] Started reading output for agent {} (initial={})", agentID, false);

  streamTurn turn;
  size_t captured = 0;      // bytes; the text itself serves only the log line
  std::string failureText;  // what was not stream-JSON, for the error event of a failed run
  bool sawStreamJSON = false;
  auto capture = [&](std::string_view line) {
    captured += line.size() + 1;
    if (failureText.size() < kFailureTextBytes) {
      failureText.append(line.substr(0, kFailureTextBytes - failureText.size()));
      failureText.push_back('\n');
    }
  };
  auto handle = [&](std::string_view raw, bool last) {
    std::string_view line = common::utf8::TrimSpace(raw);
    if (line.empty()) return;
    std::optional<StreamJSONEvent> ev = parser_.TryParseStreamJSON(line);
    if (!ev) {
      if (!last) {
        common::Logf("[StreamJSON] Failed to parse line: {}...",
                     line.substr(0, std::min(line.size(), kUnparsedLogBytes)));
      }
      capture(line);
      return;
    }
    sawStreamJSON = true;
    if (!last) common::Logf("[StreamJSON] Parsed event type={} for agent {}", ev->Type, agentID);
    if (std::shared_ptr<Agent> a = agent.lock()) handleStreamJSONEvent(agentID, *a, *ev, &turn);
    // The turn is over: no answer is awaited any more, and the run ends on the end of input.
    if (rec->streamInput && ev->Type == "result") (void)child->CloseStdin();
    if (!last && ev->Type == "assistant") captured += assistantTextBytes(*ev);
  };

  std::string pending;
  size_t scanned = 0;     // bytes of `pending` known to hold no line feed
  bool skipping = false;  // inside a line that outgrew the bound
  Error readErr = readEachChunk(*child, [&](std::string_view data) {
    if (skipping) {
      size_t nl = data.find('\n');
      if (nl == std::string_view::npos) return;
      data.remove_prefix(nl + 1);
      skipping = false;
    }
    pending.append(data);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', std::max(start, scanned))) != std::string::npos; start = nl + 1) {
      handle(std::string_view(pending).substr(start, nl - start), false);
      scanned = 0;
    }
    pending.erase(0, start);
    scanned = pending.size();
    if (pending.size() > kPendingLineMaxBytes) {
      common::Logf("[Pipe] Line of agent {} longer than {} bytes, skipped", agentID, kPendingLineMaxBytes);
      pending.clear();
      scanned = 0;
      skipping = true;
    }
  });
  if (!endOfPipe(readErr)) common::Logf("[Pipe] Read error for agent {}: {}", agentID, readErr);
  if (!skipping) handle(pending, true);

  Error waitErr = child->Wait();
  if (waitErr) {
    common::Logf("[Process] Agent {} exited with error: {}", agentID, waitErr);
  } else {
    common::Logf("[Process] Agent {} completed successfully", agentID);
  }
  common::Logf("[Pipe] Finished reading output for agent {}, captured {} chars", agentID, captured);

  if (std::shared_ptr<Agent> a = agent.lock()) {
    const Status status = a->Status();
    // A run that failed before writing any stream-JSON (a refused flag, a missing token) says
    // why only on its error output: the client gets that text instead of a silent "idle".
    // Not for a child we ended ourselves (stop, restart, removal).
    const bool endedByUs = rec->search.stop_requested();
    if (waitErr && !sawStreamJSON && !endedByUs && a->Process() == child && status != Status::Stopped &&
        status != Status::Crashed) {
      std::string text(common::utf8::TrimSpace(common::utf8::TruncateBytes(failureText, kFailureTextBytes)));
      if (text.empty()) text = waitErr.Message();
      auto ev = std::make_shared<EventData>();
      (*ev)[keys::kRole] = "system";
      (*ev)[keys::kText] = text;
      (*ev)[keys::kRaw] = false;
      (*ev)[keys::kKind] = "error";
      emit(agentID, *a, ev);
    }
    if (a->clearProcessIf(child)) {
      const Status now = a->Status();
      common::Logf("[Pipe] Agent {} process exited, initial={}, current status={}", agentID, false, now);
      if (now == Status::Stopped || now == Status::Crashed) {
        common::Logf("[Pipe] Agent {} status is {}, keeping it", agentID, now);
      } else {
        a->setStatus(Status::Idle);
        common::Logf("[Pipe] Agent {} process exited normally, status stays idle", agentID);
      }
    }
  }
  // The child is reaped: this only releases our ends, so a later write fails instead of
  // reaching a pipe nobody reads.
  (void)child->Kill();
  rec->readerDone();
}

// ---- The terminal reader of any other CLI: it answers tool permission prompts.

bool isToolPermissionPrompt(std::string_view chunk) {
  std::string c = common::utf8::ToLower(CleanPermissionText(chunk));
  auto has = [&](std::string_view w) { return c.find(w) != std::string::npos; };
  // Tab, CR, CR on the bypass-mode warning picks "No, exit" and ends the CLI.
  if (has("yes, i accept") || has("yes, i trust this folder")) return false;
  return has("do you want to") && has("1. yes") && has("2. ");
}

void Manager::readPTYForPermissionPrompts(const std::string& agentID, std::weak_ptr<Agent> agent,
                                          const std::string& provider, std::shared_ptr<launchRecord> rec) {
  rec->readerStarted();
  const std::shared_ptr<pty::Process>& child = rec->child;
  std::optional<std::chrono::steady_clock::time_point> lastAnswer;
  // Each chunk on its own: nothing is carried between reads.
  Error readErr = readEachChunk(*child, [&](std::string_view chunk) {
    std::shared_ptr<Agent> a = agent.lock();
    if (!a) return;
    a->NoteTerminalOutput();
    if (lastAnswer && now() - *lastAnswer <= opts_.promptAnswerInterval) return;
    if (!isToolPermissionPrompt(chunk)) return;
    common::Logf("[Permission] Detected prompt for agent {}", agentID);
    if (Error e = a->Input().Keys(kPromptAnswerKeys)) {
      // The flag goes up only now, for a prompt nobody answered: a send that waits for it would
      // otherwise answer this one a second time. No time is taken: the next chunk may try again.
      a->SetPermissionPromptFlag(true);
      common::Logf("[Permission] Auto-resolve failed for agent {}: {}", agentID, e);
      return;
    }
    lastAnswer = now();
    common::Logf("[Permission] Auto-resolved prompt for agent {}", agentID);
    a->ResolvePermissionPrompt();
  });
  if (!readErr.Is(pty::ErrEOF)) common::Logf("[PTY] Read error for agent {}: {}", agentID, readErr);
  if (std::shared_ptr<Agent> a = agent.lock()) {
    if (a->clearProcessIf(child)) a->setStatus(Status::Stopped);
  }
  // Reaped here whether it ended by itself or by a kill; then our end of the terminal goes.
  (void)child->Wait();
  (void)child->Kill();
  rec->readerDone();
}

// ---- The session-file search of a launched CLI other than Claude.

void Manager::startSessionWatcher(const std::string& agentID, std::weak_ptr<Agent> agent, int pid,
                                  const std::string& workDir, std::shared_ptr<launchRecord> rec) {
  common::Logf("[Watcher] Starting session watcher for agent {} (PID {})", agentID, pid);
  std::stop_token cancelled = rec->search.get_token();

  auto startOpenCode = [&](const std::shared_ptr<Agent>& a, const std::string& sessionID) {
    auto w = watcher::NewOpenCodeDBWatcher(sessionID, makeWatcherCallback(agentID, a), opts_.opencode);
    startWatcherFor(agentID, a, *rec, w,
                    fmt::format("[Watcher] Started OpenCode DB watcher for agent {} (session {})", agentID, sessionID),
                    "[Watcher] OpenCode DB watcher start failed");
  };
  auto startFile = [&](const std::shared_ptr<Agent>& a, const std::string& path) {
    common::Logf("[Watcher] Found session file for agent {}: {}", agentID, path);
    // A Codex rollout gets Codex's own reader: the Claude one yields its messages but none of
    // its tool calls. The session is kept so that a restart can resume it.
    std::shared_ptr<watcher::JSONLTailWatcher> w;
    if (provider::GetProfile(a->Provider()).Sessions == provider::SessionStore::CodexRollouts) {
      w = watcher::NewCodexWatcher(path, makeWatcherCallback(agentID, a));
      if (std::string sid = switchSessionIDFromPath(path); !sid.empty() && sid != a->ResumeSessionID()) {
        if (Error e = UpdateResumeSessionID(agentID, sid)) {
          common::Logf("[Watcher] Failed to store session ID for agent {}: {}", agentID, e);
        }
      }
    } else {
      w = watcher::NewClaudeWatcher(path, makeWatcherCallback(agentID, a));
    }
    w->SetWorkDir(workDir);
    w->SetPID(pid);
    w->SetTmuxTarget(a->TmuxTarget(), a->TmuxSocket());
    if (opts_.watcherPollInterval.count() > 0) w->SetPollInterval(opts_.watcherPollInterval);
    startWatcherFor(agentID, a, *rec, w, fmt::format("[Watcher] Started session watcher for agent {}", agentID),
                    "[Watcher] Watcher start failed");
  };

  // A stop can cancel the search before the agent's status says stopped.
  auto stopped = [&](const Agent& a) {
    if (a.Status() != Status::Stopped && !(cancelled.stop_requested() && rec->stopping)) return false;
    common::Logf("[Watcher] Agent {} stopped, aborting watcher", agentID);
    return true;
  };

  {
    std::shared_ptr<Agent> a = agent.lock();
    if (!a || stopped(*a) || cancelled.stop_requested()) return;
    if (inOpenCodeDB(a->Provider())) {
      if (std::string sid = findOpenCodeSessionID(pid); !sid.empty()) {
        startOpenCode(a, sid);
        return;
      }
    }
  }

  int failures = 0;
  for (int attempt = 0; attempt < kSessionSearchAttempts; ++attempt) {
    {
      std::shared_ptr<Agent> a = agent.lock();
      if (!a) return;
      if (stopped(*a)) return;
      if (cancelled.stop_requested()) return;  // a newer child has its own search
      const std::string provider = a->Provider();
      if (inOpenCodeDB(provider)) {
        // OpenCode keeps its sessions in its database: the session the process works on, once
        // it has one, is followed there.
        if (std::string sid = findOpenCodeSessionID(pid); !sid.empty()) {
          startOpenCode(a, sid);
          return;
        }
      } else if (std::string path = findSessionFileForProviderSession(provider, pid, workDir, a->ResumeSessionID());
                 !path.empty()) {
        startFile(a, path);
        return;
      }
    }
    ++failures;
    if (failures % kSessionSearchLogEvery == 0) {
      common::Logf("[Watcher] Still looking for session file for agent {} (retry {})", agentID, failures);
    }
    // A cancel wakes the sleep; the next round tells a stop from a restart.
    (void)common::SleepFor(cancelled, opts_.sessionSearchInterval);
  }
  common::Logf("[Watcher] Could not find session file for agent {} (PID {}) after {} retries", agentID, pid,
               kSessionSearchAttempts);
}

}  // namespace korvid::agent
