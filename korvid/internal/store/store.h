#pragma once
// The daemon's SQLite store of agents and conversation events (<data_dir>/agents.db).
//
// One connection serves the whole process: every statement runs with the connection's lock
// held from its first step to its last row, so statements never interleave. Writes are also
// serialised by the write mutex, which is taken before the connection lock.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/jsonrpc.h"
#include "common/timefmt.h"

struct sqlite3;
struct sqlite3_stmt;

namespace korvid::store {

constexpr std::chrono::milliseconds kBusyTimeout{5000};
constexpr int kDefaultSinceLimit = 5000;
constexpr int kDefaultPageLimit = 200;  // Before and Latest pages
constexpr size_t kMaxCommitBatch = 256;  // event rows written in one transaction at most
constexpr std::chrono::milliseconds kFileCheckInterval{1000};
// A stored agent's name and provider hold the bound of the names clients give: a longer one
// is a damaged or planted row.
constexpr size_t kMaxNameBytes = common::jsonrpc::kMaxNameBytes;

struct AgentRecord {
  std::string ID;
  std::string Name;
  std::string Provider;
  std::string WorkDir;
  std::string ResumeSessionID;
  int64_t PID = 0;
  std::string PermissionMode;  // of a print-mode Claude agent; empty: the launch's default
};

struct ConversationEventRecord {
  std::string AgentID;
  uint64_t Seq = 0;
  std::string Role;
  std::string Text;
  bool Raw = false;
  std::string Kind;
  std::string CreatedAt;  // the column as stored
  // askUserQuestion / exitPlanMode / permissionRequest as found in the stored map; none when
  // the map has none of them.
  std::optional<common::json::Object> Payload;
};

// One event row to write. `update` marks a new version of an event under a number it already
// has (its row replaced); a new event's number must be new to the store, or the write fails.
struct EventRow {
  uint64_t seq = 0;
  const common::json::Object* data = nullptr;
  bool update = false;
};

// Events of one agent that the daemon numbered and could not store before it stopped.
struct LostEvents {
  uint64_t firstSeq = 0;
  uint64_t lastSeq = 0;
  uint64_t count = 0;
};

// How far an agent's transcript was read: the end of its last complete line, the history
// events of the lines before it, and what tells the same file again (its device and inode, and
// the bytes just before the offset).
struct TranscriptMarkRecord {
  std::string Path;
  uint64_t Dev = 0;
  uint64_t Ino = 0;
  uint64_t Offset = 0;
  uint64_t Events = 0;
  std::string Tail;
};

// Rows read so far and the error that stopped the read (a no-error value when complete).
template <typename T>
struct Rows {
  std::vector<T> rows;
  common::Error err;
};

struct Options {
  std::chrono::milliseconds busyTimeout = kBusyTimeout;
  // The clock that stamps created_at; the system clock when empty.
  std::function<common::SysTime()> now;
  // WAL pages after a commit that call for a checkpoint.
  int checkpointPages = 1000;
  // Called on the checkpoint thread after each checkpoint it ran; for tests.
  std::function<void()> afterCheckpoint;
  // The data folder's lock (a descriptor of the folder, flock'ed), taken again on a folder that
  // replaced it before the store writes there; -1 when the caller keeps no lock.
  int folderLockFD = -1;
  // How often, at most, a write checks that the database is still the folder's own file, and
  // how often it is checked while nothing writes (0: at every write, and never while idle).
  std::chrono::milliseconds fileCheckInterval = kFileCheckInterval;
  // Room set aside beside the database (<path>-reserve) for what a stop must record when the
  // filesystem is full; none when 0.
  size_t reserveBytes = 0;
};

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  common::Error Close();
  // Gives the room set aside back to the filesystem; true when there was some.
  bool ReleaseReserve();
  // Called, under the store's locks, when its file is found removed or replaced, with the line
  // to tell: it may only hand the text on.
  void SetFileNotice(std::function<void(const std::string&)> f);

  common::Error SaveAgent(const std::string& id, const std::string& name, const std::string& provider,
                          const std::string& workDir, const std::string& resumeSessionID, int64_t pid);
  Rows<AgentRecord> ListAgents();
  // The resume_session_id of one agent's row; empty text (no error) when there is no such row.
  common::Result<std::string> AgentResumeSessionID(const std::string& id);
  common::Error UpdateAgentName(const std::string& id, const std::string& name);
  common::Error UpdateResumeSessionID(const std::string& id, const std::string& sessionID);
  // As UpdateResumeSessionID, and in the same transaction the agent's event rows written
  // before any session was known (empty session_id) are given the session.
  common::Error UpdateResumeSessionIDWithEvents(const std::string& id, const std::string& sessionID);
  common::Error UpdateAgentPID(const std::string& id, int64_t pid);
  common::Error UpdateAgentProvider(const std::string& id, const std::string& provider);
  common::Error UpdateAgentPermissionMode(const std::string& id, const std::string& mode);
  common::Error DeleteAgent(const std::string& id);

