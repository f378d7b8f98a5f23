/*
 * Keeps agents, their conversation events, event numbering and transcript marks in one SQLite
 * file, through one main connection and a cache of prepared statements. Open checks and migrates
 * the file, then starts a thread that checkpoints the log on its own connection and, if asked, one
 * that notices when the file is removed or replaced. Writers take writeMu_ and then connMu_, while
 * readers take connMu_ alone; another order can deadlock. Writes run checkFilesLocked first, which
 * may swap the connection, so their statements are prepared after it. Single events pass through a
 * queue where one writer commits for several.
 */
#include "korvid/internal/store/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "common/fsutil.h"
#include "common/gofmt.h"
#include "common/json_object.h"
#include "common/log.h"
#include "common/thread.h"
#include "korvid/internal/store/agent_not_found.h"

namespace korvid::store {

using common::Error;
using common::Errorf;
using common::Result;
using common::Wrapf;

namespace {

// Already holds the columns that the two ALTER steps add, so on a new file those steps fail with a
// duplicate column, which migrate passes over. On an older file this statement does nothing and
// the ALTERs do the work.
constexpr std::string_view kCreateAgents =
    "CREATE TABLE IF NOT EXISTS agents ("
    "id TEXT PRIMARY KEY, "
    "name TEXT NOT NULL, "
    "provider TEXT NOT NULL, "
    "work_dir TEXT NOT NULL, "
    "resume_session_id TEXT NOT NULL DEFAULT '', "
    "pid INTEGER NOT NULL DEFAULT 0, "
    "permission_mode TEXT NOT NULL DEFAULT '')";
constexpr std::string_view kAddAgentsPID = "ALTER TABLE agents ADD COLUMN pid INTEGER NOT NULL DEFAULT 0";
// A print-mode Claude agent has no process to read its mode from after a restart of the daemon:
// without it, one the user had set to ask before tools would come back running them unasked.
constexpr std::string_view kAddAgentsPermissionMode =
    "ALTER TABLE agents ADD COLUMN permission_mode TEXT NOT NULL DEFAULT ''";
// The primary key allows one row for an agent and number: a plain insert of a number already
// stored fails, and the upsert finds its row by it.
constexpr std::string_view kCreateEvents =
    "CREATE TABLE IF NOT EXISTS conversation_events ("
    "agent_id TEXT NOT NULL, "
    "seq INTEGER NOT NULL, "
    "data_json TEXT NOT NULL, "
    "created_at TEXT NOT NULL, "
    "session_id TEXT NOT NULL DEFAULT '', "
    "PRIMARY KEY (agent_id, seq))";
constexpr std::string_view kAddEventsSession =
    "ALTER TABLE conversation_events ADD COLUMN session_id TEXT NOT NULL DEFAULT ''";
// The numbers an agent's events may have been given, beyond the rows stored: numbering after a
// restart starts above them, so a number is never given to two events.
constexpr std::string_view kCreateSeq =
    "CREATE TABLE IF NOT EXISTS conversation_seq (agent_id TEXT PRIMARY KEY, reserved INTEGER NOT NULL)";
// Events numbered and shown that could not be stored before the daemon stopped: told to the
// conversation at the next start.
constexpr std::string_view kCreateLost =
    "CREATE TABLE IF NOT EXISTS lost_events (agent_id TEXT NOT NULL, first_seq INTEGER NOT NULL, "
    "last_seq INTEGER NOT NULL, count INTEGER NOT NULL)";

// How far a transcript was read, to read only what was added after a restart. Goes with its agent.
constexpr std::string_view kCreateTranscriptMarks =
    "CREATE TABLE IF NOT EXISTS transcript_marks (agent_id TEXT PRIMARY KEY, path TEXT NOT NULL, "
    "dev INTEGER NOT NULL, ino INTEGER NOT NULL, offset INTEGER NOT NULL, events INTEGER NOT NULL, "
    "tail BLOB NOT NULL)";
constexpr std::string_view kDropMarksWithAgent =
    "CREATE TRIGGER IF NOT EXISTS transcript_marks_with_agent AFTER DELETE ON agents BEGIN "
    "DELETE FROM transcript_marks WHERE agent_id=old.id; END";
// The prune by session finds its rows without reading each row's data_json (stored before
// session_id, often in overflow pages).
constexpr std::string_view kCreateEventsSessionIndex =
    "CREATE INDEX IF NOT EXISTS conversation_events_agent_session ON conversation_events (agent_id, session_id)";

// created_at is UTC with trailing fraction zeros dropped and "Z" last. Without the "Z", the
// texts compare in the order of their instants (a missing fraction sorts before any fraction,
// and digit strings without trailing zeros compare like the fractions they denote), which plain
// text order does not give: "…:01Z" sorts after "…:01.5Z".
#define KORV_CREATED_KEY "rtrim(created_at, 'Z')"
// SQLite uses an index on an expression only where a query has the same expression. The macro
// gives the index and the queries one text; a change to one alone would turn the lookups into
// sorts.
constexpr std::string_view kCreateEventsCreatedIndex =
    "CREATE INDEX IF NOT EXISTS conversation_events_agent_created ON conversation_events "
    "(agent_id, " KORV_CREATED_KEY ")";

// The schema in steps, each version's under PRAGMA user_version. Files made before the version
// was kept hold version 0 with some or all of version 1's columns: adding a column that is
// there already is the one failure a step may pass over.
constexpr int kSchemaVersion = 3;
// One statement of the schema's history. Steps run in table order, and several may share a
// version.
struct migrationStep {
  int version;
  std::string_view sql;
  std::string_view context;
  // Set for ALTER steps only: it lets migrate go on when the column is already there, while other
  // failures still stop it.
  bool addsColumn = false;
};
// A table's CREATE comes before the ALTERs and indexes that need it. A new step goes at the end
// under a higher version, with kSchemaVersion raised to match, or files already at the present
// version never run it.
constexpr migrationStep kMigrations[] = {
    {1, kCreateAgents, "migrate"},
    {1, kAddAgentsPID, "migrate", true},
    {1, kAddAgentsPermissionMode, "migrate", true},
    {1, kCreateEvents, "migrate conversation_events"},
    {1, kAddEventsSession, "migrate conversation_events", true},
    {1, kCreateEventsCreatedIndex, "migrate conversation_events"},
    {2, kCreateSeq, "migrate conversation_seq"},
    {2, kCreateLost, "migrate lost_events"},
    {3, kCreateTranscriptMarks, "migrate transcript_marks"},
    {3, kDropMarksWithAgent, "migrate transcript_marks"},
    {3, kCreateEventsSessionIndex, "migrate conversation_events"},
};

constexpr std::string_view kInsertEvent =
    "INSERT INTO conversation_events (agent_id, seq, data_json, created_at, session_id) VALUES (?,?,?,?,?)";
// Replaces the text, time and session of a stored event under the same number, or inserts it when
// there is none. As the time is replaced too, an updated event counts as recent in the queries
// ordered by created_at.
constexpr std::string_view kUpsertEvent =
    "INSERT INTO conversation_events (agent_id, seq, data_json, created_at, session_id) VALUES (?,?,?,?,?) "
    "ON CONFLICT (agent_id, seq) DO UPDATE SET data_json=excluded.data_json, created_at=excluded.created_at, "
    "session_id=excluded.session_id";
// Uses the numbered parameter ?1 so that it can be set inside a larger statement and share that
// statement's agent id, bound once. COALESCE turns the NULL of an agent without events into 0.
constexpr std::string_view kStoredMaxSeq = "(SELECT COALESCE(MAX(seq), 0) FROM conversation_events WHERE agent_id=?1)";

constexpr std::string_view kListSince =
    "SELECT agent_id, seq, data_json, created_at FROM conversation_events "
    "WHERE agent_id=? AND seq>? ORDER BY seq ASC LIMIT ?";
// Descending, so that LIMIT keeps the rows nearest below the given number; the caller turns them
// back into ascending order.
constexpr std::string_view kListBefore =
    "SELECT agent_id, seq, data_json, created_at FROM conversation_events "
    "WHERE agent_id=? AND seq<? ORDER BY seq DESC LIMIT ?";
constexpr std::string_view kListLatest =
    "SELECT agent_id, seq, data_json, created_at FROM conversation_events "
    "WHERE agent_id=? ORDER BY " KORV_CREATED_KEY " DESC LIMIT ?";
constexpr std::string_view kLastTime =
    "SELECT created_at FROM conversation_events WHERE agent_id=? ORDER BY " KORV_CREATED_KEY " DESC LIMIT 1";
#undef KORV_CREATED_KEY

// SQLite integers are signed 64-bit. A larger value, such as UINT64_MAX for "no upper bound",
// becomes 9223372036854775807; a bare cast would make it -1, and a "seq<?" query would then find
// nothing.
int64_t clampSeq(uint64_t v) {
  return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(v);
}

// SQLITE_STATIC means SQLite keeps the pointer and makes no copy, so the string must live until
// the statement has been stepped and its bindings cleared. Never pass a temporary.
void bindText(sqlite3_stmt* st, int i, const std::string& s) {
  sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
}

// The text is asked for before its length, because the call may convert the value and the byte
// count must be that of the converted text. NULL gives an empty string, and the length keeps any
// NUL bytes inside.
std::string columnText(sqlite3_stmt* st, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  if (p == nullptr) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, i)));
}

