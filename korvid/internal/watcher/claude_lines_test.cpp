/*
 * Turns transcript lines into conversation events and compares them with expected rows, first one
 * line at a time, then as whole history files. Nearly every check flattens the events to Row
 * values, so a single comparison covers their order, count, role, text, tool and status; fields a
 * Row lacks are checked on the event itself. Tests that need a file of their own write it into a
 * fresh temporary folder. The last group walks recorded CLI sessions, where minimum counts keep a
 * run that found too little from passing.
 */
#include "korvid/internal/watcher/claude_lines.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/fsutil.h"
#include "common/utf8.h"
#include "korvid/internal/watcher/claude_lines_test_util.h"
#include "korvid/internal/watcher/codex_lines.h"

namespace korvid::watcher {
namespace {

using testing::LogCapture;
using testing::Row;
using testing::RowsOf;

// KORV_SOURCE_DIR has to come from the build as a string literal. kReal further down is built from
// this string, and objects at namespace scope in one file are initialised in the order they are
// defined, so this must stay above it.
const std::string kFixtures = std::string(KORV_SOURCE_DIR) + "/tests/fixtures";

std::vector<Row> rowsOfLine(std::string_view line) { return RowsOf(parseLineEvents(line)); }

// Pins the mapping of a whole fixture file in file order. A row with only a status stands for an
// event that changes the agent's state and shows nothing, while a tool call's text is its name and
// summary in brackets.
TEST(ClaudeLines, TranscriptFixtureGivesEventsInOrder) {
  HistoryLoad h = LoadClaudeJSONLHistory(kFixtures + "/claude/transcript.jsonl");
  ASSERT_FALSE(h.Err) << h.Err.Message();
  std::vector<Row> want = {
      {"user", "list the files", "", "", "", "working"},
      {"assistant", "Let me look.", "", "", "", "working"},
      {"assistant", "[Bash: ls -la]", "tool_use", "Bash", "ls -la", "working"},
      {"assistant", "Running it.", "", "", "", "working"},
      {"assistant", "[Read: Read main.go:10-<nil>]", "tool_use", "Read", "Read main.go:10-<nil>", "working"},
      {"assistant", "[Task: explore]", "tool_use", "Task", "explore", "working"},
      {"assistant", "[Skill: commit --all]", "tool_use", "Skill", "", "working"},
      {"assistant", "Two files.", "", "", "", "standby"},
      {"assistant", "Set model to opus", "", "", "", "standby"},
      {"assistant", "Local command failed", "", "", "", "standby"},
      {"", "", "", "", "", "standby"},  // turn_duration ends the turn
      {"assistant", "Compacted", "", "", "", "standby"},
      {"assistant", "from codex", "", "", "", "standby"},
      {"user", "", "", "", "", "standby"},
  };
  // Comparing the vectors checks the count as well, so an extra or missing event fails here even
  // when all the others match.
  EXPECT_EQ(RowsOf(h.Events), want);

  // The tool-call fields the interactive parser and clients rely on.
  ASSERT_GE(h.Events.size(), 3u);
  // Index 2 is the "[Bash: ls -la]" row above. ToolUseInput is compared as text, so the order of
  // the keys and the absence of spaces count, while the row's summary holds just the command.
  const ConversationEvent& bash = h.Events[2];
  EXPECT_EQ(bash.ToolUseName, "Bash");
  EXPECT_EQ(bash.ToolUseID, "toolu_1");
  EXPECT_EQ(bash.ToolUseInput, R"({"command":"ls -la","description":"List"})");
}

// The stop reason sets the status of the text events only: null and "" mean the turn goes on,
// "end_turn" ends it, and "max_tokens" gives no status. The tool call between the texts is
// "working" in all four cases.
TEST(ClaudeLines, StopReasonDecidesTextStatus) {
  // Text stands on both sides of the tool call to show that the call splits it into two events and
  // that both take the status of the one stop_reason that follows the content.
  const std::string blocks =
      R"([{"type":"text","text":"one"},{"type":"tool_use","id":"t","name":"Bash","input":{"command":"ls"}},{"type":"text","text":"two"}])";
  struct Case {
    std::string stopReason;  // JSON text
    std::string textStatus;
  } cases[] = {{"null", "working"}, {R"("")", "working"}, {R"("end_turn")", "standby"}, {R"("max_tokens")", ""}};
  for (const Case& c : cases) {
    // stopReason is pasted in unquoted, which is how one table can hold both the JSON null and
    // JSON strings; the closing braces end the message and then the line.
    std::string line = R"({"type":"assistant","message":{"role":"assistant","content":)" + blocks +
                       R"(,"stop_reason":)" + c.stopReason + "}}";
    std::vector<Row> want = {{"assistant", "one", "", "", "", c.textStatus},
                             {"assistant", "[Bash: ls]", "tool_use", "Bash", "ls", "working"},
                             {"assistant", "two", "", "", "", c.textStatus}};
    EXPECT_EQ(rowsOfLine(line), want) << c.stopReason;
  }
}

// Each of these must give an empty list and not a placeholder event: results without text, blank
// text, content or messages of the wrong type, kinds of line that show nothing, and input that is
// no JSON object.
TEST(ClaudeLines, LinesWithoutEvents) {
  // In the user line with "content":5 the message itself is well formed, yet the wrong type of the
  // top-level key alone makes the whole line give nothing.
  const char* lines[] = {
      R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"x"}]}})",
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"  \n"}]}})",
      R"({"type":"assistant","message":{"role":"assistant","content":{"text":"object content"}}})",
      R"({"type":"assistant","message":{"role":"assistant"}})",
      R"({"type":"assistant","message":"not an object"})",
      R"({"type":"user","content":5,"message":{"role":"user","content":"top-level content of the wrong type"}})",
      R"({"type":"system","subtype":"local_command","content":"no tags here"})",
      R"({"type":"system","subtype":"informational","content":"x"})",
      R"({"type":"queue-operation","operation":"enqueue"})",
      R"({"type":"response_item","payload":{"type":"reasoning"}})",
      R"([1,2,3])",
      "",
  };
  for (const char* l : lines) EXPECT_TRUE(parseLineEvents(l).empty()) << l;
}