  common::Error ClearConversationEvents(const std::string& agentID);
  // Deletes the agent's rows of every other session (rows without a session included); does
  // nothing when sessionID is empty.
  common::Error ClearConversationEventsBefore(const std::string& agentID, const std::string& sessionID);
  // A new event under a number the store has never held, or (`update`) a new version of one.
  common::Error SaveConversationEventWithSession(const std::string& agentID, const std::string& sessionID,
                                                 uint64_t seq, const common::json::Object& data, bool update = false);
  // Writes the events of one imported history in one transaction, after deleting the agent's
  // stored events when `replace`: on failure the stored events stay as they were.
  common::Error SaveConversationEventsBatch(const std::string& agentID, const std::string& sessionID,
                                            const std::vector<EventRow>& rows, bool replace);
  // Rows with seq > afterSeq, ascending; limit <= 0 means 5000.
  Rows<ConversationEventRecord> ListConversationEventsSince(const std::string& agentID, uint64_t afterSeq,
                                                            int limit);
  // The `limit` highest seqs below beforeSeq, ascending; limit < 1 means 200.
  Rows<ConversationEventRecord> ListConversationEventsBefore(const std::string& agentID, uint64_t beforeSeq,
                                                             int limit);
  // The `limit` most recently written rows by instant, oldest first; limit < 1 means 200.
  Rows<ConversationEventRecord> ListConversationEventsLatest(const std::string& agentID, int limit);
  common::Result<uint64_t> LastConversationSeq(const std::string& agentID);
  // Numbers up to `upTo` may be handed out to the agent's events: numbering after a restart
  // starts above them. Never lowers what is reserved.
  common::Error ReserveSeq(const std::string& agentID, uint64_t upTo);
  // The highest number the agent may have handed out: its highest stored event or what was
  // reserved, whichever is higher. Numbering goes on above it.
  common::Result<uint64_t> SeqFloor(const std::string& agentID);
  // At a stop: the reservation comes down to the last number handed out (never below a
  // stored row), and the events that could not be stored are recorded for the next start.
  common::Error RecordStop(const std::string& agentID, uint64_t lastSeq, const LostEvents& lost);
  // The lost events recorded for the agent, removed as they are read.
  common::Result<std::vector<LostEvents>> TakeLostEvents(const std::string& agentID);
  // One mark per agent, replaced by the next; removed with the agent's row.
  common::Error SaveTranscriptMark(const std::string& agentID, const TranscriptMarkRecord& m);
  // None when the agent has no mark (or a damaged one).
  common::Result<std::optional<TranscriptMarkRecord>> TranscriptMark(const std::string& agentID);
  // created_at of the newest row by instant; SysTime{} when the agent has no rows.
  common::Result<common::SysTime> LastConversationEventTime(const std::string& agentID);

 private:
  friend common::Result<std::shared_ptr<Store>> Open(const std::string& path, const Options& opts);
  class Stmt;
  Store(sqlite3* db, std::string path, Options opts);

  class Tx;
  common::Error migrate();
  // The cached prepared statement for `sql`; caller holds connMu_.
  common::Result<sqlite3_stmt*> prepare(std::string_view sql);
  common::Error lastError() const;
  // The last error with the file's path and, for a failed file operation, the system's reason.
  common::Error fileError() const;
  common::SysTime now() const;

  struct fileID {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const fileID&) const = default;
  };
  void rememberFiles();
  // The error every write gives once the database is not the folder's own; checked at most
  // once per interval. Caller holds connMu_.
  common::Error checkFilesLocked();
  // The database file is gone: made again from what this connection holds, and used.
  common::Error remakeLocked();
  // Another file stands at the path: ours is copied beside it and writing stops.
  common::Error setAsideLocked();
  common::Error openConnectionLocked();
  void dropConnectionLocked();
  // A folder pulled away is noticed while nothing writes too.
  void watchFiles(std::stop_token st);

  common::Error execAffecting(std::string_view sql, const std::function<void(sqlite3_stmt*)>& bind,
                              int64_t* changes);
  // A write statement; its error wrapped in `context`, and `notFound` (when an error) as the
  // error when no row changed.
  common::Error write(std::string_view sql, const std::function<void(sqlite3_stmt*)>& bind,
                      std::string_view context, common::Error notFound);
  Rows<ConversationEventRecord> listEvents(std::string_view sql, const std::function<void(sqlite3_stmt*)>& bind,
                                           std::string_view queryContext, bool reverse, bool keepPartial);

  struct PendingEvent;
  // `createdAt` null: the time now.
  common::Error insertEvent(const PendingEvent& item, const std::string* createdAt = nullptr);
  common::Error stepOnce(std::string_view sql);
  void commitBatch(const std::vector<PendingEvent*>& batch);

  std::mutex writeMu_;
  std::mutex connMu_;  // the one connection: held for each statement's whole step loop
  sqlite3* db_ = nullptr;
  std::string path_;
  Options opts_;
  // Found by the statement's text without a copy of it: a batch asks once per row.
  struct sqlHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, sqlite3_stmt*, sqlHash, std::equal_to<>> stmts_;

  // Checkpoints run on a connection and thread of their own: run inside a commit, their
  // fsyncs held the one connection and stalled every event behind it.
  void startCheckpointer(bool haveConn = false);
  void stopCheckpointer();
  void checkpointLoop();
  static int walCommitted(void* self, sqlite3* db, const char* name, int pages);
  std::mutex ckptMu_;  // a leaf: may be taken with connMu_ held
  std::condition_variable ckptCv_;
  bool ckptWanted_ = false;
  bool ckptStop_ = false;
  sqlite3* ckptDb_ = nullptr;
  std::thread ckptThread_;

  fileID dbID_, walID_, shmID_;
  std::chrono::steady_clock::time_point lastFileCheck_{};
  common::Error detached_;  // set once writing has stopped for good
  std::function<void(const std::string&)> onFileNotice_;
  std::mutex filesMu_;  // a leaf: only for the watcher's sleep
  std::condition_variable_any filesCv_;
  std::jthread filesThread_;

  std::mutex queueMu_;  // taken alone, never with the two above held
  std::vector<PendingEvent*> queue_;
  bool leading_ = false;
};

// Opens (creating when missing) the database at `path` in WAL mode and brings its schema up
// to date.
common::Result<std::shared_ptr<Store>> Open(const std::string& path, const Options& opts = {});

}  // namespace korvid::store
