#pragma once
// What the OpenCode and Hermes database watchers share: read-only connections to another
// tool's SQLite database, statements with bound parameters, column values kept with their own
// storage class, the gate through which callbacks run, and the detached polling task.
#include <sqlite3.h>

#include <atomic>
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

#include "common/error.h"
#include "korvid/internal/watcher/callback_gate.h"
#include "korvid/internal/watcher/poll_scheduler.h"

namespace korvid::watcher {

// Another tool's database may be mid-write; wait this long for its locks.
constexpr int kForeignDBBusyTimeoutMs = 3000;

// One value as SQLite stores it; compared by SQLite's own ordering, never as printed text.
struct SQLValue {
  enum class Type { Null, Integer, Real, Text, Blob };
  Type type = Type::Null;
  int64_t i = 0;
  double r = 0;
  std::string s;  // Text and Blob

  static SQLValue Null() { return {}; }
  static SQLValue Integer(int64_t v);
  static SQLValue Real(double v);
  static SQLValue Text(std::string v);
  bool IsNull() const { return type == Type::Null; }
  // SQLite's order: NULL < numbers (integers and reals by value) < text (bytes) < blobs (bytes).
  int CompareTo(const SQLValue& o) const;
};

// The first existing file among <homesRoot>/<name>/<relPath> for each folder <name> of
// homesRoot in byte order; empty when none (or homesRoot cannot be listed). Only a status
// query of each path is made.
std::string firstUnderHomes(const std::string& homesRoot, std::string_view relPath);
bool fileExists(const std::string& path);

// A read-only connection to a database some other program owns. It never creates the file,
// never writes and never changes the journal mode.
class ReadOnlyDB {
 public:
  // cacheKiB > 0 sizes the connection's page cache; a connection kept between polls then reads
  // an unchanged database from memory.
  static common::Result<std::shared_ptr<ReadOnlyDB>> Open(const std::string& path, int cacheKiB = 0);
  ~ReadOnlyDB();
  ReadOnlyDB(const ReadOnlyDB&) = delete;
  ReadOnlyDB& operator=(const ReadOnlyDB&) = delete;
  sqlite3* raw() const { return db_; }
  const std::string& path() const { return path_; }

 private:
  ReadOnlyDB(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  sqlite3* db_;
  std::string path_;
};

// A prepared statement; parameters are always bound, never spliced into the text.
class Statement {
 public:
  static common::Result<Statement> Prepare(const ReadOnlyDB& db, std::string_view sql);
  Statement(Statement&& o) noexcept : st_(o.st_), db_(o.db_) { o.st_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  common::Error BindText(int index, std::string_view text);
  common::Error BindValue(int index, const SQLValue& v);
  // true: a row is ready; false: no more rows.
  common::Result<bool> Next();

  bool IsNull(int col) const;
  // NULL gives nothing; any other storage class gives the text SQLite makes of it.
  std::optional<std::string> Text(int col) const;
  SQLValue Value(int col) const;

 private:
  Statement(sqlite3_stmt* st, sqlite3* db) : st_(st), db_(db) {}
  common::Error lastError(std::string_view what) const;
  sqlite3_stmt* st_;
  sqlite3* db_;
};

}  // namespace korvid::watcher
