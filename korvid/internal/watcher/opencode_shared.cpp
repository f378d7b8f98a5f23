/*
 * Reads SQLite databases that another program owns, and holds the value and path helpers for that.
 * A caller opens a connection, prepares a statement on it, binds parameters counted from 1, then
 * alternates Next with column reads, counted from 0, until Next gives false. SQLValue carries a
 * column's value with its storage class, so it can be compared in SQLite's order or bound again
 * without passing through text. Failures come back as error values with SQLite's message.
 */
#include "korvid/internal/watcher/opencode_shared.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/fsutil.h"
#include "common/thread.h"
#include "korvid/internal/scanner/fileutil.h"

namespace korvid::watcher {

using common::Error;
using common::Errorf;
using common::Result;

SQLValue SQLValue::Integer(int64_t v) {
  SQLValue x;
  x.type = Type::Integer;
  x.i = v;
  return x;
}

SQLValue SQLValue::Real(double v) {
  SQLValue x;
  x.type = Type::Real;
  x.r = v;
  return x;
}

SQLValue SQLValue::Text(std::string v) {
  SQLValue x;
  x.type = Type::Text;
  x.s = std::move(v);
  return x;
}

namespace {

// Integer and Real share a rank, so that CompareTo goes on to compare them by value and not by
// type.
int classRank(SQLValue::Type t) {
  switch (t) {
    case SQLValue::Type::Null: return 0;
    case SQLValue::Type::Integer:
    case SQLValue::Type::Real: return 1;
    case SQLValue::Type::Text: return 2;
    case SQLValue::Type::Blob: return 3;
  }
  return 0;
}

// An integer against a real without losing precision either way, as SQLite does it.
int compareIntReal(int64_t i, double r) {
  if (std::isnan(r)) return 1;  // SQLite stores NaN as NULL; sort it lowest among numbers
  // The bounds are -2^63 and 2^63, both exact as doubles. They must be checked before the cast
  // below, because converting a real outside int64_t's range is undefined. 2^63 itself is already
  // out, one above the largest int64_t.
  if (r < -9223372036854775808.0) return 1;
  if (r >= 9223372036854775808.0) return -1;
  // Comparing as integers first keeps large values apart: 9007199254740993 as a double would round
  // to 9007199254740992 and seem equal to it. The cast drops the fraction, so a tie needs the
  // second comparison: for 2 and 2.5, y is 2, then 2.0 < 2.5 gives -1.
  auto y = static_cast<int64_t>(r);
  if (i < y) return -1;
  if (i > y) return 1;
  double s = static_cast<double>(i);
  if (s < r) return -1;
  if (s > r) return 1;
  return 0;
}

int compareBytes(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  // Bytes compare as unsigned values. When one string is the start of the other, the shorter sorts
  // first: "ab" before "abc".
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c < 0 ? -1 : 1;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

int SQLValue::CompareTo(const SQLValue& o) const {
  int ra = classRank(type), rb = classRank(o.type);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (type) {
    case Type::Null: return 0;
    case Type::Integer:
      if (o.type == Type::Integer) return i < o.i ? -1 : (i > o.i ? 1 : 0);
      return compareIntReal(i, o.r);
    case Type::Real:
      // The helper takes the integer first, so the operands are swapped and the sign is turned
      // back.
      if (o.type == Type::Integer) return -compareIntReal(o.i, r);
      return r < o.r ? -1 : (r > o.r ? 1 : 0);
    case Type::Text:
    case Type::Blob: return compareBytes(s, o.s);
  }
  return 0;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::string firstUnderHomes(const std::string& homesRoot, std::string_view relPath) {
  DIR* d = ::opendir(homesRoot.c_str());
  if (d == nullptr) return {};
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char t = e->d_type;
    // Some file systems do not fill in d_type, so the entry itself is asked. lstat does not follow
    // links, just as d_type does not, so a linked folder is left out either way.
    if (t == DT_UNKNOWN) {
      struct stat st {};
      std::string full = homesRoot + "/" + name;
      if (::lstat(full.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) t = DT_DIR;
    }
    if (t == DT_DIR) names.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the choice repeatable when several homes hold the
  // file.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string p = homesRoot + "/" + name + "/" + std::string(relPath);
    if (fileExists(p)) return p;
  }
  return {};
}

Result<std::shared_ptr<ReadOnlyDB>> ReadOnlyDB::Open(const std::string& path, int cacheKiB) {
  // SQLite's own opens block: a FIFO in the place of the database or of a file beside it would
  // hold the poll for ever.
  if (Error e = scanner::checkSessionFile(path)) return e;
  // A companion file may be absent, but another failure stops the open. For the database file
  // itself, absence is an error too.
  for (const char* companion : {"-wal", "-shm", "-journal"}) {
    Error e = scanner::checkSessionFile(path + companion);
    if (e && !e.Is(common::fs::ErrNotExist)) return e;
  }
  sqlite3* db = nullptr;
  // A plain file name (no URI parsing): a '?' in a path stays part of the path.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still gives a handle, which holds the message; it is null when memory
    // ran out. The text is copied before the close, which is needed on failure as well.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Errorf("open {}: {}", path, msg);
  }
  sqlite3_busy_timeout(db, kForeignDBBusyTimeoutMs);
  sqlite3_extended_result_codes(db, 1);
  if (cacheKiB > 0) {
    std::string pragma = "PRAGMA cache_size=-" + std::to_string(cacheKiB);
    sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr);  // a connection setting, nothing is written
  }
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<ReadOnlyDB>(new ReadOnlyDB(db, path));
}

// sqlite3_close_v2 puts off the release until the last statement is finalized, so a Statement may
// be destroyed after its connection.
ReadOnlyDB::~ReadOnlyDB() { sqlite3_close_v2(db_); }

Result<Statement> Statement::Prepare(const ReadOnlyDB& db, std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  // The length is passed along, so sql need not end in a zero byte. SQLite compiles the first
  // statement in the text and ignores the rest.
  int rc = sqlite3_prepare_v2(db.raw(), sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return Errorf("prepare: {}", sqlite3_errmsg(db.raw()));
  }
  return Statement(st, db.raw());
}

Statement::~Statement() {
  // st_ is null after a move, which leaves the finalizing to the new owner.
  if (st_) sqlite3_finalize(st_);
}

Error Statement::lastError(std::string_view what) const { return Errorf("{}: {}", what, sqlite3_errmsg(db_)); }

Error Statement::BindText(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so text need not live until the query runs.
  if (sqlite3_bind_text(st_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    return lastError("bind");
  return {};
}

Error Statement::BindValue(int index, const SQLValue& v) {
  int rc = SQLITE_OK;
  switch (v.type) {
    case SQLValue::Type::Null: rc = sqlite3_bind_null(st_, index); break;
    case SQLValue::Type::Integer: rc = sqlite3_bind_int64(st_, index, v.i); break;
    case SQLValue::Type::Real: rc = sqlite3_bind_double(st_, index, v.r); break;
    case SQLValue::Type::Text:
      // The data pointer of a std::string is not null even when it is empty, so empty text or an
      // empty blob is bound as such and not as NULL.
      rc = sqlite3_bind_text(st_, index, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT);
      break;
    case SQLValue::Type::Blob:
      rc = sqlite3_bind_blob(st_, index, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT);
      break;
  }
  if (rc != SQLITE_OK) return lastError("bind");
  return {};
}

Result<bool> Statement::Next() {
  // The first step starts the query, so a lock that outlasts the busy timeout can show up here.
  // Each step makes the former row's column pointers invalid, which is why Text and Value return
  // copies.
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return lastError("query");
}

bool Statement::IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

std::optional<std::string> Statement::Text(int col) const {
  if (IsNull(col)) return std::nullopt;
  // This call must come before sqlite3_column_bytes: it may convert the value, and the size is
  // then that of the converted text. Using the size keeps zero bytes inside the text.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  int n = sqlite3_column_bytes(st_, col);
  if (p == nullptr) return std::string();
  return std::string(p, static_cast<size_t>(n));
}

SQLValue Statement::Value(int col) const {
  // The storage class is asked before the value is read, because reading may convert it.
  switch (sqlite3_column_type(st_, col)) {
    case SQLITE_INTEGER: return SQLValue::Integer(sqlite3_column_int64(st_, col));
    case SQLITE_FLOAT: return SQLValue::Real(sqlite3_column_double(st_, col));
    case SQLITE_TEXT: return SQLValue::Text(Text(col).value_or(""));
    case SQLITE_BLOB: {
      SQLValue v;
      v.type = SQLValue::Type::Blob;
      const auto* p = static_cast<const char*>(sqlite3_column_blob(st_, col));
      int n = sqlite3_column_bytes(st_, col);
      // SQLite gives a null pointer for an empty blob; s then stays empty and the type is still
      // Blob.
      if (p) v.s.assign(p, static_cast<size_t>(n));
      return v;
    }
    default: return SQLValue::Null();
  }
}

}  // namespace korvid::watcher