// The call with a null name gives no event of its own but still separates the text, so the result
// is "a" and "b" and not one event "ab". Both take "standby" from end_turn.
TEST(ClaudeLines, NamelessToolCallStillFlushesText) {
  // The pending text before a tool call with a non-text name is shown; text after it starts anew.
  std::string line =
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"a"},{"type":"tool_use","name":null},{"type":"text","text":"b"}],"stop_reason":"end_turn"}})";
  std::vector<Row> want = {{"assistant", "a", "", "", "", "standby"}, {"assistant", "b", "", "", "", "standby"}};
  EXPECT_EQ(rowsOfLine(line), want);
}

// A tool call gets the assistant's role even on a user line, but no status, whereas the text
// before it keeps the user's role and "working".
TEST(ClaudeLines, ToolCallOnUserLineHasNoStatus) {
  std::string line =
      R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"hi"},{"type":"tool_use","name":"Glob","input":"not an object"}]}})";
  auto evs = parseLineEvents(line);
  // The input is a string and not an object, so no pattern can be read from it and the summary is
  // "Glob " with its trailing space.
  std::vector<Row> want = {{"user", "hi", "", "", "", "working"},
                           {"assistant", "[Glob: Glob ]", "tool_use", "Glob", "Glob ", ""}};
  EXPECT_EQ(RowsOf(evs), want);
  // Guards the index below. An input that is no object is stored as "{}", so ToolUseInput still
  // holds a JSON object, and a missing id becomes an empty string.
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1].ToolUseInput, "{}");
  EXPECT_EQ(evs[1].ToolUseID, "");
}

// Only what stands between a pair of tags is shown, trimmed; text around the tags is dropped.
// Blank output is replaced by a fixed sentence, "Local command completed" for stdout and "Local
// command failed" for stderr.
TEST(ClaudeLines, LocalCommandContent) {
  struct Case {
    std::string content;
    // Without a value the content must give no event at all, as when the closing tag comes before
    // the opening one.
    std::optional<std::string> text;
  } cases[] = {
      {"<local-command-stdout></local-command-stdout>", "Local command completed"},
      {"<local-command-stdout> \n </local-command-stdout>", "Local command completed"},
      {"x<local-command-stdout> done </local-command-stdout>y", "done"},
      {"<local-command-stderr>bad flag</local-command-stderr>", "bad flag"},
      {"<local-command-stderr></local-command-stderr>", "Local command failed"},
      // An unclosed stdout falls through to stderr.
      {"<local-command-stdout>open<local-command-stderr>err</local-command-stderr>", "err"},
      {"</local-command-stdout><local-command-stdout>", std::nullopt},
      {"plain text", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<ConversationEvent> ev = parseLocalCommandContent(c.content);
    // Has to be an ASSERT: once both sides agree, an event that is present means c.text is present
    // too, so it can be dereferenced below.
    ASSERT_EQ(ev.has_value(), c.text.has_value()) << c.content;
    if (!ev) continue;
    // The extra parentheses around Row keep the preprocessor from taking the commas inside its
    // braces as separators between macro arguments.
    EXPECT_EQ(testing::RowOf(*ev), (Row{"assistant", *c.text, "", "", "", "standby"})) << c.content;
  }
}

// The role and the joined text are trimmed, and parts that are not text are left out, so "a", a
// refusal and "b" give "ab". Another role, blank text, text that is no string or another outer
// type gives no event.
TEST(ClaudeLines, CodexMessageLines) {
  struct Case {
    std::string line;
    std::optional<Row> want;
  } cases[] = {
      {R"({"type":"response_item","payload":{"type":"message","role":" user ","content":[{"type":"input_text","text":" hi "}]}})",
       Row{"user", "hi", "", "", "", "standby"}},
      {R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"a"},{"type":"refusal","text":"x"},{"type":"text","text":"b"}]}})",
       Row{"assistant", "ab", "", "", "", "standby"}},
      {R"({"type":"response_item","payload":{"type":"message","role":"developer","content":[{"type":"input_text","text":"x"}]}})",
       std::nullopt},
      {R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"  "}]}})",
       std::nullopt},
      {R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":7}]}})",
       std::nullopt},
      {R"({"type":"event_msg","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"x"}]}})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<ConversationEvent> ev = parseCodexLine(c.line);
    // Stops at a mismatch, so that c.want holds a row whenever ev holds an event and the next
    // check can dereference both.
    ASSERT_EQ(ev.has_value(), c.want.has_value()) << c.line;
    if (ev) EXPECT_EQ(testing::RowOf(*ev), *c.want) << c.line;
    // The Claude reader hands these lines over unchanged.
    EXPECT_EQ(rowsOfLine(c.line).size(), c.want ? 1u : 0u) << c.line;
  }
}

