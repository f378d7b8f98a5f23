#pragma once
// Follows one OpenCode session in OpenCode's database (opencode.db): messages and their
// noteworthy parts become events, the newest message's growth tells the agent's status, and
// a new top-level session of the working directory is followed as a switch.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <string>
#include <vector>

#include "korvid/internal/watcher/db_watcher_options.h"
#include "korvid/internal/watcher/opencode_shared.h"
#include "korvid/internal/watcher/watcher.h"

namespace korvid::watcher {

constexpr auto kOpenCodeSessionCheckInterval = std::chrono::seconds(5);
constexpr int kOpenCodeIdlePolls = 10;  // unchanged polls before the idle standby (30 s)
// Page cache of the kept connection: a streaming message with megabytes of tool output is read
// again on every poll, and from memory while the database has not changed.
constexpr int kOpenCodeCacheKiB = 16 * 1024;

// The first existing of <home>/.local/share/opencode/opencode.db,
// <home>/Library/Application Support/opencode/opencode.db and
// /home/<name>/.local/share/opencode/opencode.db; empty when none.
std::string FindOpenCodeDB();
std::string findOpenCodeDBIn(const std::string& home, const std::string& homesRoot);

// One part that becomes an event of its own.
struct subEvent {
  std::string partID;
  std::string kind;  // "thinking", "tool_use" or "tool_result"
  std::string text;
  std::string toolName;
  std::string toolUseID;
  std::string toolInput;
};

// One message read with its parts.
struct msgInfo {
  std::string id;
  std::string role;
  std::string text;
  bool hasTool = false;
  std::string toolName;  // of the first interactive part
  std::string toolUseID;
  std::string toolInput;
  std::vector<subEvent> subs;
};

// Reads a message row and its parts; nothing when the data does not parse or the parts cannot
// be queried.
std::optional<msgInfo> readOpenCodeMessage(const ReadOnlyDB& db, const std::string& id, std::string_view data);

class OpenCodeDBWatcher;
std::shared_ptr<OpenCodeDBWatcher> NewOpenCodeDBWatcher(const std::string& sessionID, EventCallback callback,
                                                        const OpenCodeDBOptions& opts = {});

class OpenCodeDBWatcher : public SessionWatcher,
                          public OffsetResetter,
                          public std::enable_shared_from_this<OpenCodeDBWatcher> {
  struct Tag {};

 public:
  using Clock = std::chrono::steady_clock;

  OpenCodeDBWatcher(Tag, std::string dbPath, std::string sessionID, EventCallback callback,
                    const OpenCodeDBOptions& opts);
  ~OpenCodeDBWatcher() override;

  void SetWorkDir(const std::string& workDir);
  void OnSessionSwitch(SessionSwitchCallback fn);
  void SetSkipExisting(bool skip) override;
  common::Error Start() override;
  void Stop() override;
  void ResetOffset() override;
  // Blocks until the polling task has ended; never from a callback of this watcher.
  void Wait() { task_.Wait(); }

  const std::string& dbPath() const { return dbPath_; }
  std::string sessionID() const;

 private:
  friend std::shared_ptr<OpenCodeDBWatcher> NewOpenCodeDBWatcher(const std::string&, EventCallback,
                                                                 const OpenCodeDBOptions&);
  friend struct OpenCodeDBWatcherTestPeer;

  // One tick of the polling task; false once the watcher is gone.
  static bool pollOnce(const std::weak_ptr<OpenCodeDBWatcher>& self);
  common::Result<std::shared_ptr<ReadOnlyDB>> getDB();
  void poll();
  // Under stateMu_: the switch to make, if any.
  std::optional<std::string> refreshSessionLocked(Clock::time_point now);
  void planLocked(const ReadOnlyDB& db, std::vector<ConversationEvent>& out);
  void clearStreamingLocked();
  void emitSubsLocked(const msgInfo& m, std::optional<AgentStatus> st, std::vector<ConversationEvent>& out);
  std::string newestMessageLocked(const ReadOnlyDB& db);

  const std::string dbPath_;
  const EventCallback callback_;
  const std::chrono::milliseconds pollInterval_;
  std::once_flag once_;
  std::atomic<bool> startedTask_{false};  // a second Start never starts a second task

  std::mutex dbMu_;  // guards db_ and dbClosed_
  std::shared_ptr<ReadOnlyDB> db_;
  bool dbClosed_ = false;

  // The position and streaming state. The poll holds it while it reads the database and
  // plans events, never while callbacks run; ResetOffset takes it so the two never interleave.
  mutable std::mutex stateMu_;
  std::string sessionID_;
  std::string lastMsgID_;
  std::string workDir_;
  SessionSwitchCallback onSwitch_;
  std::optional<Clock::time_point> lastSessionCheck_;
  std::string streamingMsgID_;
  std::string streamingMsgText_;
  bool streamingMsgHasTool_ = false;
  int streamingUnchanged_ = 0;
  // Key "<message id>:<part id>" of each part emitted, with the fingerprint of what it showed.
  std::optional<std::map<std::string, uint64_t>> emittedParts_;
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };

  CallbackGate gate_;
  PollTask task_;
};

}  // namespace korvid::watcher
