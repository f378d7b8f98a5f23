#pragma once
// Follows a Hermes agent through Hermes' own state database (~/.hermes/state.db): the session
// with the newest message is the one followed; messages above the high-water mark are handed
// on; another session taking the lead is reported as a switch. Also the two history loaders.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvid/internal/watcher/db_watcher_options.h"
#include "korvid/internal/watcher/opencode_shared.h"
#include "korvid/internal/watcher/watcher.h"

namespace korvid::watcher {

// The first existing of <home>/.hermes/state.db and /home/<name>/.hermes/state.db.
std::string findHermesStateDB();
// The same search with the home directory and the folder of user homes given.
std::string findHermesStateDBIn(const std::string& home, const std::string& homesRoot);
// Alive for pid <= 0, when signal 0 reaches it, or when it belongs to another user (EPERM).
bool defaultProbeProcess(int pid);

struct HermesHistory {
  std::vector<ConversationEvent> events;
  std::string sessionID;
  common::Error err;
};

// The whole session that holds the newest message of the database.
HermesHistory HermesStateDBHistory(const HermesDBOptions& opts = {});
// The whole of one named session.
common::Result<std::vector<ConversationEvent>> HermesStateDBLoadSession(const std::string& sessionID,
                                                                        const HermesDBOptions& opts = {});

class HermesDBWatcher;
std::shared_ptr<HermesDBWatcher> NewHermesDBWatcher(const std::string& agentID, const std::string& sessionID,
                                                    EventCallback callback, const HermesDBOptions& opts = {});

class HermesDBWatcher : public SessionWatcher, public std::enable_shared_from_this<HermesDBWatcher> {
  struct Tag {};

 public:
  HermesDBWatcher(Tag, std::string dbPath, std::string agentID, std::string sessionID, EventCallback callback,
                  const HermesDBOptions& opts);
  ~HermesDBWatcher() override;

  void OnSessionSwitch(SessionSwitchCallback fn);
  void SetSendingChecker(std::function<bool()> fn);
  void SetPID(int pid);
  void SetOnProcessDead(std::function<void()> fn);
  void SetSkipExisting(bool skip) override;
  // Follows sessionID from its newest message on (the switch handler calls it).
  void SetSessionID(const std::string& sessionID);

  common::Error Start() override;
  void Stop() override;
  // Blocks until the polling task has ended; never from a callback of this watcher.
  void Wait() { task_.Wait(); }

  const std::string& dbPath() const { return dbPath_; }
  std::string sessionID() const;

 private:
  friend std::shared_ptr<HermesDBWatcher> NewHermesDBWatcher(const std::string&, const std::string&, EventCallback,
                                                             const HermesDBOptions&);
  friend struct HermesDBWatcherTestPeer;

  // One tick of the polling task; false once the watcher is gone or its process has ended.
  static bool pollOnce(const std::weak_ptr<HermesDBWatcher>& self);
  bool checkProcessAlive();
  void poll();
  // NULL for a session without messages; nothing when the database could not be read.
  std::optional<SQLValue> latestTimestampForSessionLocked(const std::string& sessionID);

  const std::string dbPath_;
  const std::string agentID_;
  const EventCallback callback_;
  const std::function<bool(int pid)> processAlive_;
  const std::chrono::milliseconds pollInterval_;
  std::once_flag processDeadOnce_;
  std::once_flag once_;
  std::atomic<bool> startedTask_{false};  // a second Start never starts a second task

  mutable std::mutex mu_;  // guards the fields below
  SessionSwitchCallback onSwitch_;
  std::function<bool()> isSending_;
  int pid_ = 0;
  std::function<void()> onProcessDead_;
  std::string sessionID_;
  // The newest timestamp taken as read, with the column's own storage class; NULL: none.
  SQLValue lastTS_;
  bool skipExisting_ = false;
  bool seeded_ = false;

  CallbackGate gate_;
  PollTask task_;
};

}  // namespace korvid::watcher