// Pins the exact wording of the summaries. Paths are cut to their last element, a key of the wrong
// type counts as missing, and an empty path gives ".", hence "Read ." for an empty input.
TEST(ClaudeLines, ToolSummaries) {
  // For Read, the offset decides whether a range is shown, and a missing or null limit is then
  // written "<nil>". Numbers from a million up take exponent form, so 100000 stays as it is while
  // 1000000 becomes 1e+06 and 1234567 becomes 1.234567e+06. An offset given as the string "5" is
  // printed without quotes.
  struct Case {
    std::string name, input, want;
  } cases[] = {
      {"Glob", R"({"pattern":"*.go","path":"/src"})", "Glob *.go in /src"},
      {"Glob", R"({"pattern":"*.go"})", "Glob *.go"},
      {"Grep", R"({"pattern":"todo","glob":"*.md"})", "Grep /todo/ *.md"},
      {"Grep", R"({"pattern":"todo","glob":3})", "Grep /todo/"},
      {"Read", R"({"file_path":"/a/b/c.go"})", "Read c.go"},
      {"Read", R"({"file_path":"/a/b/c.go","offset":10})", "Read c.go:10-<nil>"},
      {"Read", R"({"file_path":"c.go","offset":100000,"limit":1000000})", "Read c.go:100000-1e+06"},
      {"Read", R"({"file_path":"c.go","offset":1234567,"limit":2.5})", "Read c.go:1.234567e+06-2.5"},
      {"Read", R"({"file_path":"c.go","offset":"5","limit":null})", "Read c.go:5-<nil>"},
      {"Read", R"({})", "Read ."},
      {"Bash", R"({"command":"  ls  "})", "ls"},
      {"Bash", R"({"command":["ls"]})", ""},
      {"Edit", R"({"file_path":"/x/y/z.txt"})", "Edit z.txt"},
      {"Write", R"({"file_path":"/x/dir/"})", "Write dir"},
      {"Task", R"({"command":"x"})", ""},
      {"Bash", R"({"command":"cat > notes.md <<'EOF'\n# Notes\nEOF"})", "cat > notes.md <<'EOF'…"},
      {"MultiEdit", R"({"file_path":"/w/src/app.ts","edits":[]})", "MultiEdit app.ts"},
      {"Task", R"({"description":"Find the config","prompt":"Look everywhere","subagent_type":"Explore"})",
       "Find the config"},
      {"Agent", R"({"prompt":")" + std::string(90, 'p') + R"("})", std::string(80, 'p') + "..."},
      {"Agent", R"({"subagent_type":"Explore"})", "Explore"},
      {"TodoWrite", R"({"todos":[{"content":"a","status":"pending"}]})", "更新任务"},
      {"TaskList", R"({})", "查看任务列表"},
      {"TaskCreate", R"({"subject":"Write the parser","description":"d"})", "Write the parser"},
      {"TaskCreate", R"({"description":"Only a description"})", "Only a description"},
      {"TaskUpdate", R"({"taskId":"3","status":"completed"})", "#3 -> completed"},
      {"TaskUpdate", R"({"taskId":"3"})", "#3"},
      {"TaskGet", R"({"taskId":"4"})", "#4"},
  };
  for (const Case& c : cases) {
    common::Result<common::json::Object> in = common::json::ParseObject(c.input);
    // A Result that failed holds no object, so the test must stop here before *in is read.
    ASSERT_TRUE(in.ok()) << c.input;
    EXPECT_EQ(buildToolSummary(c.name, *in), c.want) << c.name << " " << c.input;
  }
}

// Lines the CLI writes in the user's role, each with what the phone must show and the status it
// gives: the command the user typed, a note of an interruption, or nothing at all.
TEST(ClaudeLines, UserRoleLinesTheCLIWroteItself) {
  // An empty want means that the line must give no event. A line flagged isMeta or
  // isCompactSummary, or holding a task notification, is of this kind; the flag counts only as a
  // real true, so false and "yes" leave the text as the user's own. A command gives "standby" and
  // ordinary text "working". The order of the command tags does not matter, and a missing slash is
  // added, so "review" with 42 becomes "/review 42".
  struct Case {
    std::string line;
    std::vector<Row> want;
  } cases[] = {
      {R"({"type":"user","message":{"role":"user","content":"Caveat: The messages below were generated by the user while running local commands."},"isMeta":true})",
       {}},
      {R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"Stop hook feedback:\nrun the linter"}]},"isMeta":true})",
       {}},
      {R"({"type":"user","message":{"role":"user","content":"This session is being continued from a previous conversation."},"isCompactSummary":true})",
       {}},
      {R"({"type":"user","message":{"role":"user","content":"<task-notification>\n<task-id>a1</task-id>\n<status>completed</status>\n</task-notification>"}})",
       {}},
      {R"({"type":"user","message":{"role":"user","content":"<command-name>/clear</command-name>\n            <command-message>clear</command-message>\n            <command-args></command-args>"}})",
       {{"user", "/clear", "", "", "", "standby"}}},
      {R"({"type":"user","message":{"role":"user","content":"<command-message>model</command-message>\n<command-name>/model</command-name>\n<command-args> opus </command-args>"}})",
       {{"user", "/model opus", "", "", "", "standby"}}},
      {R"({"type":"user","message":{"role":"user","content":"<command-name>review</command-name><command-args>42</command-args>"}})",
       {{"user", "/review 42", "", "", "", "standby"}}},
      {R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"[Request interrupted by user for tool use]"}]}})",
       {{"system", "Request interrupted by user for tool use", "", "", "", "standby"}}},
      {R"({"type":"user","message":{"role":"user","content":"[Request interrupted by user]"}})",
       {{"system", "Request interrupted by user", "", "", "", "standby"}}},
      {R"({"type":"user","message":{"role":"user","content":"<local-command-stdout>Set model to \u001b[1mopus\u001b[22m \u001b]0;title\u0007done</local-command-stdout>"}})",
       {{"assistant", "Set model to opus done", "", "", "", "standby"}}},
      {R"({"type":"system","subtype":"local_command","content":"<local-command-stdout>\u001b[2m\u001b[22m</local-command-stdout>"})",
       {{"assistant", "Local command completed", "", "", "", "standby"}}},
      // What the user typed stays theirs, brackets and tags included, and starts a turn.
      {R"({"type":"user","message":{"role":"user","content":"[Bash: ls] is what I saw"}})",
       {{"user", "[Bash: ls] is what I saw", "", "", "", "working"}}},
      {R"({"type":"user","message":{"role":"user","content":"why does <command-name> appear in the log?"}})",
       {{"user", "why does <command-name> appear in the log?", "", "", "", "working"}}},
      {R"({"type":"user","message":{"role":"user","content":"notes"},"isMeta":false})",
       {{"user", "notes", "", "", "", "working"}}},
      {R"({"type":"user","message":{"role":"user","content":"a flag of another type"},"isMeta":"yes"})",
       {{"user", "a flag of another type", "", "", "", "working"}}},
  };
  // In the coloured output the escape codes and the window title are removed before the text is
  // judged, so output made only of codes counts as empty and gives the "completed" sentence.
  for (const Case& c : cases) EXPECT_EQ(rowsOfLine(c.line), c.want) << c.line;
}

// The limit counts bytes and not characters, and unlike the agent prompt's summary the cut leaves
// no mark.
TEST(ClaudeLines, BashSummaryCutsAtSixtyBytesAndStaysValidUTF8) {
  common::json::Object in;
  std::string cmd(100, 'x');
  in["command"] = cmd;
  EXPECT_EQ(buildToolSummary("Bash", in), std::string(60, 'x'));
  // 中 takes three bytes in UTF-8, so it would fill bytes 60 to 62. Only one of them fits, and the
  // whole character goes, leaving 59 bytes.
  in["command"] = std::string(59, 'a') + "中文";  // the cut falls inside 中
  std::string s = buildToolSummary("Bash", in);
  EXPECT_TRUE(common::utf8::Valid(s));
  EXPECT_EQ(s, std::string(59, 'a'));
  // Here 57 + 3 = 60, so 中 just fits and only 文 is dropped. This catches a cut that removes one
  // character too many.
  in["command"] = std::string(57, 'a') + "中文";  // 中 ends exactly at byte 60
  EXPECT_EQ(buildToolSummary("Bash", in), std::string(57, 'a') + "中");
}

// Long lines take a faster path that must not change what any line gives.
TEST(ClaudeLines, LongLinesGiveTheSameEventsAsShortOnes) {
  // Collects the lines of both fixture transcripts and the templates below, so the comparison
  // covers ordinary lines as well as awkward ones.
  std::vector<std::string> lines;
  for (const char* f : {"/claude/transcript.jsonl", "/codex/rollout.jsonl"}) {
    std::ifstream in(kFixtures + f);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  // A tool result of more than 100,000 bytes, which gives no event itself but must not hide or
  // change the blocks and keys around it.
  const std::string bigResult =
      R"({"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":")" + std::string(100000, 'r') + R"("}]})";
  // The templates place the large result beside what a shortcut could read differently from a full
  // decode: keys in another case, a message given twice, a role that is no string, and a line
  // whose content lies outside the message.
  for (const char* l : {
           R"({"type":"user","message":{"role":"user","content":[%]}})",
           R"({"type":"user","message":{"role":"user","content":[%,{"type":"text","text":"after"}]}})",
           R"({"type":"assistant","message":{"role":"assistant","content":[%,{"type":"tool_use","name":"Bash","input":{"command":"ls"}}]}})",
           R"({"type":"user","message":{"role":"user","content":[%],"Content":"text"}})",
           R"({"type":"user","Type":"system","message":{"role":"user","content":[%,{"type":"text","text":"x"}]}})",
           R"({"type":"user","message":{"role":5,"content":[%,{"type":"text","text":"x"}]}})",
           R"({"type":"user","message":{"role":"user","content":[%]},"message":{"role":"user","content":"second"}})",
           R"({"TYPE":"assistant","MESSAGE":{"role":"assistant","CONTENT":[%,{"type":"text","text":"upper"}]}})",
           R"({"type":"system","subtype":"local_command","content":"<local-command-stdout>ok</local-command-stdout>","x":[%]})",
       }) {
    std::string line = l;
    // Only the first % is replaced, so a template must not hold another one before its
    // placeholder.
    line.replace(line.find('%'), 1, bigResult);
    lines.push_back(line);
  }
  // This opens an object and ends after a comma. Put in front of a line that has lost its own "{",
  // it makes one valid object with an extra first key and 70,000 bytes of filler.
  const std::string pad = R"({"pad":")" + std::string(70000, 'p') + R"(",)";
  size_t withEvents = 0;
  for (const std::string& l : lines) {
    // The padding works only on a line that starts with "{"; anything else would become broken
    // JSON.
    if (l.empty() || l.front() != '{') continue;
    std::string longer = pad + l.substr(1);
    // Compares two runs of the same reader instead of fixed rows, so new fixture lines need no
    // expected values here. The message shows just the first 200 bytes, as some lines are huge.
    EXPECT_EQ(rowsOfLine(longer), rowsOfLine(l)) << l.substr(0, 200);
    withEvents += !rowsOfLine(l).empty();
  }
  // Two empty results are equal too, so without this the test could pass having compared nothing.
  // The nine templates alone cannot reach 15, so fixture files that were not found also fail here.
  EXPECT_GE(withEvents, 15u);
}

// Gives each test its own new folder, so tests may use the same file names and still run side by
// side.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/claude_lines_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Replaces a file of that name if there is one and returns its full path. Binary mode keeps line
  // ends such as "\r\n" as given.
  std::string write(const std::string& name, const std::string& data) {
    std::string p = dir_ + "/" + name;
    // The stream is a temporary that is closed at the end of this statement, so the data can be
    // read as soon as the path is returned.
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  std::string dir_;
};

using ClaudeHistory = TempDir;

// A missing file must be recognisable by its error kind and also carry the full message with the
// path; no events come with it.
TEST_F(ClaudeHistory, MissingFileReturnsOpenError) {
  HistoryLoad h = LoadClaudeJSONLHistory(dir_ + "/nope.jsonl");
  ASSERT_TRUE(h.Err);
  EXPECT_TRUE(h.Err.Is(common::fs::ErrNotExist));
  EXPECT_EQ(h.Err.Message(), "open " + dir_ + "/nope.jsonl: no such file or directory");
  EXPECT_TRUE(h.Events.empty());
}

TEST_F(ClaudeHistory, ReadErrorIsReturned) {
  HistoryLoad h = LoadClaudeJSONLHistory(dir_);  // a folder is no transcript
  ASSERT_TRUE(h.Err);
  EXPECT_EQ(h.Err.Message(), "open " + dir_ + ": not a regular file");
  // The Codex reader must report the same folder in the same words.
  HistoryLoad c = LoadCodexJSONLHistory(dir_);
  EXPECT_EQ(c.Err.Message(), h.Err.Message());
}

TEST_F(ClaudeHistory, OverLongLineIsLoggedOncePassedOverAndHistoryGoesOn) {
  const std::string user = R"({"type":"user","message":{"role":"user","content":"%"}})";
  // Fills the text into the template and ends the line. The caller's text goes in unescaped, so it
  // must hold nothing that JSON would need escaped.
  auto userLine = [&](const std::string& text) {
    std::string l = user;
    l.replace(l.find('%'), 1, text);
    return l + "\n";
  };
  std::string huge = userLine(std::string(kLineBufferMax, 'z'));  // does not fit with its "\n"
  // Over-long lines stand between short ones to show that reading picks up again at the next line
  // each time. The last line has no "\n" and is still read by a whole-history load.
  std::string data = userLine("before") + huge + userLine("middle") + huge + userLine("after") +
                     R"({"type":"user","message":{"role":"user","content":"unterminated"}})";
  std::string path = write("long.jsonl", data);
  // Must exist before the load, or the message would be logged without being captured.
  LogCapture logs;
  HistoryLoad h = LoadClaudeJSONLHistory(path);
  EXPECT_FALSE(h.Err) << h.Err.Message();
  std::vector<Row> want = {{"user", "before", "", "", "", "working"},
                           {"user", "middle", "", "", "", "working"},
                           {"user", "after", "", "", "", "working"},
                           {"user", "unterminated", "", "", "", "working"}};
  EXPECT_EQ(RowsOf(h.Events), want);
  // The file holds two lines over the limit, yet its path may appear in the log only once.
  EXPECT_EQ(logs.Count(path), 1u);
}

// The counterpart to the over-long line: the limit includes the line end, so the text is sized as
// kLineBufferMax less 2 for "\r\n" and less the JSON around it.
TEST_F(ClaudeHistory, LineJustUnderTheLimitIsReadWhole) {
  const std::string head = R"({"type":"user","message":{"role":"user","content":")";
  const std::string tail = R"("}})";
  // With its "\r\n" the line fills the largest buffer exactly.
  std::string text(kLineBufferMax - 2 - head.size() - tail.size(), 'q');
  std::string path = write("edge.jsonl", head + text + tail + "\r\n");
  HistoryLoad h = LoadClaudeJSONLHistory(path);
  ASSERT_FALSE(h.Err);
  ASSERT_EQ(h.Events.size(), 1u);
  // An equal size shows that nothing was cut and that the "\r" did not end up in the text.
  // Comparing sizes keeps a failure from printing the whole line.
  EXPECT_EQ(h.Events[0].Text.size(), text.size());
}