// Fills the record from the columns first, so a row whose JSON does not parse still comes back
// with its agent, number and time, and a page shows no gap in its numbers.
ConversationEventRecord decodeEventJSON(std::string agentID, uint64_t seq, std::string_view dataJSON,
                                        std::string createdAt) {
  ConversationEventRecord rec;
  rec.AgentID = std::move(agentID);
  rec.Seq = seq;
  rec.CreatedAt = std::move(createdAt);
  auto doc = common::json::ParseObject(dataJSON);
  if (!doc.ok()) return rec;
  const auto& obj = *doc;
  rec.Role = common::json::GetString(obj, "role");
  rec.Text = common::json::GetString(obj, "text");
  rec.Raw = common::json::GetBool(obj, "raw").value_or(false);
  rec.Kind = common::json::GetString(obj, "kind");
  // Payload is made at the first of these keys found, so a record with none of them has no payload
  // at all, which differs from an empty one.
  for (std::string_view key : {"askUserQuestion", "exitPlanMode", "permissionRequest"}) {
    auto it = obj.find(key);
    if (it == obj.end()) continue;
    if (!rec.Payload) rec.Payload.emplace();
    (*rec.Payload)[key] = it->value();
  }
  return rec;
}

// Why a row of `agents` cannot stand for an agent: an id that cannot be one (NULL, empty, or
// no single path element: it names the agent's image folder), a name or provider past the
// bound every client-given one keeps.
std::optional<std::string> brokenAgentRow(sqlite3_stmt* st) {
  if (sqlite3_column_type(st, 0) == SQLITE_NULL) return "id is NULL";
  if (!common::fs::SafePathElement(columnText(st, 0))) return "id is not one path element";
  // The byte count of a NULL column is 0, so a NULL name or provider passes this bound and is
  // later read as an empty string.
  for (auto [col, what] : {std::pair{1, "name"}, std::pair{2, "provider"}}) {
    if (static_cast<size_t>(sqlite3_column_bytes(st, col)) > kMaxNameBytes) {
      return fmt::format("{} is longer than {} bytes", what, kMaxNameBytes);
    }
  }
  return std::nullopt;
}

// The id as a log can hold it: quoted, and cut when long.
std::string describeRowID(sqlite3_stmt* st) {
  constexpr size_t kShownBytes = 64;
  if (sqlite3_column_type(st, 0) == SQLITE_NULL) return "with NULL id";
  std::string id = columnText(st, 0);
  // An id of 70 bytes is shown as its first 64 in quotes, followed by three dots outside the
  // quotes, so a cut id cannot be taken for a whole one.
  if (id.size() > kShownBytes) return common::gofmt::Quote(id.substr(0, kShownBytes)) + "...";
  return common::gofmt::Quote(id);
}

}  // namespace

// One use of a cached statement: bindings and state are cleared when it ends, so the next
// caller starts fresh.
class Store::Stmt {
 public:
  explicit Stmt(sqlite3_stmt* st) : st_(st) {}
  ~Stmt() {
    // A statement left on a row keeps its read transaction open, which would hold back
    // checkpoints. The bindings are cleared because they point into strings of the caller that are
    // about to go.
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  sqlite3_stmt* get() const { return st_; }

 private:
  sqlite3_stmt* st_;
};

// One write transaction, rolled back unless committed; the caller holds both write locks.
class Store::Tx {
 public:
  // The files are checked before BEGIN: a remake closes the connection and opens another, which
  // must not happen inside a transaction.
  explicit Tx(Store& s) : s_(s), began_(s.checkFilesLocked()) {
    // IMMEDIATE takes SQLite's write lock at once, so a database busy in another process fails
    // here, before anything is written, and not halfway through the batch.
    if (!began_) began_ = s.stepOnce("BEGIN IMMEDIATE");
  }
  ~Tx() {
    // An empty Error in began_ means BEGIN went through. A COMMIT that failed leaves committed_
    // false, so its transaction is rolled back here too and the connection is free for the next
    // BEGIN. Early returns in the callers rely on this.
    if (!began_ && !committed_) s_.stepOnce("ROLLBACK");
  }
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  // The failure to begin, if any: nothing may be written then.
  const Error& Began() const { return began_; }
  Error Commit() {
    Error e = s_.stepOnce("COMMIT");
    committed_ = !e;
    return e;
  }

