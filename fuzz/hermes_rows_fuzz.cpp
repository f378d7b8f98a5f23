// Hermes' message rows, crafted in a database laid out as Hermes' own: each input line is one
// row (role, content, tool calls and finish reason apart by tabs, each stored as the line's
// selector byte says). The session read back holds valid events of known kinds.
#include "common/log.h"
#include "fuzz/conversation_checks.h"
#include "fuzz/sqlite_rows.h"
#include "korvid/internal/watcher/hermes_db.h"

namespace watcher = korvid::watcher;
using korv::fuzz::Check;
using korv::fuzz::PickArg;
using korv::fuzz::RealArg;

namespace {

constexpr size_t kMaxRows = 16;

// Where the reads below find the crafted database.
watcher::HermesDBOptions gOpts;

korv::fuzz::SqlWriter& db() {
  return korv::fuzz::CraftedDatabase(
      [](const korv::fuzz::TempDir& dir) {
        std::string path = dir.Write("state.db", "");
        gOpts.locateDB = [path] { return path; };
        return path;
      },
      {"CREATE TABLE sessions (id TEXT PRIMARY KEY, source TEXT)",
       "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT, role TEXT, content TEXT, "
       "timestamp REAL, tool_calls TEXT, finish_reason TEXT)",
       "INSERT INTO sessions (id) VALUES ('s1')"});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  common::SetLogSink([](std::string_view) {});
  db();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& w = db();
  w.Exec("DELETE FROM messages");
  auto lines = korv::fuzz::Split(korv::fuzz::AsText(data, size), '\n');
  bool valid = true;  // every stored text is UTF-8
  for (size_t i = 0; i < lines.size() && i < kMaxRows; ++i) {
    korv::fuzz::Input row(reinterpret_cast<const uint8_t*>(lines[i].data()), lines[i].size());
    uint8_t kinds = row.Byte();
    valid = valid && common::utf8::Valid(row.Rest());
    auto cols = korv::fuzz::Split(row.Rest(), '\t');
    cols.resize(4);
    // The timestamp is the row's place unless the selector takes it away.
    auto ts = (kinds & 0x80) != 0 ? korv::fuzz::NullArg() : RealArg(1.0 + static_cast<double>(i));
    w.Exec("INSERT INTO messages (session_id, role, content, timestamp, tool_calls, finish_reason) "
           "VALUES ('s1', ?, ?, ?, ?, ?)",
           {PickArg(kinds, cols[0]), PickArg(kinds >> 1, cols[1]), ts, PickArg(kinds >> 2, cols[2]),
            PickArg(kinds >> 3, cols[3])});
  }
  auto events = watcher::HermesStateDBLoadSession("s1", gOpts);
  Check(events.ok(), "a readable database is read", events.ok() ? "" : events.error().Message());
  korv::fuzz::CheckEvents(*events, valid);
  auto newest = watcher::HermesStateDBHistory(gOpts);
  korv::fuzz::CheckEvents(newest.events, valid);
  return 0;
}
