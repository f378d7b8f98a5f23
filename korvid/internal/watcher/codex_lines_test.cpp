/*
 * Tests the reader at two levels: single JSON lines handed to parseLine, and whole rollouts on
 * disk loaded through LoadCodexJSONLHistory. Events are mostly compared as a Row, a flat record of
 * the fields a viewer would notice, and LogCapture checks which lines were logged. Where a tool
 * result needs its tool's name, the call is fed to the same reader first; table cases otherwise
 * get a fresh reader each, so that recorded calls and turn ids do not leak between them. The
 * helper functions are also tested directly, which shows their empty results before
 * parseResponseItem replaces them with a fallback.
 */
#include "korvid/internal/watcher/codex_lines.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/fsutil.h"
#include "common/utf8.h"
#include "korvid/internal/watcher/claude_lines_test_util.h"

namespace korvid::watcher {
namespace {

using testing::LogCapture;
using testing::Row;
using testing::RowOf;
using testing::RowsOf;

// Has to stay above kReal, which is built from it: both are set up at start-up in order of
// definition.
const std::string kFixtures = std::string(KORV_SOURCE_DIR) + "/tests/fixtures";

TEST(CodexLines, RolloutFixtureGivesEventsInOrder) {
  // Created before the load, so that it is in place when the reader logs.
  LogCapture logs;
  HistoryLoad h = LoadCodexJSONLHistory(kFixtures + "/codex/rollout.jsonl");
  ASSERT_FALSE(h.Err) << h.Err.Message();
  // The columns are role, text, kind, tool name, tool summary and status. A row with only a status
  // comes from an event message.
  std::vector<Row> want = {
      {"", "", "", "", "", "working"},
      {"user", "run the tests", "", "", "", ""},
      {"assistant", "**Planning**", "thinking", "", "", ""},
      {"assistant", "[exec_command: make test]", "tool_use", "exec_command", "make test", "working"},
      {"assistant", "ok 12 tests", "tool_result", "exec_command", "", ""},
      {"assistant", "[shell: bash -lc ls]", "tool_use", "shell", "bash -lc ls", "working"},
      {"assistant", "a.txt\nb.txt", "tool_result", "shell", "", ""},
      {"assistant", "[shell_command: git status]", "tool_use", "shell_command", "git status", "working"},
      {"assistant", "[apply_patch: Add File: hi.txt]", "tool_use", "apply_patch", "Add File: hi.txt", "working"},
      {"assistant", "Success. Updated the following files:\nA hi.txt", "tool_result", "apply_patch", "", ""},
      {"assistant", "[web_search: web search]", "tool_use", "web_search", "web search", "working"},
      {"assistant", "[update_plan: update_plan]", "tool_use", "update_plan", "update_plan", "working"},
      {"assistant", "orphan output", "", "", "", ""},
      {"assistant", "abcd", "", "", "", "standby"},
      {"", "", "", "", "", "standby"},
  };
  EXPECT_EQ(RowsOf(h.Events), want);

  // Stops the test on a wrong count. The comparison above only records a failure, and the fixed
  // indexes below would then read past the end.
  ASSERT_EQ(h.Events.size(), want.size());
  const ConversationEvent& exec = h.Events[3];
  EXPECT_EQ(exec.ToolUseName, "exec_command");
  EXPECT_EQ(exec.ToolUseID, " call_1 ");  // as written
  // The input keeps the raw JSON with its inner spaces, although the summary in the row above is
  // trimmed to "make test".
  EXPECT_EQ(exec.ToolUseInput, R"({"cmd":"  make test "})");
  // Arguments that fail to parse are still passed on word for word, while the summary becomes the
  // tool's name.
  EXPECT_EQ(h.Events[11].ToolUseInput, "not json");

  // Only the unknown item kind and the bad arguments are logged; known quiet kinds are not.
  EXPECT_EQ(logs.Count(R"([CodexWatcher] Ignoring unsupported response_item type="mystery_item" turn="turn-2")"), 1u);
  EXPECT_EQ(logs.Count("[CodexWatcher] Failed to parse arguments: "), 1u);
  EXPECT_EQ(logs.Count("ghost_snapshot"), 0u);
  // Equals the two single counts above, so nothing else was logged.
  EXPECT_EQ(logs.lines().size(), 2u);
}

TEST(CodexLines, TurnIDFollowsTurnContextAndEventMessages) {
  // One reader for the whole test, since the point is what carries over from line to line.
  CodexLineReader r;
  EXPECT_FALSE(r.parseLine(R"({"type":"turn_context","payload":{"turn_id":"t1"}})"));
  EXPECT_EQ(r.CurrentTurnID(), "t1");
  EXPECT_FALSE(r.parseLine(R"({"type":"turn_context","payload":{"cwd":"/w"}})"));  // older CLIs: no id
  EXPECT_EQ(r.CurrentTurnID(), "t1");
  // No event comes out, yet the turn id moves on.
  EXPECT_FALSE(r.parseLine(R"({"type":"event_msg","payload":{"type":"token_count","turn_id":"t2"}})"));
  EXPECT_EQ(r.CurrentTurnID(), "t2");
  // Carries no turn id of its own, so "t2" has to survive it.
  auto ev = r.parseLine(R"({"type":"event_msg","payload":{"type":"turn_aborted","reason":"interrupted"}})");
  ASSERT_TRUE(ev);
  EXPECT_EQ(RowOf(*ev), (Row{"", "", "", "", "", "standby"}));
  EXPECT_EQ(r.CurrentTurnID(), "t2");
}

TEST(CodexLines, LinesWithoutEvents) {
  // Each line stops at a different check: parsing, outer type, payload kind, role, blank text or
  // name, and field kinds. The last would set the status to working if its turn_aborted were a
  // boolean, so it shows that one bad field drops the whole line.
  const char* lines[] = {
      "not json",
      R"({"type":"session_meta","payload":{"id":"x","cwd":"/w"}})",
      R"({"type":"world_state","payload":{}})",
      R"({"type":"response_item","payload":"text"})",
      R"({"type":"response_item","payload":{"type":"message","role":"system","content":[{"text":"x"}]}})",
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":[]}})",
      R"({"type":"response_item","payload":{"type":"function_call","name":"  ","call_id":"c"}})",
      R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"c","output":"   "}})",
      R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"c","output":{"a":1}}})",
      R"({"type":"response_item","payload":{"type":"message","role":5}})",
      R"({"type":"event_msg","payload":{"type":"task_started","turn_aborted":"yes"}})",
  };
  for (const char* l : lines) {
    // A new reader each time, so no line's result can depend on an earlier one.
    CodexLineReader r;
    EXPECT_FALSE(r.parseLine(l)) << l;
  }
}