 private:
  Store& s_;
  Error began_;
  bool committed_ = false;
};

namespace {

// SQLite creates a new database as 0644 less the umask, and its -wal and -shm with the
// database's own mode; the conversations are private, so a missing file is made 0600 first.
// Whatever fails here fails again, and is reported, when SQLite opens the file.
void createPrivate(const std::string& path) {
  // Neither name stands for a file on disk: SQLite keeps such a database in memory or in a
  // temporary file of its own.
  if (path.empty() || path == ":memory:") return;
  // O_EXCL leaves a file that exists alone, so its mode and contents stay as they are and only a
  // new one gets 0600.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);  // exactly, whatever the umask
  ::close(fd);
}

// "<path>: <SQLite's message>", and the system's reason when a file operation failed.
Error describeFileError(sqlite3* db, int rc, std::string_view path) {
  // SQLite gives no handle when it is out of memory; only then is the message taken from rc.
  std::string msg = fmt::format("{}: {}", path, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  if (db != nullptr) {
    // The low byte of an extended code is its primary code: SQLITE_IOERR_WRITE is 778, and 778 &
    // 0xff gives 10, SQLITE_IOERR.
    int primary = sqlite3_extended_errcode(db) & 0xff;
    int sysErr = sqlite3_system_errno(db);
    if ((primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR) && sysErr != 0) {
      msg += ": " + common::fs::ErrnoMessage(sysErr);
    }
  }
  return Error::New(std::move(msg));
}

}  // namespace

// Taken while there is room, so that a full filesystem still lets a stop record what it lost.
static void setAsideRoom(const std::string& path, size_t bytes) {
  if (bytes == 0) return;
  std::string reserve = path + "-reserve";
  int fd = ::open(reserve.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Really allocates the blocks, where a mere change of size would leave a hole that frees nothing
  // when removed. It returns the error number and does not set errno, so rc is what gets logged.
  int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes));
  ::close(fd);
  // A failed allocation may have taken part of the room, so the file is removed. The store runs
  // without a reserve; this is logged and does not fail Open.
  if (rc != 0) {
    ::unlink(reserve.c_str());
    common::Logf("[Store] no room set aside beside {}: {}", path, common::fs::ErrnoMessage(rc));
  }
}

// A file that fails SQLite's quick check is not used, nor changed: the check reads it through a
// connection of its own that cannot write (so no log of the file is replayed into it). A file
// that cannot be read at all is left to the open, which reports it.
static Error checkIntegrity(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    // A path with no file yet also ends here, since a read-only open creates nothing, and Open
    // then goes on to make the database.
    return {};
  }
  std::vector<std::string> problems;
  bool answered = false;
  sqlite3_stmt* st = nullptr;
  // The argument stops the check after three problems, which bounds the message. A sound file
  // answers with the single row "ok".
  if (sqlite3_prepare_v2(db, "PRAGMA quick_check(3)", -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      answered = true;
      std::string row = columnText(st, 0);
      if (row != "ok") problems.push_back(std::move(row));
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  // No row at all means the check could not run, for example on a file that is no database. That
  // is no verdict on the contents, so the open that follows reports it.
  if (!answered || problems.empty()) return {};
  std::string joined;
  for (const std::string& p : problems) joined += (joined.empty() ? "" : "; ") + p;
  return Errorf("{} fails its integrity check ({}); it is left as it is for a look or a backup to replace it", path,
                joined);
}

// The order matters: the integrity check comes before anything can write, the private file before
// SQLite would create it with a wider mode, and the schema before the helper threads. Once the
// Store exists it owns the connection, and failures go through Close.
Result<std::shared_ptr<Store>> Open(const std::string& path, const Options& opts) {
  // The path is handed on as a C string, which ends at the first NUL: "a\0b" would silently open
  // "a".
  if (path.find('\0') != std::string::npos) return Errorf("open db: invalid path");
  if (Error e = checkIntegrity(path)) return e;
  createPrivate(path);
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so each use of db_ after Open must
  // be under connMu_.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // The file itself is what failed to open or be created, as for the first statement.
    Error e = describeFileError(db, rc, path);
    // SQLite usually returns a handle even when the open fails, and it must still be closed. The
    // message is taken from it first.
    sqlite3_close(db);
    return Wrapf(e, "migrate");
  }
  sqlite3_busy_timeout(db, static_cast<int>(opts.busyTimeout.count()));
  std::shared_ptr<Store> s(new Store(db, path, opts));
  // WAL, and NORMAL sync under it: a killed daemon loses nothing; only a power cut can lose
  // the last commits. The automatic checkpoint stays as the fallback for a store whose
  // checkpoint thread cannot start; run inside a commit, it holds the one connection through
  // its fsyncs, so 4000 pages makes those stalls rare.
  for (std::string_view pragma :
       {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA wal_autocheckpoint=4000"}) {
    if (sqlite3_exec(db, std::string(pragma).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      Error e = Wrapf(s->fileError(), "migrate");
      s->Close();
      return e;
    }
  }
  if (Error e = s->migrate()) {
    s->Close();
    return e;
  }
  setAsideRoom(path, opts.reserveBytes);
  s->startCheckpointer();
  // Comes after the first statements, by which time the -wal and -shm files normally exist and can
  // be remembered with the database. Until this call checkFilesLocked does nothing, so migrate
  // runs without file checks.
  s->rememberFiles();
  if (opts.fileCheckInterval > std::chrono::milliseconds::zero()) {
    // The thread gets a plain pointer, because a shared one would keep the store alive for as long
    // as the thread runs. Close joins the thread before the store goes.
    s->filesThread_ = std::jthread([p = s.get()](std::stop_token st) { p->watchFiles(st); });
  }
  return s;
}

// Gives the blocks set aside by Open back to the filesystem. True means a reserve file was removed
// just now; a second call finds none and returns false.
bool Store::ReleaseReserve() {
  if (opts_.reserveBytes == 0) return false;
  return ::unlink((path_ + "-reserve").c_str()) == 0;
}

// Opens a second connection for checkpoints and hands it to a thread. Every failure here is only
// logged: the hook is then not set and the automatic checkpoint at 4000 pages stays in force.
// haveConn says the caller already holds connMu_, as openConnectionLocked does, so it is not
// locked again.
void Store::startCheckpointer(bool haveConn) {
  sqlite3* c = nullptr;
  auto giveUp = [&c] {
    common::Logf("[Store] checkpoint connection: {}; checkpoints stay in the commits",
                 c ? sqlite3_errmsg(c) : "out of memory");
    sqlite3_close(c);
  };
  if (sqlite3_open_v2(path_.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    giveUp();
    return;
  }
  sqlite3_busy_timeout(c, static_cast<int>(opts_.busyTimeout.count()));
  // A connection that has read nothing does not know the file is in WAL mode, and its
  // checkpoints do nothing.
  if (sqlite3_exec(c, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr) != SQLITE_OK) {
    giveUp();
    return;
  }
  ckptDb_ = c;
  // stopCheckpointer leaves this flag true. Without the reset, the thread started after a remake
  // would return at once.
  ckptStop_ = false;
  ckptThread_ = std::thread([this] { checkpointLoop(); });
  std::unique_lock lk(connMu_, std::defer_lock);
  if (!haveConn) lk.lock();
  // Replaces the automatic checkpoint on this connection.
  sqlite3_wal_hook(db_, &Store::walCommitted, this);
}

// SQLite calls this after each commit in WAL mode, on the committing thread and so under connMu_,
// with the log's length in pages. If checkpointPages were 1000, a log of 1000 to 3999 pages would
// wake the thread, and from 4000 on the commit would do the checkpoint itself.
int Store::walCommitted(void* self, sqlite3* db, const char* name, int pages) {
  auto* s = static_cast<Store*>(self);
  if (pages >= 4 * s->opts_.checkpointPages) {
    // The log restarts only at a commit that finds it wholly copied, which a background
    // checkpoint chasing a steady stream of commits never leaves it: catch up here, in the
    // commit, so the log stays bounded.
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  if (pages >= s->opts_.checkpointPages) {
    // Taken while connMu_ is held, so nothing may take connMu_ while holding ckptMu_.
    std::lock_guard l(s->ckptMu_);
    s->ckptWanted_ = true;
    s->ckptCv_.notify_one();
  }
  // An error returned from the hook would reach the writer as a failed statement although its
  // commit is done, so checkpoint trouble is not passed on.
  return SQLITE_OK;
}

void Store::checkpointLoop() {
  std::unique_lock l(ckptMu_);
  for (;;) {
    // The flags are tested under the lock, so a request made while a checkpoint runs is not lost,
    // and several of them lead to one more round. Stop wins over a request still waiting.
    ckptCv_.wait(l, [&] { return ckptWanted_ || ckptStop_; });
    if (ckptStop_) return;
    ckptWanted_ = false;
    // The lock is let go for the copy: a commit that wants to set the flag would otherwise wait
    // for the checkpoint's disk work.
    l.unlock();
    // Passive: it copies what no reader still needs and never blocks a writer.
    int rc = sqlite3_wal_checkpoint_v2(ckptDb_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    // BUSY is normal here, for instance when a commit is running its own checkpoint; a later
    // request tries again.
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) common::Logf("[Store] checkpoint: {}", sqlite3_errmsg(ckptDb_));
    // Runs on this thread. dropConnectionLocked joins the thread while holding both write locks,
    // so the callback must not wait for either of them.
    if (opts_.afterCheckpoint) opts_.afterCheckpoint();
    l.lock();
  }
}

void Store::stopCheckpointer() {
  // Covers a checkpointer that never started and one already stopped, so this can be called twice.
  if (!ckptThread_.joinable()) return;
  {
    std::lock_guard l(ckptMu_);
    ckptStop_ = true;
    ckptCv_.notify_one();
  }
  // Joined before ckptDb_ is closed, as the thread may be in the middle of a checkpoint on it.
  ckptThread_.join();
  // The last connection to close removes the log beside the path: never this one.
  int persist = 1;
  sqlite3_file_control(ckptDb_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  sqlite3_close(ckptDb_);
  ckptDb_ = nullptr;
}

Store::Store(sqlite3* db, std::string path, Options opts) : db_(db), path_(std::move(path)), opts_(std::move(opts)) {}

Store::~Store() { Close(); }

// Can be called again: a closed store answers with no error. Calls made on the store afterwards
// fail in prepare with "database is closed".
Error Store::Close() {
  if (filesThread_.joinable()) {
    // The stop request also wakes the thread from its timed wait. It is joined before connMu_ is
    // taken, because the thread takes that lock itself and a join under it could wait for ever.
    filesThread_.request_stop();
    filesThread_.join();
  }
  stopCheckpointer();
  std::lock_guard lk(connMu_);
  if (db_ == nullptr) return {};
  sqlite3_wal_hook(db_, nullptr, nullptr);
  // SQLite refuses to close a connection that still has prepared statements, so the cached ones go
  // first.
  for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
  stmts_.clear();
  int rc = sqlite3_close(db_);
  // db_ stays set after a failure, both for the message read here and so that a later Close tries
  // again.
  if (rc != SQLITE_OK) return Error::New(sqlite3_errmsg(db_));
  db_ = nullptr;
  return {};
}

// The message belongs to the last call on the connection, so it is read under connMu_ before
// anything else uses db_.
Error Store::lastError() const { return Error::New(sqlite3_errmsg(db_)); }

Error Store::fileError() const { return describeFileError(db_, SQLITE_ERROR, path_); }

common::SysTime Store::now() const { return opts_.now ? opts_.now() : common::Now(); }

// Returns the cached statement for this exact SQL text, preparing it at first use. The cache owns
// it: callers wrap it in Stmt and never finalize it. The caller holds connMu_, and one text must
// not be in use twice at once, as both uses would share one cursor. Values are bound, not written
// into the text, or the cache would grow with each new value.
Result<sqlite3_stmt*> Store::prepare(std::string_view sql) {
  if (db_ == nullptr) return Errorf("sql: database is closed");
  auto it = stmts_.find(sql);
  if (it != stmts_.end()) return it->second;
  std::string key(sql);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT, &st,
                         nullptr) != SQLITE_OK) {
    return lastError();
  }
  stmts_.emplace(std::move(key), st);
  return st;
}

// Brings the schema up to kSchemaVersion in one transaction, so a file ends up either wholly
// migrated or as it was.
Error Store::migrate() {
  std::lock_guard w(writeMu_);
  std::lock_guard lk(connMu_);
  int version = 0;
  {
    // The block ends the use of this statement, and with it its read, before the write transaction
    // begins.
    auto st = prepare("PRAGMA user_version");
    if (!st.ok()) return Wrapf(fileError(), "migrate");
    Stmt use(*st);
    if (sqlite3_step(use.get()) != SQLITE_ROW) return Wrapf(fileError(), "migrate");
    version = sqlite3_column_int(use.get(), 0);
  }
  // A file with a higher version than this code knows is opened as it is, and its version is not
  // lowered.
  if (version >= kSchemaVersion) return {};
  Tx tx(*this);
  if (tx.Began()) return Wrapf(fileError(), "migrate");
  for (const migrationStep& step : kMigrations) {
    // A file at version 2 skips the steps of versions 1 and 2 and runs the three of version 3.
    if (step.version <= version) continue;
    if (sqlite3_exec(db_, std::string(step.sql).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) continue;
    // Only the message tells this case apart, as SQLite has no code of its own for it. The failed
    // ALTER undoes just itself and the transaction goes on.
    if (step.addsColumn && std::string_view(sqlite3_errmsg(db_)).starts_with("duplicate column name")) continue;
    return Wrapf(fileError(), "{}", step.context);
  }
  std::string setVersion = fmt::format("PRAGMA user_version = {}", kSchemaVersion);
  if (sqlite3_exec(db_, setVersion.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return Wrapf(fileError(), "migrate");
  if (tx.Commit()) return Wrapf(fileError(), "migrate");
  return {};
}

// Runs one statement as its own transaction, committed by SQLite when the step ends. The bind
// callback runs under both locks, so it should only bind.
Error Store::execAffecting(std::string_view sql, const std::function<void(sqlite3_stmt*)>& bind,
                           int64_t* changes) {
  std::lock_guard w(writeMu_);
  std::lock_guard lk(connMu_);
  // Before prepare, because a remake finalizes the cached statements and a pointer taken earlier
  // would be left dangling.
  if (Error e = checkFilesLocked()) return e;
  auto st = prepare(sql);
  if (!st.ok()) return st.error();
  Stmt use(*st);
  bind(use.get());
  int rc = sqlite3_step(use.get());
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return lastError();
  // Read under the same lock as the step, before another write changes the count. Rows deleted by
  // a trigger are not in it: deleting an agent that has a transcript mark counts 1.
  if (changes != nullptr) *changes = sqlite3_changes64(db_);
  return {};
}

Error Store::SaveAgent(const std::string& id, const std::string& name, const std::string& provider,
                       const std::string& workDir, const std::string& resumeSessionID, int64_t pid) {
  return write(
      "INSERT OR REPLACE INTO agents (id, name, provider, work_dir, resume_session_id, pid) VALUES (?,?,?,?,?,?)",
      [&](sqlite3_stmt* st) {
        bindText(st, 1, id);
        bindText(st, 2, name);
        bindText(st, 3, provider);
        bindText(st, 4, workDir);
        bindText(st, 5, resumeSessionID);
        sqlite3_bind_int64(st, 6, pid);
      },
      fmt::format("save agent {}", id), Error());
}

// Reads the agents, leaving out rows that cannot stand for one. When a read fails midway, err is
// set and the rows read so far are returned too, so a caller must look at err before taking the
// list as complete.
Rows<AgentRecord> Store::ListAgents() {
  Rows<AgentRecord> out;
  std::lock_guard lk(connMu_);
  auto st = prepare("SELECT id, name, provider, work_dir, resume_session_id, pid, permission_mode FROM agents");
  if (!st.ok()) {
    out.err = st.error();
    return out;
  }
  Stmt use(*st);
  for (;;) {
    int rc = sqlite3_step(use.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      out.err = lastError();
      break;
    }
    AgentRecord r;
    if (auto broken = brokenAgentRow(use.get())) {
      // Left in the file for whoever mends it; the daemon only refuses to run with it.
      common::Logf("[Store] skipping agent row {}: {}", describeRowID(use.get()), *broken);
      continue;
    }
    r.ID = columnText(use.get(), 0);
    r.Name = columnText(use.get(), 1);
    r.Provider = columnText(use.get(), 2);
    r.WorkDir = columnText(use.get(), 3);
    r.ResumeSessionID = columnText(use.get(), 4);
    r.PID = sqlite3_column_int64(use.get(), 5);
    r.PermissionMode = columnText(use.get(), 6);
    out.rows.push_back(std::move(r));
  }
  return out;
}

// An unknown agent and an agent without a session both give an empty string and no error; a caller
// cannot tell them apart here.
Result<std::string> Store::AgentResumeSessionID(const std::string& id) {
  std::lock_guard lk(connMu_);
  auto st = prepare("SELECT resume_session_id FROM agents WHERE id=?");
  if (!st.ok()) return st.error();
  Stmt use(*st);
  bindText(use.get(), 1, id);
  int rc = sqlite3_step(use.get());
  if (rc == SQLITE_DONE) return std::string();
  if (rc != SQLITE_ROW) return lastError();
  return columnText(use.get(), 0);
}

// The shared path of the single-statement writes. An empty notFound means that touching no row is
// fine. SQLite counts the rows an UPDATE matches even when the value stays the same, so writing an
// equal value again is not taken for a missing agent.
Error Store::write(std::string_view sql, const std::function<void(sqlite3_stmt*)>& bind, std::string_view context,
                   Error notFound) {
  int64_t n = 0;
  if (Error e = execAffecting(sql, bind, &n)) return Wrapf(e, "{}", context);
  if (notFound && n == 0) return notFound;
  return {};
}

// Passes an empty notFound, so renaming an id that has no row succeeds without changing anything.
Error Store::UpdateAgentName(const std::string& id, const std::string& name) {
  return write(
      "UPDATE agents SET name=? WHERE id=?",
      [&](sqlite3_stmt* st) {
        bindText(st, 1, name);
        bindText(st, 2, id);
      },
      fmt::format("update name for agent {}", id), Error());
}

Error Store::UpdateResumeSessionID(const std::string& id, const std::string& sessionID) {
  return write(
      "UPDATE agents SET resume_session_id=? WHERE id=?",
      [&](sqlite3_stmt* st) {
        bindText(st, 1, sessionID);
        bindText(st, 2, id);
      },
      fmt::format("update resume session for agent {}", id), AgentNotFound(AgentNotFoundWording::Plain, id));
}

// Sets the agent's session and gives it to the events stored before any session was known, both or
// neither. Without the second part those events would keep an empty session_id and be removed by
// the next ClearConversationEventsBefore.
Error Store::UpdateResumeSessionIDWithEvents(const std::string& id, const std::string& sessionID) {
  const std::string context = fmt::format("update resume session for agent {}", id);
  std::lock_guard w(writeMu_);
  std::lock_guard lk(connMu_);
  Tx tx(*this);
  if (tx.Began()) return Wrapf(tx.Began(), "{}", context);
  // Both statements take the session first and the agent second, so one lambda binds them. Its
  // Stmt ends with each call, before the commit.
  auto exec = [&](std::string_view sql) -> common::Result<int64_t> {
    auto st = prepare(sql);
    if (!st.ok()) return st.error();
    Stmt use(*st);
    bindText(use.get(), 1, sessionID);
    bindText(use.get(), 2, id);
    if (sqlite3_step(use.get()) != SQLITE_DONE) return lastError();
    return sqlite3_changes64(db_);
  };
  auto agents = exec("UPDATE agents SET resume_session_id=? WHERE id=?");
  if (!agents.ok()) return Wrapf(agents.error(), "{}", context);
  // Returning here rolls the transaction back through Tx, and the events are not touched.
  if (*agents == 0) return AgentNotFound(AgentNotFoundWording::Plain, id);
  // Only events without a session change: of three events with '', 's1' and '', setting 's2'
  // alters the first and third.
  auto events = exec("UPDATE conversation_events SET session_id=? WHERE agent_id=? AND session_id=''");
  if (!events.ok()) return Wrapf(events.error(), "{}", context);
  if (Error e = tx.Commit()) return Wrapf(e, "{}", context);
  return {};
}

Error Store::UpdateAgentPID(const std::string& id, int64_t pid) {
  return write(
      "UPDATE agents SET pid=? WHERE id=?",
      [&](sqlite3_stmt* st) {
        sqlite3_bind_int64(st, 1, pid);
        bindText(st, 2, id);
      },
      fmt::format("update pid for agent {}", id), AgentNotFound(AgentNotFoundWording::Plain, id));
}

Error Store::UpdateAgentProvider(const std::string& id, const std::string& provider) {
  return write(
      "UPDATE agents SET provider=? WHERE id=?",
      [&](sqlite3_stmt* st) {
        bindText(st, 1, provider);
        bindText(st, 2, id);
      },
      "update provider", AgentNotFound(AgentNotFoundWording::Bare));
}

Error Store::UpdateAgentPermissionMode(const std::string& id, const std::string& mode) {
  return write(
      "UPDATE agents SET permission_mode=? WHERE id=?",
      [&](sqlite3_stmt* st) {
        bindText(st, 1, mode);
        bindText(st, 2, id);
      },
      "update permission mode", AgentNotFound(AgentNotFoundWording::Bare));
}

// The trigger removes the agent's transcript mark in the same transaction. Its conversation events
// and numbering stay; ClearConversationEvents removes those.
Error Store::DeleteAgent(const std::string& id) {
  return write(
      "DELETE FROM agents WHERE id=?", [&](sqlite3_stmt* st) { bindText(st, 1, id); },
      fmt::format("delete agent {}", id), AgentNotFound(AgentNotFoundWording::Plain, id));
}

// Events and the reserved number go in one transaction. If only the events went, SeqFloor would
// still return the old reserved number and numbering would not start again.
Error Store::ClearConversationEvents(const std::string& agentID) {
  const std::string context = fmt::format("clear conversation events for agent {}", agentID);
  std::lock_guard w(writeMu_);
  std::lock_guard lk(connMu_);
  Tx tx(*this);
  if (tx.Began()) return Wrapf(tx.Began(), "{}", context);
  // Numbering starts again at 1 with the cleared history, which every client is told of.
  for (std::string_view sql :
       {"DELETE FROM conversation_events WHERE agent_id=?", "DELETE FROM conversation_seq WHERE agent_id=?"}) {
    auto st = prepare(sql);
    if (!st.ok()) return Wrapf(st.error(), "{}", context);
    Stmt use(*st);
    bindText(use.get(), 1, agentID);
    if (sqlite3_step(use.get()) != SQLITE_DONE) return Wrapf(lastError(), "{}", context);
  }
  if (Error e = tx.Commit()) return Wrapf(e, "{}", context);
  return {};
}

// Goes by session and not by time or number: it deletes the agent's events of any session but the
// given one, those with an empty session_id included.
Error Store::ClearConversationEventsBefore(const std::string& agentID, const std::string& sessionID) {
  // With an empty id the condition would match each event that has a session and delete them, so
  // nothing is done.
  if (sessionID.empty()) return {};
  return write(
      "DELETE FROM conversation_events WHERE agent_id=? AND session_id != ?",
      [&](sqlite3_stmt* st) {
        bindText(st, 1, agentID);
        bindText(st, 2, sessionID);
      },
      fmt::format("prune stale conversation events for agent {}", agentID), Error());
}

// Events from many agents arrive at once. The first waiting writer commits everything queued
// in one transaction while the others wait for their own result, so concurrent appends share
// commits instead of queueing for one commit each.
struct Store::PendingEvent {
  // References and not copies: the item lives on its caller's stack, and the caller does not
  // return before done is set.
  const std::string& agentID;
  const std::string& sessionID;
  uint64_t seq;
  std::string dataJSON;
  bool update = false;
  Error err;
  bool done = false;
  std::condition_variable cv;  // woken when done, or when it may take over as leader
};

// Stores one event and returns the outcome of that event alone, though it may be committed with
// others. The thread either waits for a leader or becomes it; queueMu_ guards the queue, leading_
// and the done flags.
Error Store::SaveConversationEventWithSession(const std::string& agentID, const std::string& sessionID, uint64_t seq,
                                              const common::json::Object& data, bool update) {
  if (agentID.empty()) return Errorf("agent id is required");
  // Refused, not clamped: a clamped number would put different events under one key.
  if (seq > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Wrapf(Errorf("seq {} does not fit a database integer", seq), "save conversation event agent={} seq={}",
                 agentID, seq);
  }
  // The JSON is made before any lock is taken, so a large event does not hold up the other
  // writers.
  PendingEvent item{agentID, sessionID, seq,
                    common::json::MarshalObject(data), update};
  std::unique_lock q(queueMu_);
  queue_.push_back(&item);
  while (!item.done) {
    if (leading_) {
      // A wakeup may mean done, a turn to lead, or nothing; the loop tests again each time, so a
      // needless wakeup does no harm.
      item.cv.wait(q);
      continue;
    }
    leading_ = true;
    // The batch is taken from the front and may not hold the leader's own item. With a limit of 3
    // and the own item fourth, the first round commits the three ahead of it, and the loop then
    // goes round again.
    size_t n = std::min(queue_.size(), kMaxCommitBatch);
    std::vector<PendingEvent*> batch(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    // Released during the commit so that new events can queue up; they form the next batch.
    q.unlock();
    commitBatch(batch);
    q.lock();
    // Each waiter reads its result only after seeing `done` under the queue lock; only the
    // writers of this batch and the next in line are woken.
    for (PendingEvent* p : batch) {
      // Done and notified under the queue lock: once it is released, the waiter may return and its
      // item, with the condition variable, is gone.
      p->done = true;
      if (p != &item) p->cv.notify_one();
    }
    leading_ = false;
    // Whoever is first in the queue must learn that nobody leads now, or the events queued during
    // the commit would wait until another one arrived.
    if (!queue_.empty()) queue_.front()->cv.notify_one();
  }
  return item.err;
}

// Stores the rows in one transaction, so one failing row leaves nothing of the batch, and with
// replace the old history stays. With replace and no rows, the agent's events are simply deleted.
// Each row's data pointer must be set, as it is read unchecked.
Error Store::SaveConversationEventsBatch(const std::string& agentID, const std::string& sessionID,
                                        const std::vector<EventRow>& rows, bool replace) {
  if (agentID.empty()) return Errorf("agent id is required");
  // A lambda, so the text is built only when something fails.
  auto context = [&] { return fmt::format("save {} conversation events agent={}", rows.size(), agentID); };
  for (const EventRow& r : rows) {
    if (r.seq > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Wrapf(Errorf("seq {} does not fit a database integer", r.seq), "{}", context());
    }
  }
  // Written before the locks are taken: histories imported side by side are turned into text
  // at once, and only their rows wait for the connection.
  std::vector<std::string> texts;
  texts.reserve(rows.size());
  for (const EventRow& r : rows) texts.push_back(common::json::MarshalObject(*r.data));
  std::lock_guard w(writeMu_);
  std::lock_guard lk(connMu_);
  Tx tx(*this);
  if (tx.Began()) return Wrapf(tx.Began(), "{}", context());
  if (replace) {
    auto st = prepare("DELETE FROM conversation_events WHERE agent_id=?");
    if (!st.ok()) return Wrapf(st.error(), "{}", context());
    Stmt use(*st);
    bindText(use.get(), 1, agentID);
    if (sqlite3_step(use.get()) != SQLITE_DONE) return Wrapf(lastError(), "{}", context());
  }
  // The rows of one transaction are stored at one time.
  const std::string createdAt = common::FormatRFC3339Nano(now(), true);
  for (size_t i = 0; i < rows.size(); ++i) {
    const EventRow& r = rows[i];
    // Borrows agentID and sessionID from the arguments and takes over the prepared text, so each
    // entry of texts is used once.
    PendingEvent item{agentID, sessionID, r.seq, std::move(texts[i]), r.update};
    if (Error e = insertEvent(item, &createdAt)) return Wrapf(e, "{}", context());
  }
  if (Error e = tx.Commit()) return Wrapf(e, "{}", context());
  return {};
}

// Writes one row under locks held by the caller. Within a Tx it becomes part of that transaction;
// without one, SQLite commits it by itself. A plain insert fails when the number is taken, and
// only an item marked update may replace a row.
Error Store::insertEvent(const PendingEvent& item, const std::string* createdAtOrNull) {
  auto st = prepare(item.update ? kUpsertEvent : kInsertEvent);
  if (!st.ok()) return st.error();
  // Declared before the Stmt so that it is destroyed after it: the binding points into this
  // string.
  const std::string createdAt = createdAtOrNull ? *createdAtOrNull : common::FormatRFC3339Nano(now(), true);
  Stmt use(*st);
  bindText(use.get(), 1, item.agentID);
  sqlite3_bind_int64(use.get(), 2, static_cast<int64_t>(item.seq));
  bindText(use.get(), 3, item.dataJSON);
  bindText(use.get(), 4, createdAt);
  bindText(use.get(), 5, item.sessionID);
  if (sqlite3_step(use.get()) != SQLITE_DONE) return lastError();
  return {};
}

// For statements that return no row, such as BEGIN, COMMIT and ROLLBACK; a returned row would
// count as a failure.
Error Store::stepOnce(std::string_view sql) {
  auto st = prepare(sql);
  if (!st.ok()) return st.error();
  Stmt use(*st);
  if (sqlite3_step(use.get()) != SQLITE_DONE) return lastError();
  return {};
}

// Writes a leader's batch and leaves a result in each item. It tries one transaction for the whole
// batch and falls back to single rows when that fails. Of three events whose second has a number
// already stored, the fallback saves the first and third, and only the second gets an error.
void Store::commitBatch(const std::vector<PendingEvent*>& batch) {
  std::lock_guard w(writeMu_);
  std::lock_guard lk(connMu_);
  auto finish = [](PendingEvent* item, const Error& e) {
    item->err = e ? Wrapf(e, "save conversation event agent={} seq={}", item->agentID, item->seq) : Error();
  };
  auto oneByOne = [&] {
    for (PendingEvent* item : batch) finish(item, insertEvent(*item));
  };
  // Checked here as well as in Tx, because the single-row path opens no Tx. A store that no longer
  // writes gives each waiter the same error.
  if (Error e = checkFilesLocked()) {
    for (PendingEvent* item : batch) finish(item, e);
    return;
  }
  // A single insert is a transaction by itself, so BEGIN and COMMIT would only add steps.
  if (batch.size() == 1) {
    oneByOne();
    return;
  }
  bool ok = false;
  {
    // The block matters: Tx must roll back before the single writes start, or they would join the
    // failed transaction and be lost with it.
    Tx tx(*this);
    if (Error e = tx.Began()) {
      for (PendingEvent* item : batch) finish(item, e);
      return;
    }
    // Stops at the first row that fails, and then does not try to commit.
    ok = std::all_of(batch.begin(), batch.end(), [&](PendingEvent* item) { return !insertEvent(*item); }) &&
         !tx.Commit();
  }
  if (ok) {
    for (PendingEvent* item : batch) finish(item, Error());
    return;
  }
  // Nothing of the batch stays; each row is tried alone so that every caller gets the
  // outcome of its own write.
  oneByOne();
}

// The shared reader of event pages. The SQL must select agent_id, seq, data_json and created_at in
// that order, since columns are read by position. The rows are decoded under connMu_; reversing
// them waits until it is released.
Rows<ConversationEventRecord> Store::listEvents(std::string_view sql, const std::function<void(sqlite3_stmt*)>& bind,
                                                std::string_view queryContext, bool reverse, bool keepPartial) {
  Rows<ConversationEventRecord> out;
  {
    std::lock_guard lk(connMu_);
    auto st = prepare(sql);
    if (!st.ok()) {
      out.err = Wrapf(st.error(), "{}", queryContext);
      return out;
    }
    Stmt use(*st);
    bind(use.get());
    for (;;) {
      int rc = sqlite3_step(use.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        out.err = lastError();
        break;
      }
      int64_t seq = sqlite3_column_int64(use.get(), 1);
      // Numbers are unsigned outside the database; a negative one would turn into a huge value, so
      // reading stops with an error.
      if (seq < 0) {
        out.err = Errorf("sql: Scan error on column index 1, name \"seq\": converting {} to uint64: out of range",
                         seq);
        break;
      }
      std::string dataJSON = columnText(use.get(), 2);
      out.rows.push_back(decodeEventJSON(columnText(use.get(), 0), static_cast<uint64_t>(seq), dataJSON,
                                         columnText(use.get(), 3)));
    }
  }
  // Without keepPartial a failed read gives an error and no rows, so a page cut short is not taken
  // for a whole one.
  if (out.err && !keepPartial) out.rows.clear();
  if (reverse) std::reverse(out.rows.begin(), out.rows.end());
  return out;
}

// Returns events above afterSeq in ascending order; 0 starts at the first event numbered 1 or
// more. Rows read before a failure are kept: they follow in order from afterSeq, so a caller can
// go on from the last one.
Rows<ConversationEventRecord> Store::ListConversationEventsSince(const std::string& agentID, uint64_t afterSeq,
                                                                 int limit) {
  if (limit <= 0) limit = kDefaultSinceLimit;
  return listEvents(
      kListSince,
      [&](sqlite3_stmt* st) {
        bindText(st, 1, agentID);
        sqlite3_bind_int64(st, 2, clampSeq(afterSeq));
        sqlite3_bind_int(st, 3, limit);
      },
      "list conversation events", false, true);
}

// With events 1 to 10, beforeSeq 8 and limit 3, the query yields 7, 6, 5 and the caller gets 5, 6,
// 7. A limit below 1 means the default page.
Rows<ConversationEventRecord> Store::ListConversationEventsBefore(const std::string& agentID, uint64_t beforeSeq,
                                                                  int limit) {
  if (limit < 1) limit = kDefaultPageLimit;
  return listEvents(
      kListBefore,
      [&](sqlite3_stmt* st) {
        bindText(st, 1, agentID);
        sqlite3_bind_int64(st, 2, clampSeq(beforeSeq));
        sqlite3_bind_int(st, 3, limit);
      },
      "list conversation events before", true, false);
}

// Latest goes by created_at and not by number, so an event that was updated lately can appear in
// it. The result is oldest first.
Rows<ConversationEventRecord> Store::ListConversationEventsLatest(const std::string& agentID, int limit) {
  if (limit < 1) limit = kDefaultPageLimit;
  return listEvents(
      kListLatest,
      [&](sqlite3_stmt* st) {
        bindText(st, 1, agentID);
        sqlite3_bind_int(st, 2, limit);
      },
      "list latest conversation events", true, false);
}

// Looks at stored rows only and gives 0 when there are none. SeqFloor also counts reserved numbers
// and is the one to start numbering from.
Result<uint64_t> Store::LastConversationSeq(const std::string& agentID) {
  std::lock_guard lk(connMu_);
  auto st = prepare("SELECT COALESCE(MAX(seq), 0) FROM conversation_events WHERE agent_id=?");
  if (!st.ok()) return Wrapf(st.error(), "last conversation seq");
  Stmt use(*st);
  bindText(use.get(), 1, agentID);
  if (sqlite3_step(use.get()) != SQLITE_ROW) return Wrapf(lastError(), "last conversation seq");
  int64_t v = sqlite3_column_int64(use.get(), 0);
  return v < 0 ? uint64_t{0} : static_cast<uint64_t>(v);
}

// Keeps one mark for an agent, replacing the earlier one.
Error Store::SaveTranscriptMark(const std::string& agentID, const TranscriptMarkRecord& m) {
  return write(
      "INSERT INTO transcript_marks (agent_id, path, dev, ino, offset, events, tail) VALUES (?,?,?,?,?,?,?) "
      "ON CONFLICT (agent_id) DO UPDATE SET path=excluded.path, dev=excluded.dev, ino=excluded.ino, "
      "offset=excluded.offset, events=excluded.events, tail=excluded.tail",
      [&](sqlite3_stmt* st) {
        bindText(st, 1, agentID);
        bindText(st, 2, m.Path);
        // Device and inode are plain bit patterns: a value past the signed range is stored as
        // negative and the cast in TranscriptMark restores it. Offset and events are clamped
        // instead, because a negative one is read back as damage.
        sqlite3_bind_int64(st, 3, static_cast<int64_t>(m.Dev));
        sqlite3_bind_int64(st, 4, static_cast<int64_t>(m.Ino));
        sqlite3_bind_int64(st, 5, clampSeq(m.Offset));
        sqlite3_bind_int64(st, 6, clampSeq(m.Events));
        sqlite3_bind_blob(st, 7, m.Tail.data(), static_cast<int>(m.Tail.size()), SQLITE_STATIC);
      },
      fmt::format("save transcript mark of agent {}", agentID), Error());
}

Result<std::optional<TranscriptMarkRecord>> Store::TranscriptMark(const std::string& agentID) {
  std::lock_guard lk(connMu_);
  auto st = prepare("SELECT path, dev, ino, offset, events, tail FROM transcript_marks WHERE agent_id=?");
  if (!st.ok()) return Wrapf(st.error(), "transcript mark of agent {}", agentID);
  Stmt use(*st);
  bindText(use.get(), 1, agentID);
  const int rc = sqlite3_step(use.get());
  // No mark is an ordinary answer, an empty optional without an error.
  if (rc == SQLITE_DONE) return std::optional<TranscriptMarkRecord>();
  if (rc != SQLITE_ROW) return Wrapf(lastError(), "transcript mark of agent {}", agentID);
  TranscriptMarkRecord m;
  m.Path = columnText(use.get(), 0);
  m.Dev = static_cast<uint64_t>(sqlite3_column_int64(use.get(), 1));
  m.Ino = static_cast<uint64_t>(sqlite3_column_int64(use.get(), 2));
  const int64_t offset = sqlite3_column_int64(use.get(), 3), events = sqlite3_column_int64(use.get(), 4);
  // A damaged row is no mark: the transcript is read whole.
  if (offset < 0 || events < 0) return std::optional<TranscriptMarkRecord>();
  m.Offset = static_cast<uint64_t>(offset);
  m.Events = static_cast<uint64_t>(events);
  const auto* tail = static_cast<const char*>(sqlite3_column_blob(use.get(), 5));
  // SQLite returns a null pointer for a blob of zero length, so Tail simply stays empty then.
  if (tail != nullptr) m.Tail.assign(tail, static_cast<size_t>(sqlite3_column_bytes(use.get(), 5)));
  return std::optional<TranscriptMarkRecord>(std::move(m));
}

// The notice is called from within a file check, with writeMu_ and connMu_ held and perhaps on the
// watching thread. It must not call back into the store.
void Store::SetFileNotice(std::function<void(const std::string&)> f) {
  std::lock_guard lk(connMu_);
  onFileNotice_ = std::move(f);
}

namespace {

bool statID(const std::string& path, dev_t& dev, ino_t& ino) {
  struct stat st {};
  // Follows a symbolic link, so the file behind it is what gets compared. On failure errno is left
  // as stat set it, and checkFilesLocked reads it.
  if (::stat(path.c_str(), &st) != 0) return false;
  dev = st.st_dev;
  ino = st.st_ino;
  return true;
}

// "/a/b.db" gives "/a", "/b.db" gives "/", and a bare "b.db" gives the current folder.
std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Copies the whole database of `src` into a new file at `dest`.
Error copyDatabase(sqlite3* src, const std::string& dest) {
  createPrivate(dest);
  sqlite3* dst = nullptr;
  if (sqlite3_open_v2(dest.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    Error e = describeFileError(dst, SQLITE_CANTOPEN, dest);
    sqlite3_close(dst);
    return e;
  }
  sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
  if (b != nullptr) {
    // -1 copies all pages in a single step. An error of the step is left on dst by the finish
    // call, which is why dst is asked afterwards.
    sqlite3_backup_step(b, -1);
    sqlite3_backup_finish(b);
  }
  Error e;
  if (sqlite3_errcode(dst) != SQLITE_OK) e = describeFileError(dst, SQLITE_ERROR, dest);
  sqlite3_close(dst);
  // A half-written copy is removed, so that nobody takes it for a database.
  if (e) ::unlink(dest.c_str());
  return e;
}

}  // namespace

void Store::rememberFiles() {
  auto id = [](const std::string& p) {
    fileID f;
    // An all-default fileID stands for a file that is not there or could not be looked at.
    if (!statID(p, f.dev, f.ino)) return fileID{};
    return f;
  };
  dbID_ = id(path_);
  walID_ = id(path_ + "-wal");
  shmID_ = id(path_ + "-shm");
}

// Makes sure the path still names the file this connection has open. The same file or an unclear
// answer lets the write go on, a missing one is made again, and another file in its place ends
// writing. Called under both locks and outside a transaction, as it may replace db_.
Error Store::checkFilesLocked() {
  // Once set this is never cleared, so each later write fails with the same explanation.
  if (detached_) return detached_;
  if (dbID_ == fileID{}) return {};
  const auto t = std::chrono::steady_clock::now();
  // At most one stat per interval however many writes come; with an interval of zero each call
  // looks. A write shortly after the file vanished can therefore still go to the old one, whose
  // contents a remake copies.
  if (lastFileCheck_ != std::chrono::steady_clock::time_point{} && t - lastFileCheck_ < opts_.fileCheckInterval) {
    return {};
  }
  lastFileCheck_ = t;
  fileID now;
  if (statID(path_, now.dev, now.ino)) {
    if (now == dbID_) {
      // The log may not have existed when the files were first remembered, so its identity is
      // picked up at a later check.
      if (walID_ == fileID{}) rememberFiles();
      return {};
    }
    return setAsideLocked();
  }
  // Only a path that is certainly gone counts as removed. Other failures, such as a denied
  // permission, prove nothing and must not start a remake.
  if (errno != ENOENT && errno != ENOTDIR) return {};
  return remakeLocked();
}

// Repeats the file check on a timer, so a removal is noticed even when nothing is being written.
void Store::watchFiles(std::stop_token st) {
  common::SetThreadName("store-files");
  std::unique_lock l(filesMu_);
  for (;;) {
    // The condition is constantly false, so the wait ends only by its timeout or by a stop
    // request. filesMu_ serves this wait alone.
    filesCv_.wait_for(l, st, opts_.fileCheckInterval, [] { return false; });
    if (st.stop_requested()) return;
    l.unlock();
    {
      std::lock_guard w(writeMu_);
      std::lock_guard lk(connMu_);
      // Once writing has stopped for good there is nothing left to watch.
      if (db_ == nullptr || detached_) return;
      (void)checkFilesLocked();
    }
    l.lock();
  }
}

// Closes both connections and leaves the files beside the path in place. Joining the checkpoint
// thread with the locks held works because its loop takes only ckptMu_.
void Store::dropConnectionLocked() {
  stopCheckpointer();
  if (db_ == nullptr) return;
  sqlite3_wal_hook(db_, nullptr, nullptr);
  for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
  stmts_.clear();
  // The last close would otherwise remove the log by its name, and that name may by now belong to
  // another file.
  int persist = 1;
  sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  sqlite3_close(db_);
  db_ = nullptr;
}

Error Store::openConnectionLocked() {
  sqlite3* db = nullptr;
  // Without the CREATE flag: the file must be there already, and a path that vanished again gives
  // an error, not an empty database.
  if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    Error e = describeFileError(db, SQLITE_CANTOPEN, path_);
    sqlite3_close(db);
    return e;
  }
  sqlite3_busy_timeout(db, static_cast<int>(opts_.busyTimeout.count()));
  db_ = db;
  // Sync mode and checkpoint threshold belong to a connection and not to the file, so a new one
  // needs them again, the same as in Open.
  for (std::string_view pragma :
       {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA wal_autocheckpoint=4000"}) {
    if (sqlite3_exec(db_, std::string(pragma).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return fileError();
  }
  startCheckpointer(true);
  return {};
}

// Puts a removed database back. The open connection can still read the unlinked file, so its
// contents are copied to the path, and only then is the connection swapped for one on the new
// file. A failure on the way ends writing for good through stopWriting.
Error Store::remakeLocked() {
  const std::string folder = folderOf(path_);
  auto stopWriting = [&](const Error& why) {
    detached_ = Errorf("store: {} was removed while korvid used it and cannot be made again ({}); korvid no "
                       "longer saves anything",
                       path_, why);
    common::Logf("[Store] {}", detached_);
    if (onFileNotice_) onFileNotice_(detached_.Message());
    return detached_;
  };
  // A folder made again in place of ours is locked before anything is written into it: a
  // daemon started on it since may hold it.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    // mkdir makes one level only: when the parent folder is gone too, this stops the writing.
    return stopWriting(common::fs::PathError("mkdir", folder, errno));
  }
  if (opts_.folderLockFD >= 0) {
    struct stat locked {}, current {};
    // The same device and inode mean only the file was removed and the lock held still covers the
    // folder. Otherwise the lock is on a folder that no longer has this name, and the new one must
    // be locked.
    if (::fstat(opts_.folderLockFD, &locked) != 0 || ::stat(folder.c_str(), &current) != 0 ||
        locked.st_dev != current.st_dev || locked.st_ino != current.st_ino) {
      int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return stopWriting(common::fs::PathError("open", folder, errno));
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved at once, since the close below may change errno.
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return stopWriting(Errorf("another korvid is running on data dir {}", folder));
        return stopWriting(common::fs::PathError("flock", folder, err));
      }
      ::close(opts_.folderLockFD);
      // From here on the lock is held through the new descriptor; the one passed in Options has
      // been closed.
      opts_.folderLockFD = fd;
    }
  }
  // Must come before the connection is dropped, as that may be the last hold on the data. If the
  // copy fails, db_ stays open and reads still work while writes are refused.
  if (Error e = copyDatabase(db_, path_)) return stopWriting(e);
  dropConnectionLocked();
  if (Error e = openConnectionLocked()) return stopWriting(e);
  // Without the new identities the next check would take the remade file for a stranger's and call
  // setAsideLocked.
  rememberFiles();
  const std::string line = fmt::format(
      "korvid's database {} was removed while in use; it was made again from what korvid holds, and saving goes on",
      path_);
  common::Logf("[Store] {}", line);
  if (onFileNotice_) onFileNotice_(line);
  return {};
}

// Handles another file under the path: saves this connection's data to a copy beside it and stops
// writing. The connection stays open, so reads go on from the old data.
Error Store::setAsideLocked() {
  // Named by the time in whole seconds: 1700000000123 ms gives the suffix 1700000000.
  const std::string aside = fmt::format("{}.saved-{}", path_, common::UnixMilli(now()) / 1000);
  Error copied = copyDatabase(db_, aside);
  // The log beside the path is this connection's: replayed onto the file now there, it would
  // corrupt it. Nothing of this connection touches the paths again.
  for (auto [suffix, id] : {std::pair{"-wal", walID_}, std::pair{"-shm", shmID_}}) {
    fileID now;
    std::string p = path_ + suffix;
    // Removed only while it is still the very file remembered; a log that the new database has
    // made for itself is left alone.
    if (id != fileID{} && statID(p, now.dev, now.ino) && now == id) ::unlink(p.c_str());
  }
  // Close must not remove a log by name later, when it could be that of the new file.
  int persist = 1;
  sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  if (copied) {
    detached_ = Errorf("store: {} was replaced by another file while korvid used it; korvid stops writing into "
                       "either, and could not copy its own data beside it ({})",
                       path_, copied);
  } else {
    detached_ = Errorf("store: {} was replaced by another file while korvid used it; korvid stops writing into "
                       "either, and its own data is in {}",
                       path_, aside);
  }
  common::Logf("[Store] {}", detached_);
  if (onFileNotice_) onFileNotice_(detached_.Message());
  return detached_;
}

// Never lowers the mark: with 200 reserved, asking for 150 leaves 200. It is meant to run before
// numbers up to upTo are given out, for only then does a restart start above them.
Error Store::ReserveSeq(const std::string& agentID, uint64_t upTo) {
  return write(
      "INSERT INTO conversation_seq (agent_id, reserved) VALUES (?,?) "
      "ON CONFLICT (agent_id) DO UPDATE SET reserved=max(reserved, excluded.reserved)",
      [&](sqlite3_stmt* st) {
        bindText(st, 1, agentID);
        sqlite3_bind_int64(st, 2, clampSeq(upTo));
      },
      fmt::format("reserve event numbers for agent {}", agentID), Error());
}

// The highest number that may have been used: with 7 stored and 100 reserved it gives 100, and the
// next event gets 101. An agent with neither gives 0.
Result<uint64_t> Store::SeqFloor(const std::string& agentID) {
  std::lock_guard lk(connMu_);
  // With two arguments max is a plain function that returns NULL if either is NULL, hence a
  // COALESCE on both sides.
  auto st = prepare(fmt::format("SELECT max({}, COALESCE((SELECT reserved FROM conversation_seq WHERE agent_id=?1), 0))",
                                kStoredMaxSeq));
  if (!st.ok()) return Wrapf(st.error(), "last event number");
  Stmt use(*st);
  bindText(use.get(), 1, agentID);
  if (sqlite3_step(use.get()) != SQLITE_ROW) return Wrapf(lastError(), "last event number");
  int64_t v = sqlite3_column_int64(use.get(), 0);
  return v < 0 ? uint64_t{0} : static_cast<uint64_t>(v);
}

// Records an orderly stop. Unlike ReserveSeq it can lower the reserved number: with 200 reserved,
// 130 given out and 128 stored it writes 130, so numbering goes on at 131. The lost range goes
// into the same transaction, so neither is kept without the other.
Error Store::RecordStop(const std::string& agentID, uint64_t lastSeq, const LostEvents& lost) {
  const std::string context = fmt::format("record the stop of agent {}", agentID);
  std::lock_guard w(writeMu_);
  std::lock_guard lk(connMu_);
  Tx tx(*this);
  if (tx.Began()) return Wrapf(tx.Began(), "{}", context);
  auto st = prepare(fmt::format("INSERT INTO conversation_seq (agent_id, reserved) VALUES (?1, max(?2, {})) "
                                "ON CONFLICT (agent_id) DO UPDATE SET reserved=excluded.reserved",
                                kStoredMaxSeq));
  if (!st.ok()) return Wrapf(st.error(), "{}", context);
  {
    Stmt use(*st);
    bindText(use.get(), 1, agentID);
    sqlite3_bind_int64(use.get(), 2, clampSeq(lastSeq));
    if (sqlite3_step(use.get()) != SQLITE_DONE) return Wrapf(lastError(), "{}", context);
  }
  // A stop that lost nothing leaves no row, so TakeLostEvents has nothing to tell.
  if (lost.count > 0) {
    auto ins = prepare("INSERT INTO lost_events (agent_id, first_seq, last_seq, count) VALUES (?,?,?,?)");
    if (!ins.ok()) return Wrapf(ins.error(), "{}", context);
    Stmt use(*ins);
    bindText(use.get(), 1, agentID);
    sqlite3_bind_int64(use.get(), 2, clampSeq(lost.firstSeq));
    sqlite3_bind_int64(use.get(), 3, clampSeq(lost.lastSeq));
    sqlite3_bind_int64(use.get(), 4, clampSeq(lost.count));
    if (sqlite3_step(use.get()) != SQLITE_DONE) return Wrapf(lastError(), "{}", context);
  }
  if (Error e = tx.Commit()) return Wrapf(e, "{}", context);
  return {};
}

// Reads and deletes the agent's lost ranges in one transaction, so a loss is handed out once. If
// the delete or the commit fails, the caller gets an error and the rows stay for the next try.
Result<std::vector<LostEvents>> Store::TakeLostEvents(const std::string& agentID) {
  const std::string context = fmt::format("lost events of agent {}", agentID);
  std::lock_guard w(writeMu_);
  std::lock_guard lk(connMu_);
  Tx tx(*this);
  if (tx.Began()) return Wrapf(tx.Began(), "{}", context);
  std::vector<LostEvents> out;
  {
    auto st = prepare("SELECT first_seq, last_seq, count FROM lost_events WHERE agent_id=? ORDER BY first_seq");
    if (!st.ok()) return Wrapf(st.error(), "{}", context);
    Stmt use(*st);
    bindText(use.get(), 1, agentID);
    int rc;
    while ((rc = sqlite3_step(use.get())) == SQLITE_ROW) {
      // A negative value in the file is read as 0, as a cast would make it a huge count.
      auto num = [&](int i) { return static_cast<uint64_t>(std::max<int64_t>(0, sqlite3_column_int64(use.get(), i))); };
      out.push_back(LostEvents{num(0), num(1), num(2)});
    }
    if (rc != SQLITE_DONE) return Wrapf(lastError(), "{}", context);
  }
  // Nothing to delete: Tx rolls back the empty transaction, which saves a commit.
  if (out.empty()) return out;
  auto del = prepare("DELETE FROM lost_events WHERE agent_id=?");
  if (!del.ok()) return Wrapf(del.error(), "{}", context);
  {
    Stmt use(*del);
    bindText(use.get(), 1, agentID);
    if (sqlite3_step(use.get()) != SQLITE_DONE) return Wrapf(lastError(), "{}", context);
  }
  if (Error e = tx.Commit()) return Wrapf(e, "{}", context);
  return out;
}

// An agent without events gives a default SysTime and no error, so the caller has to test for that
// value. A stored time that does not parse is an error.
Result<common::SysTime> Store::LastConversationEventTime(const std::string& agentID) {
  std::string text;
  {
    std::lock_guard lk(connMu_);
    auto st = prepare(kLastTime);
    if (!st.ok()) return Wrapf(st.error(), "last conversation event time");
    Stmt use(*st);
    bindText(use.get(), 1, agentID);
    int rc = sqlite3_step(use.get());
    if (rc == SQLITE_DONE) return common::SysTime{};
    if (rc != SQLITE_ROW) return Wrapf(lastError(), "last conversation event time");
    text = columnText(use.get(), 0);
  }
  // Parsed after the lock is released, as text is a copy of its own by now.
  auto t = common::ParseRFC3339(text);
  if (!t.ok()) return Wrapf(t.error(), "parse created_at");
  return *t;
}

}  // namespace korvid::store
