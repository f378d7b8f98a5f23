#pragma once
// The daemon's runtime record of one agent CLI, started by the daemon or attached to.
//
// Lock discipline: `mu_` guards everything below it except the ring, the permission book and
// the sending flag. No operation calls out (status callback, watcher, process, tmux) while it
// holds `mu_`; the manager's lock may be held when `mu_` is taken, never the reverse.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/timefmt.h"
#include "korvid/internal/agent/input.h"
#include "korvid/internal/agent/permission.h"
#include "korvid/internal/agent/run_watcher_book.h"
#include "korvid/internal/agent/sent_messages.h"
#include "korvid/internal/eventbuf/eventbuf.h"
#include "korvid/internal/agent/status.h"
#include "korvid/internal/pty/process.h"
#include "korvid/internal/scanner/attach_mode.h"
#include "korvid/internal/watcher/watcher.h"

namespace korvid::agent {

inline constexpr size_t kEventBufferCapacity = 10000;  // events per agent

using scanner::AttachMode;
using scanner::AttachModeFromText;
using scanner::AttachModeText;

// (agent id, old status, new status, seq); runs on the task that changed the status, no agent
// lock held. `seq` numbers the changes reported to this callback from 1, taken under the lock
// with the change itself, so a receiver can put calls from racing tasks back in their order.
using StatusChangeCallback = std::function<void(const std::string&, Status, Status, uint64_t)>;

// Recognisable through wrapping with Is().
extern const common::Error ErrAttachReadOnly;     // "agent attach is read-only"
extern const common::Error ErrNoWritableRuntime;  // "agent has no writable runtime"

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // newAgent: status "created", a fresh ring of kEventBufferCapacity and an empty permission book.
  // Its tmux calls go through `tmuxRunner`.
  Agent(std::string id, std::string name, std::string provider, std::string workDir, std::string cmd,
        std::vector<std::string> args, TmuxRunner tmuxRunner = runTmux);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Identity. ID and WorkDir never change; PID is set by the builder before the agent is shared.
  const std::string ID;
  const std::string WorkDir;
  int PID() const { return pid_.load(std::memory_order_relaxed); }
  void SetPID(int pid) { pid_.store(pid, std::memory_order_relaxed); }

  // Name, Provider, Cmd and Args change later (rename, provider update, in-place restart), so
  // they are read as copies under the lock.
  std::string Name() const;
  std::string Provider() const;
  std::string Cmd() const;
  std::vector<std::string> Args() const;
  void SetName(std::string name);
  void SetProvider(std::string provider);
  // In-place restart: provider, command and arguments change together.
  void SetLaunch(std::string provider, std::string cmd, std::vector<std::string> args);

  void SetOnStatusChange(StatusChangeCallback cb);
  agent::Status Status() const;
  // Calls the status callback, outside the lock, when the value really changes.
  void setStatus(agent::Status status);
  void SetStatus(agent::Status status) { setStatus(status); }

  std::string ResumeSessionID() const;
  void SetResumeSessionID(std::string id);

  eventbuf::EventBuffer& EventBuf() { return *buf_; }
  // Held shared while an event is numbered and stored, exclusively while the history is
  // cleared, so no event lands between the ring's reset and the rows' delete.
  std::shared_mutex& HistoryMu() { return historyMu_; }
  uint64_t AppendEvent(eventbuf::EventPtr data);
  void InitSeq(uint64_t n);

  std::shared_ptr<pty::Process> Process() const;
  void setProcess(std::shared_ptr<pty::Process> p);
  // Clears the process only while it is still `p`, in one step, so a child installed by a
  // later restart is never cleared. Returns whether it cleared.
  bool clearProcessIf(const std::shared_ptr<pty::Process>& p);

  std::shared_ptr<watcher::SessionWatcher> Watcher() const;
  void setWatcher(std::shared_ptr<watcher::SessionWatcher> w);

  std::shared_ptr<agent::PermissionManager> PermissionManager() const { return permissionManager_; }
  // Which of an OpenCode session's messages a run showed and which the watcher did.
  RunWatcherBook& OpenCodeBook() const { return *openCodeBook_; }
  // The user's messages the daemon recorded and gave the CLI, whose copy is still to come.
  SentMessages& AwaitingCopy() const { return *awaitingCopy_; }
  // Whether a user message read from the CLI is its copy of one the daemon recorded: one still
  // awaiting its copy (taken then), or the newest event when that is the same user message.
  bool TakeCopyOfRecorded(std::string_view seen);

