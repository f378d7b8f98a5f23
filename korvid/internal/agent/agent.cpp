/*
 * Holds the state of one agent: its launch settings, status, process, session watcher, terminal
 * route and permission prompt. Fields that change are written under mu_ and read as copies, and
 * callbacks, Stop and Kill run after that lock is released. A second lock, signalMu_, serves only
 * the waits for a permission prompt or terminal output, and is taken before mu_ when both are
 * needed. Events go to the buffer, which accepts numbers only up to a ceiling that starts at 0.
 */
#include "korvid/internal/agent/agent.h"

#include <mutex>

#include "korvid/internal/agent/events.h"
#include "korvid/internal/agent/tmux_launch.h"

namespace korvid::agent {

Agent::Agent(std::string id, std::string name, std::string provider, std::string workDir, std::string cmd,
             std::vector<std::string> args, TmuxRunner tmuxRunner)
    : ID(std::move(id)),
      WorkDir(std::move(workDir)),
      name_(std::move(name)),
      provider_(std::move(provider)),
      cmd_(std::move(cmd)),
      args_(std::move(args)),
      tmuxRunner_(std::move(tmuxRunner)),
      buf_(std::make_unique<eventbuf::EventBuffer>(kEventBufferCapacity)),
      permissionManager_(std::make_shared<agent::PermissionManager>()),
      openCodeBook_(std::make_unique<RunWatcherBook>()),
      awaitingCopy_(std::make_unique<SentMessages>()) {
  // Numbers are handed out only as far as the store has set them aside (the event manager
  // raises the ceiling as it reserves them).
  buf_->SetCeiling(0);
}

std::shared_ptr<Agent> newAgent(std::string id, std::string name, std::string provider, std::string workDir,
                                std::string cmd, std::vector<std::string> args, TmuxRunner tmuxRunner) {
  return std::make_shared<Agent>(std::move(id), std::move(name), std::move(provider), std::move(workDir),
                                 std::move(cmd), std::move(args), std::move(tmuxRunner));
}

// Tells whether a user message just seen is one already recorded, so it need not be recorded
// twice. The sent messages are asked first; failing that, the newest event counts if its role is
// "user" and its text matches.
bool Agent::TakeCopyOfRecorded(std::string_view seen) {
  if (awaitingCopy_->TakeCopy(seen)) return true;
  // A message recorded before this daemon started (or by another path) is still the newest event.
  Event last = buf_->LastEvent();
  if (!last.Data) return false;
  // Either key may be missing or hold another type, so presence and type are tested before the
  // string is read.
  const common::json::Value* role = last.Data->if_contains("role");
  const common::json::Value* text = last.Data->if_contains("text");
  return role && role->is_string() && role->get_string() == "user" && text && text->is_string() &&
         sameUserText(text->get_string(), seen);
}

// These getters return copies, so a caller never holds a reference into a field that another
// thread may replace.
std::string Agent::Name() const { return readLocked(name_); }

std::string Agent::Provider() const { return readLocked(provider_); }

std::string Agent::Cmd() const { return readLocked(cmd_); }

std::vector<std::string> Agent::Args() const { return readLocked(args_); }

void Agent::SetName(std::string name) {
  std::unique_lock l(mu_);
  name_ = std::move(name);
}

void Agent::SetProvider(std::string provider) {
  std::unique_lock l(mu_);
  provider_ = std::move(provider);
}

// One lock covers all three, so they change as a set. Separate calls to the getters can still fall
// on both sides of a change.
void Agent::SetLaunch(std::string provider, std::string cmd, std::vector<std::string> args) {
  std::unique_lock l(mu_);
  provider_ = std::move(provider);
  cmd_ = std::move(cmd);
  args_ = std::move(args);
}

void Agent::SetOnStatusChange(StatusChangeCallback cb) {
  std::unique_lock l(mu_);
  onStatusChange_ = std::move(cb);
  // Numbering starts again for each callback: the first change a new one hears of has number 1.
  statusSeq_ = 0;
}

Status Agent::Status() const { return readLocked(status_); }

// Reports only real changes; setting the same status again calls nothing.
void Agent::setStatus(agent::Status status) {
  agent::Status old;
  StatusChangeCallback cb;
  uint64_t seq = 0;
  {
    std::unique_lock l(mu_);
    old = status_;
    status_ = status;
    if (old != status && onStatusChange_) {
      // The callback is copied so that it stays alive if another thread replaces it during the
      // call. The number is given under the lock, because two threads may deliver their changes in
      // the other order: with 1 and 2 arriving as 2, 1, the receiver can tell which is newer.
      cb = onStatusChange_;
      seq = ++statusSeq_;
    }
  }
  // Outside the lock: the callback may read or change this agent again.
  if (cb) cb(ID, old, status, seq);
}

std::string Agent::ResumeSessionID() const { return readLocked(resumeSessionID_); }

void Agent::SetResumeSessionID(std::string id) {
  std::unique_lock l(mu_);
  resumeSessionID_ = std::move(id);
}

uint64_t Agent::AppendEvent(eventbuf::EventPtr data) { return buf_->Append(std::move(data)); }

void Agent::InitSeq(uint64_t n) { buf_->InitSeq(n); }

std::shared_ptr<pty::Process> Agent::Process() const { return readLocked(process_); }

void Agent::setProcess(std::shared_ptr<pty::Process> p) {
  std::unique_lock l(mu_);
  process_ = std::move(p);
}

// Clears the process only if it is still the one given, so a late notice about an old process does
// not remove its replacement. A null argument gives false, even when no process is set.
bool Agent::clearProcessIf(const std::shared_ptr<pty::Process>& p) {
  std::unique_lock l(mu_);
  if (!p || process_ != p) return false;
  process_.reset();
  return true;
}

std::shared_ptr<watcher::SessionWatcher> Agent::Watcher() const { return readLocked(w_); }

void Agent::setWatcher(std::shared_ptr<watcher::SessionWatcher> w) {
  std::unique_lock l(mu_);
  w_ = std::move(w);
}

// Mode, target and socket change together, since kill reads all three under one lock and must not
// pair the target of one route with the socket of another.
void Agent::SetAttachInputRoute(agent::AttachMode mode, bool readOnly, std::string reason, std::string tmuxTarget,
                                std::string tmuxSocket) {
  std::unique_lock l(mu_);
  attachMode_ = mode;
  attachReadOnly_ = readOnly;
  attachReadOnlyReason_ = std::move(reason);
  tmuxTarget_ = std::move(tmuxTarget);
  tmuxSocket_ = std::move(tmuxSocket);
}

AttachMode Agent::AttachMode() const { return readLocked(attachMode_); }

std::string Agent::TmuxTarget() const { return readLocked(tmuxTarget_); }

std::string Agent::TmuxSocket() const { return readLocked(tmuxSocket_); }

bool Agent::AttachReadOnly() const { return readLocked(attachReadOnly_); }

std::string Agent::AttachReadOnlyReason() const { return readLocked(attachReadOnlyReason_); }

std::string Agent::CurrentPermissionMode() const { return readLocked(currentPermissionMode_); }

void Agent::SetCurrentPermissionMode(std::string mode) {
  std::unique_lock l(mu_);
  currentPermissionMode_ = std::move(mode);
}

void Agent::SetPermissionPromptFlag(bool active) {
  {
    // This lock ends before signalMu_ is taken below. A waiter holds signalMu_ while it reads the
    // flag, so nesting the two the other way round could deadlock.
    std::unique_lock l(mu_);
    permissionPromptActive_ = active;
  }
  // Waiters wait only for the flag to go up, so lowering it wakes nobody.
  if (!active) return;
  // Under the signal lock: a waiter between its look and its wait is not missed.
  std::lock_guard s(signalMu_);
  signal_.notify_all();
}

// Returns at once if the flag is already up, and false if it is still down when the bound runs
// out. A prompt raised and resolved before the waiter gets to look is not seen.
bool Agent::AwaitPermissionPromptFlag(std::chrono::milliseconds bound) const {
  std::unique_lock s(signalMu_);
  return signal_.wait_for(s, bound, [&] { return PermissionPromptActive(); });
}

void Agent::NoteTerminalOutput() {
  std::lock_guard s(signalMu_);
  // Counted under signalMu_, otherwise the increase and its notification could both fall between a
  // waiter's check and its sleep.
  terminalOutput_.fetch_add(1);
  signal_.notify_all();
}

// The caller passes a count it read earlier, so output that came between that reading and this
// call is not lost: with seen at 7 and the counter at 8 it returns true at once.
bool Agent::AwaitTerminalOutput(uint64_t seen, std::chrono::milliseconds bound) const {
  std::unique_lock s(signalMu_);
  return signal_.wait_for(s, bound, [&] { return terminalOutput_.load() > seen; });
}

// The flag and the time change under one lock, so the flag is never down with the time of this
// resolution still unset.
void Agent::ResolvePermissionPrompt() {
  std::unique_lock l(mu_);
  permissionPromptActive_ = false;
  permissionPromptResolvedAt_ = common::Now();
}

bool Agent::PermissionPromptActive() const { return readLocked(permissionPromptActive_); }

common::SysTime Agent::PermissionPromptResolvedAt() const { return readLocked(permissionPromptResolvedAt_); }

void Agent::ResetWatcherOffset() {
  // The copy keeps the watcher alive during the call even if another thread replaces it. With no
  // watcher the cast gives null and nothing happens.
  auto w = Watcher();
  // Only some watcher kinds can skip ahead; the Hermes one has nothing to reset.
  if (auto* r = dynamic_cast<watcher::OffsetResetter*>(w.get())) r->ResetOffset();
}

// Copies what it needs under a shared lock and acts on the copies, so slow stops do not hold up
// other users of the agent. The agent's own process and watcher pointers stay set.
void Agent::kill() {
  std::shared_ptr<pty::Process> p;
  std::shared_ptr<watcher::SessionWatcher> w;
  TmuxPane pane;
  TmuxRunner run;
  {
    std::shared_lock l(mu_);
    p = process_;
    w = w_;
    // In other attach modes the pane stays empty, even if a target is stored.
    if (attachMode_ == agent::AttachMode::Tmux) pane = {tmuxTarget_, tmuxSocket_};
    run = tmuxRunner_;
  }
  // The watcher is stopped before the process is killed, so it is no longer asked to follow a
  // session that is being torn down.
  if (w) w->Stop();
  if (p) p->Kill();
  // A CLI the daemon started in its own tmux server ends as a child would; a pane of any other
  // server is the user's.
  KillIfOwnPane(pane, run);
}

}  // namespace korvid::agent