// Rollout lines, each with the event it must give (or none) and its status hint.
TEST(CodexLines, LinesAndWhatTheyShow) {
  auto msg = [](const std::string& role, const std::string& text) {
    return R"({"type":"response_item","payload":{"type":"message","role":")" + role +
           R"(","content":[{"type":"input_text","text":")" + text + R"("}]}})";
  };
  // A missing Row and a Row of empty strings differ: reasoning with an empty summary must still
  // give an event, just one without text.
  struct Case {
    std::string line;
    std::optional<Row> want;
  } cases[] = {
      // Messages Codex writes in the user's role itself.
      {msg("user", "<environment_context>\n  <cwd>/w</cwd>\n</environment_context>"), std::nullopt},
      {msg("user", "<user_instructions>\nbe brief\n</user_instructions>"), std::nullopt},
      {msg("user", "<turn_aborted>\nThe user interrupted.\n</turn_aborted>"), std::nullopt},
      {msg("user", "# AGENTS.md instructions for /w\n\n<INSTRUCTIONS>x</INSTRUCTIONS>"), std::nullopt},
      {msg("user", "  what is <environment_context> for?"), Row{"user", "what is <environment_context> for?", "", "", "", ""}},
      {msg("assistant", "<environment_context> is Codex's"), Row{"assistant", "<environment_context> is Codex's", "", "", "", "standby"}},
      // Reasoning shows its summary.
      {R"({"type":"response_item","payload":{"type":"reasoning","summary":[{"type":"summary_text","text":"**Reading**"},{"type":"summary_text","text":"the tests"}],"content":null,"encrypted_content":"x"}})",
       Row{"assistant", "**Reading**\n\nthe tests", "thinking", "", "", ""}},
      {R"({"type":"response_item","payload":{"type":"reasoning","summary":["plain words"]}})",
       Row{"assistant", "plain words", "thinking", "", "", ""}},
      {R"({"type":"response_item","payload":{"type":"reasoning","summary":[]}})", Row{"assistant", "", "thinking", "", "", ""}},
      {R"({"type":"response_item","payload":{"type":"reasoning","summary":"not a list"}})",
       Row{"assistant", "", "thinking", "", "", ""}},
      // An output that is a JSON record of output and metadata shows its text.
      {R"({"type":"response_item","payload":{"type":"custom_tool_call_output","call_id":"p1","output":"{\"output\":\"Success. Updated the following files:\\nM src/a.ts\\n\",\"metadata\":{\"exit_code\":0}}"}})",
       Row{"assistant", "Success. Updated the following files:\nM src/a.ts", "tool_result", "apply_patch", "", ""}},
      {R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"p1","output":"{\"output\":\"x\",\"other\":1}"}})",
       Row{"assistant", R"({"output":"x","other":1})", "tool_result", "apply_patch", "", ""}},
      {R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"p1","output":"{\"output\":7}"}})",
       Row{"assistant", R"({"output":7})", "tool_result", "apply_patch", "", ""}},
      // exec_command's header lines go; text that only looks like one stays whole.
      {R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"p1","output":"Chunk ID: 80dad4\nWall time: 0.0069 seconds\nProcess exited with code 0\nOriginal token count: 1\nOutput:\nhi\nthere\n"}})",
       Row{"assistant", "hi\nthere", "tool_result", "apply_patch", "", ""}},
      {R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"p1","output":"Chunk ID: 1\nProcess exited with code 1\nOutput:\n"}})",
       Row{"assistant", "Chunk ID: 1\nProcess exited with code 1\nOutput:", "tool_result", "apply_patch", "", ""}},
      {R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"p1","output":"Build log\nOutput:\nok"}})",
       Row{"assistant", "Build log\nOutput:\nok", "tool_result", "apply_patch", "", ""}},
      {R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"p1","output":"Output:\nok"}})",
       Row{"assistant", "Output:\nok", "tool_result", "apply_patch", "", ""}},
      {R"({"type":"response_item","payload":{"type":"function_call","name":"update_plan","arguments":"{\"plan\":[{\"step\":\"Read the code\",\"status\":\"in_progress\"}]}","call_id":"u1"}})",
       Row{"assistant", "[update_plan: Read the code]", "tool_use", "update_plan", "Read the code", "working"}},
      {R"({"type":"event_msg","payload":{"type":"turn_aborted","reason":"interrupted"}})", Row{"", "", "", "", "", "standby"}},
  };
  for (const Case& c : cases) {
    CodexLineReader r;
    // Records "p1" as an apply_patch call, which is why every output in the table carries that
    // tool name. The rows with exec_command headers use it as well, because header lines are cut
    // whatever the tool is called.
    ASSERT_FALSE(r.parseLine(
        R"({"type":"response_item","payload":{"type":"custom_tool_call","name":"apply_patch","input":"*** Begin Patch","call_id":"p1"}})")
                     ->Text.empty());
    std::optional<ConversationEvent> ev = r.parseLine(c.line);
    // Has to be an ASSERT: once both sides agree, a present `ev` guarantees that `*c.want` may be
    // read.
    ASSERT_EQ(ev.has_value(), c.want.has_value()) << c.line;
    if (ev) EXPECT_EQ(RowOf(*ev), *c.want) << c.line;
    // The Claude reader, given a rollout, keeps the same messages to itself.
    if (c.line.find(R"("type":"message")") != std::string::npos) {
      // Compares only the number of events, one or none, not their contents.
      EXPECT_EQ(parseLineEvents(c.line).size(), c.want ? 1u : 0u) << c.line;
    }
  }
}