  // The route is stored as one step so readers never see a mixed one. `tmuxSocket` is the
  // server socket of a pane found on a non-default tmux server (empty: the default server);
  // every tmux call for this agent then passes it with -S.
  void SetAttachInputRoute(agent::AttachMode mode, bool readOnly, std::string reason, std::string tmuxTarget,
                           std::string tmuxSocket = {});
  agent::AttachMode AttachMode() const;
  std::string TmuxTarget() const;
  std::string TmuxSocket() const;
  bool AttachReadOnly() const;
  std::string AttachReadOnlyReason() const;

  std::string CurrentPermissionMode() const;
  void SetCurrentPermissionMode(std::string mode);

  // The flag alone (the terminal reader raising it).
  void SetPermissionPromptFlag(bool active);
  // Lowers the flag and records the moment the prompt was resolved.
  void ResolvePermissionPrompt();
  bool PermissionPromptActive() const;
  // Waits until the flag is up, at most `bound`; whether it is.
  bool AwaitPermissionPromptFlag(std::chrono::milliseconds bound) const;
  // What the CLI writes to its own terminal is counted as it is read; AwaitTerminalOutput waits
  // until the count has passed `seen`, at most `bound`, and says whether it has.
  void NoteTerminalOutput();
  uint64_t TerminalOutputCount() const { return terminalOutput_.load(); }
  bool AwaitTerminalOutput(uint64_t seen, std::chrono::milliseconds bound) const;
  // Zero until a prompt was resolved.
  common::SysTime PermissionPromptResolvedAt() const;

  // After a clear: the watcher skips everything its source holds now (Claude, Codex, OpenCode).
  void ResetWatcherOffset();
  // Stops the watcher, then kills the process; clears neither and leaves the status alone.
  void kill();

  void BeginSend() { sendingFlag_.exchange(true); }
  void EndSend() { sendingFlag_.exchange(false); }
  bool IsSending() const { return sendingFlag_.load(); }

  // The CLI's terminal input, its route taken now: the own child process, else a writable
  // tmux pane, else none (its verbs answer ErrNoWritableRuntime / ErrAttachReadOnly, wrapped).
  TerminalInput Input() const;
  // A message typed as text (TerminalInput::Text) and a key of the table pressed.
  common::Error SendText(std::string_view text, bool submit) const { return Input().Text(text, submit); }
  common::Error PressKey(const std::string& key, int count = 1) const { return Input().Key(key, count); }
  // What runs this agent's tmux calls (tests put their own in place of tmux).
  void SetTmuxRunner(TmuxRunner run);
  TmuxRunner TmuxRunnerFn() const;

 private:
  template <typename T>
  T readLocked(const T& field) const {
    std::shared_lock l(mu_);
    return field;
  }

  std::atomic<int> pid_{0};

  mutable std::shared_mutex mu_;
  std::string name_;
  std::string provider_;
  std::string cmd_;
  std::vector<std::string> args_;
  agent::Status status_ = agent::Status::Created;
  std::shared_ptr<pty::Process> process_;
  std::shared_ptr<watcher::SessionWatcher> w_;
  bool permissionPromptActive_ = false;
  common::SysTime permissionPromptResolvedAt_{};
  std::string resumeSessionID_;
  agent::AttachMode attachMode_ = agent::AttachMode::None;
  bool attachReadOnly_ = false;
  std::string attachReadOnlyReason_;
  std::string tmuxTarget_;
  std::string tmuxSocket_;
  std::string currentPermissionMode_;
  TmuxRunner tmuxRunner_;
  StatusChangeCallback onStatusChange_;
  uint64_t statusSeq_ = 0;  // changes reported to onStatusChange_

  // Set at construction, never replaced; each has its own lock.
  const std::unique_ptr<eventbuf::EventBuffer> buf_;
  std::shared_mutex historyMu_;
  const std::shared_ptr<agent::PermissionManager> permissionManager_;
  const std::unique_ptr<RunWatcherBook> openCodeBook_;
  const std::unique_ptr<SentMessages> awaitingCopy_;
  std::atomic<bool> sendingFlag_{false};
  std::atomic<uint64_t> terminalOutput_{0};
  // Wakes the waits above when the flag goes up or output comes. Taken before `mu_`, never
  // while it is held.
  mutable std::mutex signalMu_;
  mutable std::condition_variable signal_;
};

std::shared_ptr<Agent> newAgent(std::string id, std::string name, std::string provider, std::string workDir,
                                std::string cmd, std::vector<std::string> args, TmuxRunner tmuxRunner = runTmux);

}  // namespace korvid::agent
