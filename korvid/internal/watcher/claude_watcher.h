#pragma once
// Following a JSONL transcript by its byte offset: the Claude watcher, and the tailing machinery
// that the Codex watcher shares with it.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/timefmt.h"
#include "korvid/internal/watcher/callback_gate.h"
#include "korvid/internal/watcher/folder_watch.h"
#include "korvid/internal/watcher/poll_scheduler.h"
#include "korvid/internal/watcher/refresher.h"
#include "korvid/internal/watcher/watcher.h"

namespace korvid::watcher {

// Polls without news after an answer that looks unfinished (stop_reason null, no turn_duration
// line, no tool call open) before the Claude watcher tells "standby": 10 s at the 2 s tick.
constexpr int kClaudeQuietPolls = 5;
// A watcher whose folders are watched for changes reads its file only when they change, and
// at least this often in case a notice was missed.
constexpr auto kWatchedPollInterval = 60s;

// Reads the complete lines added to one file since the last poll and hands their events to the
// callback; when a poll finds nothing new it asks the session refresher whether to move on.
// Made only through the New... factories (the polling task keeps a weak reference).
class JSONLTailWatcher : public SessionWatcher,
                         public OffsetResetter,
                         public std::enable_shared_from_this<JSONLTailWatcher> {
 public:
  ~JSONLTailWatcher() override;
  JSONLTailWatcher(const JSONLTailWatcher&) = delete;
  JSONLTailWatcher& operator=(const JSONLTailWatcher&) = delete;

  void SetWorkDir(std::string workDir) { workDir_ = std::move(workDir); }
  void SetPID(int pid) { pid_ = pid; }
  // Also while running (the periodic scan updates it). `socket` names a non-default tmux server.
  void SetTmuxTarget(std::string target, std::string socket = {});
  void OnSessionSwitch(SessionSwitchCallback fn) { onSwitch_ = std::move(fn); }

  void SetSkipExisting(bool skip) override { skipExisting_ = skip; }
  void SetStartOffset(uint64_t offset) override { startOffset_ = offset; }
  common::Error Start() override;
  void Stop() override;
  // Skip what the file holds now; applied by the polling task before its next read. Like Stop,
  // it waits for a callback running on another task.
  void ResetOffset() override;

  // One poll on the caller's task, as the polling task runs it at each tick.
  common::Error Poll();

  std::string Path() const;

  // For tests: the tick, the clock, the refresher's rate limit and liveness probe.
  void SetPollInterval(std::chrono::nanoseconds d) { pollInterval_ = d; }
  void SetClock(std::function<common::SysTime()> clock) { clock_ = std::move(clock); }
  void SetRefreshInterval(std::chrono::nanoseconds d) { refreshInterval_ = d; }
  void SetKillFunc(SessionRefresher::KillFunc f) { killFunc_ = std::move(f); }
  // Before Start, for tests that drive Poll themselves: no poll on a change notice.
  void SetWakeOnChange(bool on) { wakeOnChangeAllowed_ = on; }
  // Before Start: the scheduler that runs the polls (default: the process's own).
  void SetScheduler(std::shared_ptr<PollScheduler> s) { scheduler_ = std::move(s); }

 protected:
  struct Kind {
    const char* switchLogTag;      // "[Watcher]" or "[CodexWatcher]"
    bool skipExistingOnSwitch;     // Codex honours skip-existing on a new file too
    bool refreshWhenNoEvents;      // Claude: no event delivered; Codex: no line read
    bool wakeOnChange;             // reads only when its folders change (where they can be watched)
  };
  // A folder whose changes may bring events or a session switch, and the one entry of it that
  // matters (empty: any).
  struct WatchedFolder {
    std::string dir;
    std::string name;
  };
  JSONLTailWatcher(std::string path, EventCallback callback, Kind kind);

  // Events of one complete line, in order.
  virtual std::vector<ConversationEvent> lineEvents(std::string_view line) = 0;
  // Whether refreshes may run at all (working directory, process id).
  virtual bool canRefresh() const = 0;
  virtual std::unique_ptr<SessionProvider> newProvider() = 0;
  // After each poll that ran to its end, given the number of events it delivered; an event it
  // returns is delivered then.
  // `tick` is false for a poll that a change notice brought on early.
  virtual std::vector<ConversationEvent> afterPoll(size_t delivered, bool tick) { return {}; }
  // The folders to watch while following `path`.
  virtual std::vector<WatchedFolder> watchedFolders(const std::string& path) const;
  // Whether a poll must still run at every tick without a change (a timeout is counting).
  virtual bool ticking() const { return false; }

  // False when a refresh was due but the rate limit held it back.
  bool refreshSessionFile();
  void switchToFile(const std::string& newPath, common::SysTime now);
  common::SysTime now() const { return clock_ ? clock_() : common::Now(); }
  std::pair<std::string, std::string> tmuxPane() const;  // (target, socket)

  std::string workDir_;
  int pid_ = 0;
  common::SysTime startTime_;

 private:
  bool stopped() const { return stop_.stop_requested(); }
  bool wakesOnChange() const { return kind_.wakeOnChange && wakeOnChangeAllowed_; }
  bool applyPendingReset();  // with mu_ held
  common::Error pollOnce(bool tick);
  // A run of the polling task; returns the delay before the next one.
  std::chrono::nanoseconds scheduledPoll(bool woken);
  // Whether every folder of the current file is watched; (re)subscribes as needed.
  bool subscribe();

  // Touched only by the polling task.
  std::vector<std::shared_ptr<FolderSubscription>> subs_;
  std::string subsPath_;
  bool subsComplete_ = false;  // no folder stands in for one that does not exist yet
  std::chrono::steady_clock::time_point nextFullPoll_{};
  std::chrono::steady_clock::time_point lastTickAt_{};
  bool refreshOwed_ = false;  // ticks go on until an idle poll has refreshed
  // Set by change notices; the next run reads.
  std::atomic<bool> changed_{true};

  Kind kind_;
  EventCallback callback_;
  SessionSwitchCallback onSwitch_;
  bool skipExisting_ = false;
  std::optional<uint64_t> startOffset_;
  std::atomic<bool> hasPolled_{false};
  std::stop_source stop_;
  // Every callback runs through it, so none starts (or is still running) once Stop returns.
  CallbackGate gate_;
  std::once_flag startOnce_;
  PollTask task_;
  std::shared_ptr<PollScheduler> scheduler_;
  std::chrono::nanoseconds pollInterval_ = kFilePollInterval;
  bool wakeOnChangeAllowed_ = true;
  std::chrono::nanoseconds refreshInterval_ = kRefreshInterval;
  std::function<common::SysTime()> clock_;
  SessionRefresher::KillFunc killFunc_;

  mutable std::mutex mu_;  // guards everything below
  std::string path_;
  off_t offset_ = 0;
  bool resetPending_ = false;
  std::string resetPath_;
  off_t resetTo_ = 0;
  std::string tmuxTarget_;
  std::string tmuxSocket_;
  common::SysTime lastRefreshAt_{};
  common::SysTime lastSwitchAt_{};
};

class ClaudeWatcher;

class claudeSessionProvider : public SessionProvider {
 public:
  explicit claudeSessionProvider(ClaudeWatcher* w) : w(w) {}
  AuthoritativeResult AuthoritativeFile(int pid, const std::string& workDir, const std::string& currentPath) override;
  std::vector<SessionCandidate> ListCandidates(const std::string& workDir) override;