TEST(CodexLines, HousekeepingCallsAndOutputsAreHidden) {
  // Shared by the next two lines, because the output is hidden only through the name its call left
  // behind.
  CodexLineReader r;
  EXPECT_FALSE(r.parseLine(
      R"({"type":"response_item","payload":{"type":"function_call","name":" send_input ","arguments":"{}","call_id":"h1"}})"));
  EXPECT_EQ(r.CallName("h1"), "send_input");  // recorded even though hidden
  // "sent" would be shown on its own. It is hidden because " h1" is trimmed to "h1" and leads back
  // to send_input.
  EXPECT_FALSE(r.parseLine(
      R"({"type":"response_item","payload":{"type":"function_call_output","call_id":" h1","output":"sent"}})"));

  // The first two rows are hidden by tool name, whatever the output says, and the next two by
  // their keys alone. The others stay visible: an extra key, an empty object, broken JSON, a list
  // and plain text.
  struct Case {
    std::string tool, output;
    bool hidden;
  } cases[] = {
      {"wait_agent", "anything", true},
      {" wait_agent ", "anything", true},
      {"exec_command", R"({"status":"ok"})", true},
      {"", R"(  {"submission_id":"s","status":"done"} )", true},
      {"exec_command", R"({"status":"ok","detail":"x"})", false},
      {"exec_command", "{}", false},
      {"exec_command", "{not json", false},
      {"exec_command", R"(["status"])", false},
      {"exec_command", "plain", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isCodexHousekeepingOutput(c.tool, c.output), c.hidden) << c.tool << c.output;
}

TEST(CodexLines, ToolSummaries) {
  // Well over the 60-byte limit, so the expected summary is its first 60 bytes with no mark added
  // for the cut.
  std::string longCmd(100, 'c');
  // An expected "" means the tool has no summary for these arguments, and "." is what a file tool
  // gives when its path is missing or not a string. Patch text without file lines keeps its
  // leading spaces, unlike a command, which is trimmed.
  struct Case {
    std::string name, args, want;
  } cases[] = {
      {"read_file", R"({"path":"/a/b/notes.md"})", "notes.md"},
      {"read_file", R"({})", "."},
      {"write_file", R"({"path":7})", "."},
      {"apply_patch", R"({"patch":"  *** Begin Patch"})", "  *** Begin Patch"},
      {"apply_patch", R"({"patch":")" + std::string(70, 'p') + R"("})", std::string(60, 'p')},
      {"apply_patch", R"({"patch":1})", ""},
      {"exec_command", R"({"cmd":")" + longCmd + R"("})", std::string(60, 'c')},
      {"exec_command", R"({"cmd":["ls"]})", ""},
      {"shell_command", R"({"command":"  cargo build  "})", "cargo build"},
      {"shell", R"({"command":["bash","-lc","echo hi"]})", "bash -lc echo hi"},
      {"shell", R"({"command":"ls"})", ""},
      {"update_plan", R"({"plan":[]})", ""},
      // Summaries are one line, naming what a user recognises.
      {"exec_command", R"({"cmd":"cat > a.txt <<'EOF'\nhello\nEOF"})", "cat > a.txt <<'EOF'…"},
      {"shell_command", R"({"command":"\n  git commit -m x\n"})", "git commit -m x"},
      {"apply_patch",
       R"({"input":"*** Begin Patch\n*** Update File: src/a.ts\n@@\n-a\n+b\n*** Delete File: old.txt\n*** End Patch"})",
       "Update File: src/a.ts, Delete File: old.txt"},
      {"apply_patch", R"({"patch":"*** Begin Patch\n*** Add File: )" + std::string(70, 'f') + R"(\n*** End Patch"})",
       "Add File: " + std::string(50, 'f')},
      {"apply_patch", R"({"patch":"no file lines\nat all"})", "no file lines…"},
      {"update_plan",
       R"({"plan":[{"step":"Inspect the repository","status":"in_progress"},{"step":"Write tests","status":"pending"}]})",
       "Inspect the repository"},
      {"update_plan", R"({"explanation":"x","plan":[{"status":"pending"}]})", ""},
  };
  for (const Case& c : cases) {
    auto args = common::json::ParseObject(c.args);
    // The arguments must parse before `*args` is read; a broken table row then fails with its own
    // text.
    ASSERT_TRUE(args.ok()) << c.args;
    EXPECT_EQ(buildCodexToolSummary(c.name, *args), c.want) << c.name << " " << c.args;
  }
}

TEST(CodexLines, SummaryCutInsideCharacterStaysValidUTF8) {
  CodexLineReader r;
  std::string cmd = std::string(59, 'a') + "中";  // 中 spans bytes 60-62
  auto ev = r.parseLine(R"({"type":"response_item","payload":{"type":"function_call","name":"exec_command","arguments":"{\"cmd\":\")" +
                        cmd + R"(\"}","call_id":"c"}})");
  ASSERT_TRUE(ev);
  // Byte 60 is the first of the character's three, so a plain cut at 60 would leave a broken
  // piece. The whole character goes instead, and 59 bytes remain.
  EXPECT_EQ(ev->ToolSummary, std::string(59, 'a'));
  // The text is checked as well because it embeds the summary between "[exec_command: " and "]".
  EXPECT_TRUE(common::utf8::Valid(ev->Text));
}

