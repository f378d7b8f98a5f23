/*
 * Checks the tool-call texts and the history reader, the latter against SQLite files placed under
 * a temporary HOME where the lookup finds them. One fixture copies recorded databases from the
 * source tree; the other has its test write a small database row by row for edge cases. Events are
 * flattened to one line each, so that order and content are compared together, and the tool fields
 * are then checked separately. Snapshots from before and after show that reading leaves the
 * database file as it was.
 */
#include "korvid/internal/watcher/opencode_history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvid/internal/watcher/opencode_testdb.h"
#include "korvid/internal/watcher/opencode_watcher.h"

namespace korvid::watcher {
namespace {

using namespace testdb;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(OpenCodeToolText, DisplayNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"bash", "Bash"},     {"webfetch", "WebFetch"}, {"todowrite", "TodoWrite"},
      {"background_output", "BackgroundOutput"},      {"", "Tool"},
      {"list", "List"},     {"todoread", "Todoread"}, {"Bash", "Bash"},
      {"mcp_x", "Mcp_x"},   {"ölen", "Ölen"},         {"9lives", "9lives"},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(opencodeToolDisplayName(id), name) << id;
}

TEST(OpenCodeToolText, Summaries) {
  // The lengths sit around the limits: 100 bytes is the most a command keeps, 61 is one more than
  // a pattern keeps, and 90 is past the 80 of the fallback.
  const std::string cmd100(100, 'c');
  const std::string pat61(61, 'p');
  const std::string long90(90, 'x');
  struct Case {
    std::string tool, input, summary;
  };
  // Two marks appear in the results: "..." for a cut by length and "…" where further lines were
  // dropped. In the last case 99 letters and a two-byte "é" make 101 bytes; a cut at 100 would
  // split the "é", so it goes back to 99.
  const Case cases[] = {
      {"bash", R"({"command":"  ls -la \n"})", "ls -la"},
      {"bash", R"({"command":")" + cmd100 + R"("})", cmd100},
      {"bash", R"({"command":")" + cmd100 + R"(c"})", cmd100 + "..."},
      {"grep", R"({"pattern":")" + pat61 + R"("})", "pattern: " + pat61.substr(0, 60) + "..."},
      {"glob", R"({"pattern":")" + pat61 + R"("})", pat61.substr(0, 60) + "..."},
      {"read", R"({"filePath":"/home/dev/src/deep/main.go","file_path":"/x/other"})", "main.go"},
      {"edit", R"({"file_path":"/srv/app/conf.yaml"})", "conf.yaml"},
      {"read", R"({"pattern":")" + long90 + R"("})", long90.substr(0, 80) + "..."},  // fallback cuts at 80
      {"task", R"({"description":12,"prompt":"greet the user"})", "greet the user"},
      {"task", R"({"description":"  ","prompt":"p"})", "p"},
      {"websearch", R"({"query":"sqlite wal"})", "sqlite wal"},
      {"webfetch", R"({"url":"https://example.org/a","query":"q"})", "https://example.org/a"},
      {"list", R"({"path":"/tmp"})", ""},
      {"custom", R"({"filePath":"/a/b/c"})", "/a/b/c"},  // the fallback keeps a path whole
      {"bash", R"(["ls"])", ""},
      {"bash", "not json", ""},
      {"bash", "", ""},
      {"bash", R"({"command":null,"description":"Print hi"})", "Print hi"},
      {"bash", R"({"command":"cat > a.txt <<'EOF'\nhello\nEOF","description":"Write a"})", "cat > a.txt <<'EOF'…"},
      {"task", R"({"description":"Look around\nand report"})", "Look around…"},
      // A cut never leaves half a character behind.
      {"bash", R"({"command":")" + std::string(99, 'a') + "é" + R"("})", std::string(99, 'a') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(buildOpenCodeToolSummary(c.tool, c.input), c.summary) << c.tool << c.input;

  EXPECT_EQ(opencodeToolText("bash", R"({"command":" echo hi "})"), "[Bash: echo hi]");
  EXPECT_EQ(opencodeToolText("list", R"({"path":"/tmp"})"), "[List]");
  EXPECT_EQ(opencodeToolText("", ""), "[Tool]");
  EXPECT_EQ(opencodeToolNameToInteractiveKind("question"), "AskUserQuestion");
  EXPECT_EQ(opencodeToolNameToInteractiveKind("bash"), "");
}

// The last field is "-" for an event without a status change. Tool names, ids and inputs are not
// part of the line, so tests must check them on the event.
std::vector<std::string> Lines(const std::vector<ConversationEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(fmt::format("{}|{}|{}|{}|{}", e.MsgID, e.Role, e.Kind, e.Text, StatusText(e)));
  return out;
}

// A test calls Use first, which puts the database in place and records its state, and
// ExpectUntouched last, which compares against that record.
class OpenCodeRealDB : public ::testing::Test {
 protected:
  void Use(const std::string& fixture) {
    // sub also creates the parent folders, which copy_file would not do.
    dbPath = home.sub(".local/share/opencode/opencode.db");
    std::filesystem::copy_file(std::string(KORV_SOURCE_DIR) + "/tests/fixtures/real/opencode-1.18/db/" + fixture,
                               dbPath);
    before = Snapshot(dbPath);
  }
  void ExpectUntouched() {
    EXPECT_TRUE(Snapshot(dbPath) == before);
    EXPECT_FALSE(Exists(dbPath + "-journal"));
    // The count goes by path prefix, so open -wal and -shm files are included. Zero requires that
    // the connections are closed, so a watcher has to be gone before this runs.
    EXPECT_EQ(OpenDescriptorsOf(dbPath), 0);
  }
  TempHome home;
  std::string dbPath;
  FileState before;
};

TEST_F(OpenCodeRealDB, HistoryOfARealSession) {
  Use("run1-opencode.db");
  LogCapture logs;
  auto h = OpenCodeDBHistory("ses_d84aaab34ffeRPRU8ewFcbzoPR");
  ASSERT_TRUE(h.ok()) << h.error().Message();
  // One tool part gives two events: the call under the part's id and its output under the same id
  // with ":result" added. Their message has no text of its own, so no line carries its bare id.
  EXPECT_THAT(
      Lines(*h),
      ElementsAre("msg_27b55550c001Pk2jvGiNwO5Hn8|user||\"Say hello\"|-",
                  "msg_27b555a82001jc1YSW7iWu55Dx|assistant||Hello from the stub model.|-",
                  "msg_27b55737d001VYR1EggY9r07ZQ|user||Please run echo hi in the shell\n|-",
                  "msg_27b5578d6001sdQfyWV8aPkods:prt_27b557f2f001PsjdVTujNyPq47|assistant|thinking|The user wants me "
                  "to run echo hi. I will call the bash tool.|-",
                  "msg_27b5578d6001sdQfyWV8aPkods:prt_27b557f81001BBDkJLgTIXRRKp|assistant|tool_use|[Bash: echo hi]|-",
                  "msg_27b5578d6001sdQfyWV8aPkods:prt_27b557f81001BBDkJLgTIXRRKp:result|assistant|tool_result|hi|-",
                  "msg_27b5581b0001iiaiFS5Lk75AlP|assistant||The command printed: hi|-",
                  "msg_27b5593b1001cfgTN4tpPElWcc|user||Thanks, say hello again\n|-",
                  "msg_27b5599e5001NteT6QW4divrzI|assistant||Hello from the stub model.|-"));
  const auto& tool = (*h)[4];
  EXPECT_EQ(tool.ToolName, "Bash");
  EXPECT_EQ(tool.ToolUseID, "call_stub_1");
  EXPECT_EQ(tool.ToolUseInput, R"({"command":"echo hi","description":"Print hi"})");
  // ToolUseName is filled on a message's own event, for an interactive tool; a part's event leaves
  // it empty.
  EXPECT_EQ(tool.ToolUseName, "");
  EXPECT_EQ(logs.Matching("[OpenCodeDB] Loaded 9 events for session ses_d84aaab34ffeRPRU8ewFcbzoPR").size(), 1u);

  // An unknown session is a success with no events, and it is logged like a known one.
  auto none = OpenCodeDBHistory("ses_unknown");
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(*none, IsEmpty());
  EXPECT_EQ(logs.Matching("[OpenCodeDB] Loaded 0 events for session ses_unknown").size(), 1u);
  ExpectUntouched();
}

// A sub-agent's session shares the folder but has a parent: the watcher stays where it is.
TEST_F(OpenCodeRealDB, SubAgentSessionIsNoSwitch) {
  Use("run4-subagent-opencode.db");
  // Declared outside the block so that it outlives the watcher, whose callback holds a pointer to
  // it.
  Collector col;
  {
    // An hour between polls keeps a timed repeat out of the test's short run.
    auto ow = NewOpenCodeDBWatcher("ses_d84a35465ffeCI0obfe0xE22Nx", col.Callback(),
                                   OpenCodeDBOptions{.pollInterval = std::chrono::hours(1)});
    ASSERT_EQ(ow->dbPath(), dbPath);
    int switches = 0;
    ow->SetWorkDir("/home/dev/work-4/plain");
    ow->OnSessionSwitch([&](const std::string&) { ++switches; });
    ASSERT_FALSE(ow->Start());
    ow->ResetOffset();
    ow->Stop();
    ow->Wait();
    // The counter is a plain int that the callback changes, so it is read after Stop and Wait.
    EXPECT_EQ(switches, 0);
    EXPECT_EQ(ow->sessionID(), "ses_d84a35465ffeCI0obfe0xE22Nx");
  }
  EXPECT_THAT(col.Take(), IsEmpty());

  // History goes by the session id alone, so a sub-agent's session can be read although the
  // watcher does not switch to it.
  auto sub = OpenCodeDBHistory("ses_d84a30d50ffejKKcZLoFxSOlXJ");
  ASSERT_TRUE(sub.ok());
  ASSERT_FALSE(sub->empty());
  EXPECT_EQ(sub->back().Role, "assistant");
  ExpectUntouched();
}

class OpenCodeHistorySmall : public ::testing::Test {
 protected:
  TempHome home;
  // Must stay below home: members are initialized in the order of their declaration, and this one
  // calls home.sub.
  std::string dbPath = home.sub(".local/share/opencode/opencode.db");
};

TEST_F(OpenCodeHistorySmall, PartsComeBeforeTheirMessageAndTextsJoin) {
  {
    // Without WAL the rows go into the main file, and the writer is closed at the end of the
    // block, so the snapshot below sees the finished database.
    Writer w(dbPath, false);
    w.Exec("CREATE TABLE message (id text, session_id text, time_created integer, data text)");
    w.Exec("CREATE TABLE part (id text, message_id text, time_created integer, data text)");
    auto msg = [&](const char* id, int t, const char* data) {
      w.Exec("INSERT INTO message VALUES (?, 's', ?, ?)", {T(id), I(t), T(data)});
    };
    auto part = [&](const char* id, const char* m, int t, const char* data) {
      w.Exec("INSERT INTO part VALUES (?, ?, ?, ?)", {T(id), T(m), I(t), T(data)});
    };
    // "b" is inserted first but has the later time, so the expected order shows sorting by
    // time_created and not by insertion.
    msg("b", 2, R"({"role":"assistant"})");
    msg("a", 1, R"({"role":"user"})");
    msg("c", 3, "not json");
    msg("d", 4, R"({"role":"assistant"})");
    part("a1", "a", 1, R"({"type":"text","text":"go"})");
    // The texts of b1 and b5 are joined by a line break into the message's event, although the
    // tool call b4 lies between them. The step-start and the empty reasoning part give no event.
    part("b1", "b", 1, R"({"type":"text","text":"first"})");
    part("b2", "b", 2, R"({"type":"step-start"})");
    part("b3", "b", 3, R"({"type":"reasoning","text":""})");
    // Inputs come through as the part's bytes: escapes, spacing and every digit as stored.
    part("b4", "b", 4,
         R"({"type":"tool","tool":"bash","callID":"k","state":{"input": {"command":"make <b> && ls", "n":123456789012345678901234567890} }})");
    part("b5", "b", 5, R"({"type":"text","text":"second"})");
    part("c1", "c", 1, R"({"type":"text","text":"lost"})");
    // "question" is interactive, so it fills the message's own event instead of making a part
    // event. Its input is found although "State" has a capital letter here.
    part("d1", "d", 1, R"({"type":"tool","tool":"question","callID":"q","State":{"input":{"q":"\u00e9 <i>"}}})");
  }
  FileState before = Snapshot(dbPath);
  auto h = OpenCodeDBHistory("s");
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_THAT(Lines(*h), ElementsAre("a|user||go|-", "b:b4|assistant|tool_use|[Bash: make <b> && ls]|-",
                                     "b|assistant||first\nsecond|-", "d|assistant|||-"));
  EXPECT_EQ((*h)[3].ToolUseName, "AskUserQuestion");
  EXPECT_EQ((*h)[3].ToolUseID, "q");
  // The 30-digit number fits neither an int64_t nor, exactly, a double, so equal text shows that
  // the input was not parsed and written out again.
  EXPECT_EQ((*h)[1].ToolUseInput, R"({"command":"make <b> && ls", "n":123456789012345678901234567890})");
  EXPECT_EQ((*h)[3].ToolUseInput, R"({"q":"\u00e9 <i>"})");
  EXPECT_TRUE(Snapshot(dbPath) == before);
  EXPECT_FALSE(Exists(dbPath + "-journal"));

  // A file that is no database is an error, unlike an absent one. SQLite does not read the header
  // on opening, so the failure can first show when the statement is prepared.
  common::fs::WriteFileAtomic(dbPath, "garbage that is not a database file at all, long enough", 0600);
  EXPECT_FALSE(OpenCodeDBHistory("s").ok());
}

}  // namespace
}  // namespace korvid::watcher
