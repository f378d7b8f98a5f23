#pragma once
// Test helpers for the database watchers: a temporary home, a writer connection that plays the
// other tool, and checks that the reader left the database file as it was.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "common/fsutil.h"
#include "common/log.h"
#include "common/log_capture.h"
#include "korvid/internal/watcher/opencode_shared.h"
#include "korvid/internal/watcher/watcher.h"

namespace korvid::watcher::testdb {

// A temporary folder, also made HOME while it lives.
class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/korv-dbw-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    const char* old = std::getenv("HOME");
    if (old) oldHome_ = old;
    ::setenv("HOME", path_.c_str(), 1);
  }
  ~TempHome() {
    ::setenv("HOME", oldHome_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string sub(const std::string& rel) const {
    std::string p = path_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    return p;
  }

 private:
  std::string path_;
  std::string oldHome_;
};

// The other tool's own connection: it creates and writes the database.
class Writer {
 public:
  explicit Writer(const std::string& path, bool wal = true) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
    if (wal) Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=OFF");  // tests need no durability
  }
  ~Writer() { sqlite3_close_v2(db_); }
  Writer(const Writer&) = delete;

  void Exec(const std::string& sql, std::initializer_list<SQLValue> params = {}) {
    std::lock_guard lock(mu_);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_) << ": " << sql;
    int i = 1;
    for (const auto& v : params) {
      switch (v.type) {
        case SQLValue::Type::Null: sqlite3_bind_null(st, i); break;
        case SQLValue::Type::Integer: sqlite3_bind_int64(st, i, v.i); break;
        case SQLValue::Type::Real: sqlite3_bind_double(st, i, v.r); break;
        case SQLValue::Type::Text: sqlite3_bind_text(st, i, v.s.data(), (int)v.s.size(), SQLITE_TRANSIENT); break;
        case SQLValue::Type::Blob: sqlite3_bind_blob(st, i, v.s.data(), (int)v.s.size(), SQLITE_TRANSIENT); break;
      }
      ++i;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db_) << ": " << sql;
    sqlite3_finalize(st);
  }
  sqlite3* raw() { return db_; }

 private:
  std::mutex mu_;
  sqlite3* db_ = nullptr;
};

inline SQLValue T(std::string s) { return SQLValue::Text(std::move(s)); }
inline SQLValue I(int64_t v) { return SQLValue::Integer(v); }
inline SQLValue R(double v) { return SQLValue::Real(v); }

// Contents and modification time of the database file, and the names beside it.
struct FileState {
  std::string bytes;
  struct timespec mtime {};
  bool operator==(const FileState& o) const {
    return bytes == o.bytes && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

inline FileState Snapshot(const std::string& path) {
  FileState s;
  s.bytes = common::fs::ReadFile(path).value_or("");
  struct stat st {};
  ::stat(path.c_str(), &st);
  s.mtime = st.st_mtim;
  return s;
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Descriptors of this process that point at `path` or its -wal/-shm/-journal files.
inline int OpenDescriptorsOf(const std::string& path) {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    char buf[4096];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t len = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (len <= 0) continue;
    std::string target(buf, static_cast<size_t>(len));
    if (target.rfind(path, 0) == 0) ++n;
  }
  ::closedir(d);
  return n;
}

// Events collected from a watcher's callback, safe to read from the test's thread.
class Collector {
 public:
  EventCallback Callback() {
    return [this](ConversationEvent ev) {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(ev));
    };
  }
  std::vector<ConversationEvent> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return events_.size();
  }

 private:
  std::mutex mu_;
  std::vector<ConversationEvent> events_;
};

using LogCapture = common::LogCapture;

inline std::string StatusText(const ConversationEvent& ev) {
  return ev.StatusChange ? std::string(AgentStatusText(*ev.StatusChange)) : std::string("-");
}

}  // namespace korvid::watcher::testdb