// Files written by the real CLI.
const std::string kReal = kFixtures + "/real";

// The empty braces make the end-of-stream iterator. A file that cannot be opened gives an empty
// string, so callers have to check for that.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A mark counts only events that have text, so status-only events such as the end of a turn are
// left out here in the same way.
size_t withText(const std::vector<ConversationEvent>& evs) {
  return static_cast<size_t>(std::count_if(evs.begin(), evs.end(), [](const auto& e) { return !e.Text.empty(); }));
}

// A read from a mark either goes on where the mark is, giving exactly the events a whole read
// gives after it, or (the file is no longer the one marked) is a whole read; either way the
// count before and the events read make the whole history, nothing twice or missing.
TEST_F(ClaudeHistory, ReadsOnFromAMarkOnlyWhileTheFileHoldsIt) {
  // The excerpt must end with a newline: the mark then lies at the very end of the file, and text
  // added later starts a new line.
  const std::string real = readAll(kReal + "/claude-transcript/claude-2.0.55-excerpt.jsonl");
  ASSERT_FALSE(real.empty());
  ASSERT_EQ(real.back(), '\n');
  const std::string more = R"({"type":"user","message":{"role":"user","content":"one more"}})";
  // Stops inside the JSON string, so the line is neither complete nor valid until the missing
  // quote, braces and newline are added further down.
  const std::string half = R"({"type":"user","message":{"role":"user","content":"half)";
  std::string changed = real;
  // Flipping one bit keeps the length, so size alone cannot give the change away and the kept
  // bytes must be compared.
  changed[changed.size() - 20] ^= 1;  // within the bytes the mark keeps
  struct Case {
    const char* name;
    std::string after;  // the file once marked
    bool inPlace;       // written over the marked file, else a new file renamed over it
    bool resumes;
    size_t newRows;  // events of the lines past the mark
  };
  // "Cut shorter" ends after the last newline in the first half, so it still holds whole lines. In
  // the renamed case the old bytes are all there and only the file's identity differs, which must
  // be enough to force a whole read.
  const Case cases[] = {
      {"unchanged", real, true, true, 0},
      {"appended", real + more + "\n", true, true, 1},
      {"a line still being written", real + half, true, true, 0},
      {"cut shorter", real.substr(0, real.rfind('\n', real.size() / 2) + 1), true, false, 0},
      {"replaced by a file with the same start", real + more + "\n", false, false, 0},
      {"rewritten in place", changed + more + "\n", true, false, 0},
      {"cut and grown again in place", more + "\n" + real, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write("t.jsonl", real);
    HistoryLoad first = LoadClaudeJSONLHistory(path);
    ASSERT_FALSE(first.Err);
    EXPECT_EQ(first.EventsBefore, 0u);
    // The mark lies after the last complete line, which here is the end of the file.
    EXPECT_EQ(first.Mark.Offset, real.size());
    EXPECT_EQ(first.Mark.Events, withText(first.Events));
    if (c.inPlace) {
      // Truncating and writing through the same path keeps the same file, whereas the rename below
      // puts another file under that path.
      std::ofstream(path, std::ios::binary | std::ios::trunc) << c.after;
    } else {
      write("new.jsonl", c.after);
      ASSERT_EQ(::rename((dir_ + "/new.jsonl").c_str(), path.c_str()), 0);
    }
    // The reference for what follows: a plain read of the file as it is now.
    HistoryLoad whole = LoadClaudeJSONLHistory(path);
    HistoryLoad on = LoadClaudeJSONLHistoryFrom(path, first.Mark);
    ASSERT_FALSE(on.Err);
    EXPECT_EQ(on.EventsBefore > 0, c.resumes);
    // Events from before the mark plus those just read must equal a whole read. After a whole read
    // EventsBefore is 0, so the sum holds in both cases.
    EXPECT_EQ(on.EventsBefore + withText(on.Events), withText(whole.Events));
    if (c.resumes) {
      EXPECT_EQ(on.EventsBefore, first.Mark.Events);
      ASSERT_EQ(on.Events.size(), c.newRows);
      // A resumed read must give just the tail of the whole read, so the last newRows events are
      // taken from its end.
      EXPECT_EQ(RowsOf(on.Events), RowsOf({whole.Events.end() - static_cast<long>(c.newRows), whole.Events.end()}));
    } else {
      EXPECT_EQ(RowsOf(on.Events), RowsOf(whole.Events));
    }
    // A half-written line waits to be whole.
    const std::string complete = c.after.substr(0, c.after.rfind('\n') + 1);
    // The new mark must stop before the half line; an offset past it would lose that line's event
    // once it is finished.
    EXPECT_EQ(on.Mark.Offset, complete.size());
    // The complete lines go to a second file, so the file under test stays as it is for the step
    // below.
    EXPECT_EQ(on.Mark.Events, withText(LoadClaudeJSONLHistory(write("complete.jsonl", complete)).Events));

    if (c.after.back() != '\n') {
      // Finished later: its event is read once, from the mark taken while it was half.
      std::ofstream(path, std::ios::binary | std::ios::app) << "\"}}\n";
      HistoryLoad done = LoadClaudeJSONLHistoryFrom(path, on.Mark);
      EXPECT_EQ(done.EventsBefore, on.Mark.Events);
      ASSERT_EQ(done.Events.size(), 1u);
      EXPECT_EQ(done.Events[0].Text, "half");
      // The finished line is counted once, on top of the count taken while it was half written.
      EXPECT_EQ(done.Mark.Events, on.Mark.Events + 1);
    }
    // The next case must start with a newly made file and not write over this one.
    std::filesystem::remove(path);
  }
}

