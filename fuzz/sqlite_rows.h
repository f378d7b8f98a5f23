#pragma once
// Crafted rows for targets that read another tool's SQLite database: a writable connection of
// the target's own, statements with bound values, and values whose storage class the input
// chooses (another tool may store anything in any column).
#include <sqlite3.h>

#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/temp_dir.h"

namespace korv::fuzz {

struct SqlArg {
  enum Kind { Text, Blob, Integer, Real, Null } kind = Text;
  std::string bytes;
  long long i = 0;
  double r = 0;
};

// The storage class picked by a selector byte, holding `bytes` (or a number made of them).
inline SqlArg PickArg(uint8_t selector, std::string_view bytes) {
  SqlArg a;
  a.bytes = std::string(bytes);
  switch (selector % 8) {
    case 5: a.kind = SqlArg::Blob; break;
    case 6: a.kind = SqlArg::Integer; a.i = static_cast<long long>(std::strtoll(a.bytes.c_str(), nullptr, 10)); break;
    case 7: a.kind = SqlArg::Null; break;
    default: a.kind = SqlArg::Text; break;  // mostly text, as the tools write it
  }
  return a;
}

inline SqlArg TextArg(std::string_view s) { return SqlArg{SqlArg::Text, std::string(s)}; }
inline SqlArg IntArg(long long i) { return SqlArg{SqlArg::Integer, {}, i}; }
inline SqlArg RealArg(double r) { return SqlArg{SqlArg::Real, {}, 0, r}; }
inline SqlArg NullArg() { return SqlArg{SqlArg::Null, {}, 0, 0}; }

class SqlWriter {
 public:
  explicit SqlWriter(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) std::abort();
    Exec("PRAGMA synchronous=OFF");
  }
  ~SqlWriter() { sqlite3_close_v2(db_); }
  SqlWriter(const SqlWriter&) = delete;
  SqlWriter& operator=(const SqlWriter&) = delete;

  void Exec(std::string_view sql, const std::vector<SqlArg>& args = {}) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK)
      Fail("prepare", sqlite3_errmsg(db_));
    int i = 1;
    for (const auto& a : args) {
      switch (a.kind) {
        case SqlArg::Text: sqlite3_bind_text(st, i, a.bytes.data(), static_cast<int>(a.bytes.size()), SQLITE_TRANSIENT); break;
        case SqlArg::Blob: sqlite3_bind_blob(st, i, a.bytes.data(), static_cast<int>(a.bytes.size()), SQLITE_TRANSIENT); break;
        case SqlArg::Integer: sqlite3_bind_int64(st, i, a.i); break;
        case SqlArg::Real: sqlite3_bind_double(st, i, a.r); break;
        case SqlArg::Null: sqlite3_bind_null(st, i); break;
      }
      ++i;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) Fail("step", sqlite3_errmsg(db_));
    sqlite3_finalize(st);
  }

 private:
  sqlite3* db_ = nullptr;
};

// The process's one crafted database, made at the first call: `place` puts the file where the
// reader looks for it (given a fresh folder, it returns the file's path) and `schema` lays it out.
inline SqlWriter& CraftedDatabase(const std::function<std::string(const TempDir&)>& place,
                                  std::initializer_list<std::string_view> schema) {
  static TempDir dir;
  static SqlWriter* w = [&] {
    auto* db = new SqlWriter(place(dir));
    for (std::string_view sql : schema) db->Exec(sql);
    return db;
  }();
  return *w;
}

}  // namespace korv::fuzz