TEST(CodexLines, ContentItemText) {
  // The type of an item plays no part. `content.text` is used when `text` is missing or no string,
  // and a `content` that is itself a string is not looked into.
  struct Case {
    std::string item, want;
  } cases[] = {
      {R"({"type":"output_text","text":"a"})", "a"},
      {R"({"type":"anything","text":"b"})", "b"},
      {R"({"content":{"text":"c"}})", "c"},
      {R"({"text":5,"content":{"text":"d"}})", "d"},
      {R"({"content":"e"})", ""},
      {R"("text")", ""},
      {R"(null)", ""},
  };
  for (const Case& c : cases) {
    // Parse rather than ParseObject, since the last two items are a bare string and null.
    auto v = common::json::Parse(c.item);
    ASSERT_TRUE(v.ok()) << c.item;
    EXPECT_EQ(extractCodexContentText(*v), c.want) << c.item;
  }
}

TEST(CodexHistory, MissingFileReturnsOpenError) {
  HistoryLoad h = LoadCodexJSONLHistory("/nonexistent/rollout.jsonl");
  ASSERT_TRUE(h.Err);
  // Asks for the kind of error, so the wording of the message may change freely.
  EXPECT_TRUE(h.Err.Is(common::fs::ErrNotExist));
  EXPECT_TRUE(h.Events.empty());
}

