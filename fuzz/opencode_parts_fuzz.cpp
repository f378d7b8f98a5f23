// OpenCode's message and part records, read from crafted rows of a database laid out as
// OpenCode's: the input's lines are the message record and then one part record each. The
// session read back holds valid events of known kinds, each tied to the message.
#include <cstdlib>

#include "common/log.h"
#include "fuzz/conversation_checks.h"
#include "fuzz/sqlite_rows.h"
#include "korvid/internal/watcher/opencode_history.h"

namespace watcher = korvid::watcher;
using korv::fuzz::Check;
using korv::fuzz::IntArg;
using korv::fuzz::TextArg;

namespace {

constexpr size_t kMaxParts = 16;

korv::fuzz::SqlWriter& db() {
  return korv::fuzz::CraftedDatabase(
      [](const korv::fuzz::TempDir& home) {
        // The history reader finds the database under $HOME as OpenCode keeps it.
        ::setenv("HOME", home.path().c_str(), 1);
        return home.Write(".local/share/opencode/opencode.db", "");
      },
      {"CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, time_created INTEGER, data TEXT)",
       "CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT, time_created INTEGER, data TEXT)"});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  common::SetLogSink([](std::string_view) {});
  db();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korv::fuzz::Input in(data, size);
  uint8_t kinds = in.Byte();  // storage class of the message record
  auto lines = korv::fuzz::Split(in.Rest(), '\n');
  auto& w = db();
  w.Exec("DELETE FROM message");
  w.Exec("DELETE FROM part");
  w.Exec("INSERT INTO message VALUES ('msg_1', 'ses_1', 1, ?)", {korv::fuzz::PickArg(kinds, lines[0])});
  for (size_t i = 1; i < lines.size() && i <= kMaxParts; ++i) {
    w.Exec("INSERT INTO part VALUES (?, 'msg_1', 'ses_1', ?, ?)",
           {TextArg("prt_" + std::to_string(i)), IntArg(static_cast<long long>(i)), TextArg(lines[i])});
  }
  const bool valid = common::utf8::Valid(in.Rest());
  auto events = watcher::OpenCodeDBHistory("ses_1");
  Check(events.ok(), "a readable database is read", events.ok() ? "" : events.error().Message());
  korv::fuzz::CheckEvents(*events, valid);
  for (const auto& ev : *events) {
    Check(ev.MsgID == "msg_1" || ev.MsgID.starts_with("msg_1:prt_"), "an event belongs to the message", ev.MsgID);
  }
  return 0;
}