TEST(ClaudeRealFiles, EveryTranscriptReadsWithoutError) {
  size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(kReal)) {
    std::string p = e.path().string();
    if (!e.is_regular_file() || !p.ends_with(".jsonl")) continue;
    // Other .jsonl files lie under the same root, so only the two folders that hold Claude
    // transcripts are taken.
    if (p.find("/projects/") == std::string::npos && p.find("/claude-transcript/") == std::string::npos) continue;
    ++files;
    HistoryLoad h = LoadClaudeJSONLHistory(p);
    EXPECT_FALSE(h.Err) << p << ": " << h.Err.Message();
    EXPECT_FALSE(h.Events.empty()) << p;
    for (const ConversationEvent& ev : h.Events) EXPECT_TRUE(common::utf8::Valid(ev.Text)) << p;
  }
  // A path filter that no longer matched would leave the loop empty, and this makes that a
  // failure.
  EXPECT_GE(files, 9u);
}

// The fast path for long lines gives what the full decode gives on every line the CLI wrote.
TEST(ClaudeRealFiles, LongFormsOfRealLinesGiveTheSameEvents) {
  const std::string pad = R"({"pad":")" + std::string(70000, 'p') + R"(",)";
  size_t lines = 0, withEvents = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(kReal)) {
    std::string p = e.path().string();
    if (!e.is_regular_file() || !p.ends_with(".jsonl")) continue;
    if (p.find("/projects/") == std::string::npos && p.find("/claude-transcript/") == std::string::npos) continue;
    std::ifstream in(p);
    for (std::string l; std::getline(in, l);) {
      // Padding needs a line that starts with "{", since its first character is replaced by the
      // padding's own.
      if (l.size() < 2 || l.front() != '{') continue;
      std::vector<Row> want = rowsOfLine(l);
      EXPECT_EQ(rowsOfLine(pad + l.substr(1)), want) << p << ": " << l.substr(0, 200);
      ++lines;
      withEvents += !want.empty();
    }
  }
  // The first bound proves that enough lines were compared, the second that enough of them gave
  // events and not just two empty lists.
  EXPECT_GE(lines, 100u);
  EXPECT_GE(withEvents, 20u);
}