// Files written by the real CLI.
const std::string kReal = kFixtures + "/real";

std::vector<std::string> realRollouts() {
  std::vector<std::string> out;
  // The order of entries is unspecified, which does no harm because every file is checked on its
  // own. A missing directory throws and so fails the test.
  for (const auto& e : std::filesystem::recursive_directory_iterator(kReal)) {
    std::string p = e.path().string();
    if (e.is_regular_file() && p.ends_with(".jsonl") &&
        (p.find("/codex-rollout/") != std::string::npos || p.find("/sessions/") != std::string::npos ||
         p.find("rollout-while") != std::string::npos)) {
      out.push_back(p);
    }
  }
  return out;
}

TEST(CodexRealFiles, EveryRolloutReadsWithoutErrorOrUnexpectedLogs) {
  std::vector<std::string> files = realRollouts();
  // Keeps the test from passing with the loop never run, should the path filter stop matching.
  EXPECT_GE(files.size(), 5u);
  for (const std::string& p : files) {
    // Made anew for each file, so a logged line is blamed on the rollout that caused it.
    LogCapture logs;
    HistoryLoad h = LoadCodexJSONLHistory(p);
    EXPECT_FALSE(h.Err) << p << ": " << h.Err.Message();
    EXPECT_FALSE(h.Events.empty()) << p;
    // front() is evaluated only when the check fails, that is, when there is at least one line.
    EXPECT_TRUE(logs.lines().empty()) << p << ": " << logs.lines().front();
  }
}