 private:
  ClaudeWatcher* w;
};

class ClaudeWatcher : public JSONLTailWatcher {
 public:
  using FindSessionIDsFunc = std::function<std::vector<std::string>(const std::string& tasksDir)>;

  // Replaces the open-file lookup of task sessions (tests).
  void SetFindSessionIDsFromTasksFunc(FindSessionIDsFunc f) { findSessionIDsFromTasksFunc_ = std::move(f); }
  // For tests: how many quiet polls end an answer that looks unfinished.
  void SetQuietPolls(int n) { quietPollsForStandby_ = n; }

  // `~/.claude/projects/<dir>/<sessionId>.jsonl` named by `~/.claude/sessions/<pid>.json`, or empty.
  std::string pidMapSessionFile(const std::string& home, const std::string& projectDir) const;
  // Session ids of the task files the process holds open below `tasksDir`.
  std::vector<std::string> findSessionIDsFromTasks(const std::string& tasksDir) const;

 protected:
  ClaudeWatcher(std::string path, EventCallback callback);
  std::vector<ConversationEvent> lineEvents(std::string_view line) override;
  bool canRefresh() const override { return pid_ > 0 && !workDir_.empty(); }
  std::unique_ptr<SessionProvider> newProvider() override;
  std::vector<ConversationEvent> afterPoll(size_t delivered, bool tick) override;
  std::vector<WatchedFolder> watchedFolders(const std::string& path) const override;
  bool ticking() const override { return answerPending_ && openTools_.empty(); }

 private:
  std::optional<ConversationEvent> quietStandby(size_t delivered, bool tick);
  // Whether `~/.claude/sessions/<pid>.json` says a permission prompt is up; none when the file
  // cannot be read.
  std::optional<bool> promptShown() const;
  friend class claudeSessionProvider;
  friend std::shared_ptr<ClaudeWatcher> NewClaudeWatcher(std::string path, EventCallback callback);
  FindSessionIDsFunc findSessionIDsFromTasksFunc_;

  // Where the conversation stands, for the quiet standby; touched only by the task that polls.
  std::set<std::string> openTools_;  // tool calls without their result yet
  bool answerPending_ = false;       // the last event is an assistant text still "working"
  bool sawResults_ = false;          // this poll read tool results
  int quietPolls_ = 0;
  int quietPollsForStandby_ = kClaudeQuietPolls;
  bool promptUp_ = false;  // as last reported
};

std::shared_ptr<ClaudeWatcher> NewClaudeWatcher(std::string path, EventCallback callback);

// Last recorded message time of a JSONL file from its last 8 KiB; the modification time when no
// line has one or the tail cannot be read; the zero time when the file cannot be opened.
common::SysTime getLastActivityTimeFromJSONL(const std::string& path);
// Every "*.jsonl" file of `dir` that is not a directory, in name order (subagent files skipped).
std::vector<SessionCandidate> listSessionCandidatesInDir(const std::string& dir);

}  // namespace korvid::watcher