TEST(ClaudeRealFiles, OlderTranscriptExcerpt) {
  HistoryLoad h = LoadClaudeJSONLHistory(kReal + "/claude-transcript/claude-2.0.55-excerpt.jsonl");
  ASSERT_FALSE(h.Err);
  // Local-command output written as a user line is shown as the command's answer.
  bool sawModel = false;
  for (const ConversationEvent& ev : h.Events) {
    if (ev.Text.find("Set model to") == 0) {
      sawModel = true;
      EXPECT_EQ(ev.Role, "assistant");
      EXPECT_EQ(testing::RowOf(ev).Status, "standby");
    }
    // Checked on all events, so a raw tag fails the test wherever it shows up.
    EXPECT_EQ(ev.Text.find("<local-command-stdout>"), std::string::npos);
  }
  EXPECT_TRUE(sawModel);
  // Its last assistant lines are three tool calls, each "working" though stop_reason is null.
  size_t tools = 0;
  for (const ConversationEvent& ev : h.Events) {
    if (ev.Kind == "tool_use") {
      ++tools;
      EXPECT_EQ(testing::RowOf(ev).Status, "working");
      EXPECT_EQ(ev.Text.front(), '[');
    }
  }
  EXPECT_EQ(tools, 3u);
}

TEST(ClaudeRealFiles, CurrentTranscriptEndsTheTurnWithStandby) {
  // The print-mode run of "echo hi": user prompt, a Bash call, the answer, then the turn's end.
  std::string path = kReal +
                     "/claude-2.1.328/print/p3-bash/projects/-home-dev-proj/"
                     "5609a85c-1c71-4e71-9f87-5b1aea530dfe.jsonl";
  HistoryLoad h = LoadClaudeJSONLHistory(path);
  ASSERT_FALSE(h.Err);
  std::vector<Row> rows = RowsOf(h.Events);
  ASSERT_FALSE(rows.empty());
  bool sawBash = false;
  // Other tools may appear in the session, but every Bash call must show this one command; the
  // flag makes the test fail when there is none.
  for (const Row& r : rows) {
    if (r.Kind == "tool_use" && r.ToolName == "Bash") {
      sawBash = true;
      EXPECT_EQ(r.ToolSummary, "echo hi");
    }
  }
  EXPECT_TRUE(sawBash);
  // The last event decides what state the session is left in, so it must be the one that ends the
  // turn.
  EXPECT_EQ(rows.back().Status, "standby") << rows.back();
}

TEST(ClaudeRealFiles, TurnDurationLinesEndEachTurn) {
  // An interactive session of five turns: each ends with a turn_duration line.
  HistoryLoad h = LoadClaudeJSONLHistory(kReal +
                                         "/claude-2.1.328/tui/projects/-home-dev-tproj/"
                                         "e0136565-7fd0-43a7-80a6-55724b6acf10.jsonl");
  ASSERT_FALSE(h.Err);
  size_t turnEnds = 0;
  // The comparison binds tighter than +=, so each event that holds nothing but "standby" adds one.
  // Answers that carry "standby" have a role and text and are not counted.
  for (const Row& r : RowsOf(h.Events)) turnEnds += r == Row{"", "", "", "", "", "standby"};
  EXPECT_EQ(turnEnds, 5u);
  ASSERT_FALSE(h.Events.empty());
  EXPECT_EQ(testing::RowOf(h.Events.back()).Status, "standby");
}

}  // namespace
}  // namespace korvid::watcher