TEST(CodexRealFiles, OlderCLIToolsAreSummarised) {
  HistoryLoad h = LoadCodexJSONLHistory(kReal + "/codex-rollout/rollout-0.60.1-one-of-each-kind.jsonl");
  ASSERT_FALSE(h.Err);
  // The checks in the loop run only for matching events, so these counts prove that each kind was
  // really present.
  size_t shellCommands = 0, patches = 0, thinking = 0;
  for (const ConversationEvent& ev : h.Events) {
    if (ev.Kind == "tool_use" && ev.ToolName == "shell_command") {
      ++shellCommands;
      // A summary equal to the tool's name is the fallback, which would mean no command was found
      // in the arguments.
      EXPECT_NE(ev.ToolSummary, "shell_command") << ev.Text;
    }
    if (ev.Kind == "tool_use" && ev.ToolName == "apply_patch") {
      ++patches;
      // Shows the file named inside the patch, not the patch's first line.
      EXPECT_EQ(ev.ToolSummary, "Add File: index.html");
    }
    thinking += ev.Kind == "thinking";
  }
  EXPECT_GE(shellCommands, 1u);
  EXPECT_GE(patches, 1u);
  EXPECT_GE(thinking, 1u);  // reasoning whose summary is a list of objects
}

TEST(CodexRealFiles, CurrentCLITurnsOpenAndClose) {
  std::string dir = kReal + "/codex-0.169/exec/sessions/2026/12/15/";
  HistoryLoad h = LoadCodexJSONLHistory(dir + "rollout-2026-12-15T19-53-38-01a27b44-895a-7b70-846f-7716e8c1872b.jsonl");
  ASSERT_FALSE(h.Err);
  std::vector<Row> rows = RowsOf(h.Events);
  // front() and back() below need at least one row.
  ASSERT_FALSE(rows.empty());
  // The first and last events are bare statuses, so the turn is seen to open before anything is
  // shown and to close after everything else.
  EXPECT_EQ(rows.front(), (Row{"", "", "", "", "", "working"}));
  EXPECT_EQ(rows.back(), (Row{"", "", "", "", "", "standby"}));
  // Every tool output names its call's tool and shows the command's own output.
  int results = 0;
  for (const Row& r : rows) {
    if (r.Kind != "tool_result") continue;
    ++results;
    // A name here means that the call came earlier in the file and its id matched.
    EXPECT_FALSE(r.ToolName.empty()) << r;
    // An exact match, so a header line or JSON wrapper left around the output would fail it.
    EXPECT_EQ(r.Text, "hi") << r;
  }
  // Without a single result the loop above would have checked nothing.
  EXPECT_GT(results, 0);
}

}  // namespace
}  // namespace korvid::watcher
