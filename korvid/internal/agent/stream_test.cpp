/*
 * Checks line parsing against fixture files and lines written here, then both summary builders
 * through tables of tool name, text and expected summary. The parser tests look at which lines are
 * accepted and at the exact bytes of the raw fields. The summary tests cover the fallbacks, the
 * line and byte limits, and cuts that fall inside a character. The parser comes from P()
 * throughout, and fixtures are read from the source tree.
 */
#include "korvid/internal/agent/stream.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "common/fsutil.h"
#include "common/utf8.h"

namespace korvid::agent {
namespace {

// File names are appended directly, so both folders must end in a slash.
const std::string kStreamFixtures = std::string(KORV_SOURCE_DIR) + "/tests/fixtures/stream/";
const std::string kReal = std::string(KORV_SOURCE_DIR) + "/tests/fixtures/real/";

// A file that cannot be opened gives an empty list and no error; the tests of accepted lines
// notice that through their counts.
std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

const StreamParser& P() { return DefaultStreamParser(); }

TEST(StreamParser, AcceptsEveryKnownTypeAndKeepsAllKeysInRaw) {
  std::vector<std::string> lines = linesOf(kStreamFixtures + "accepted.jsonl");
  ASSERT_EQ(lines.size(), 16u);
  std::set<std::string> types;
  for (const std::string& l : lines) {
    std::optional<StreamJSONEvent> ev = P().TryParseStreamJSON(l);
    ASSERT_TRUE(ev) << l;
    types.insert(ev->Type);
    // Raw is the whole line: every key, known or not, with its value.
    auto whole = common::json::ParseObject(common::utf8::TrimSpace(l));
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(ev->Raw, *whole) << l;
  }
  // Together with the 16 lines above, 16 different types mean that no type appears twice, so the
  // fixture covers the whole accepted list.
  EXPECT_EQ(types.size(), 16u);
}

TEST(StreamParser, FieldsOfAcceptedLines) {
  auto ev = P().TryParseStreamJSON(R"({"type":"tool_use","name":"Bash","input":{"command":"ls","b":[1,2]},"id":"t1"})");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Name, "Bash");
  // Compared as text, not as parsed JSON, so a change in spacing or key order would fail.
  EXPECT_EQ(ev->Input, R"({"command":"ls","b":[1,2]})");
  EXPECT_EQ(ev->Output, "");  // absent
  // "id" has no field of its own in the event; Raw is the only place to find it.
  EXPECT_EQ(ev->Raw.at("id"), "t1");

  ev = P().TryParseStreamJSON(R"({"type":"result","session_id":"s-1","error":null,"output":null,"Timestamp":"T"})");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->SessionID, "s-1");
  EXPECT_EQ(ev->Error, "");
  EXPECT_EQ(ev->Output, "null");    // a null raw value stays visible
  EXPECT_EQ(ev->Timestamp, "T");    // keys match without regard to case
  EXPECT_EQ(ev->Message, "");

  ev = P().TryParseStreamJSON(R"({"type":"message","role":"assistant","content":"a <b> & c \u00e9"})");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Role, "assistant");
  EXPECT_EQ(ev->Content, R"("a <b> & c \u00e9")");
}

TEST(StreamParser, RawFieldsAreTheLineBytes) {
  // Nothing re-escaped (<, &, \u escapes), no digit of a long number lost, the CLI's spacing
  // kept, nested values whole; a key in another case still finds its value.
  const std::string output = R"({ "stdout": "<b>bold</b> & \u00e9\n", "n": 123456789012345678901234567890 })";
  // The text value holds closing brackets and an escaped quote, so a scan that counted brackets
  // inside strings would end the value too early. 1.50 must keep its last zero.
  const std::string message = R"({"role":"assistant","content":[{"type":"text","text":"} ] \" {"}],"usage":{"n":1.50}})";
  // The spaces around the colons and commas lie outside the values and must not show up in the
  // fields. "Output" is capitalized to test the key lookup of the raw scan as well.
  const std::string line = R"({"type":"tool_result", "Output" : )" + output + R"( , "message":)" + message +
                           R"(,"input":[1, 2.0e3 ,-0.5],"content":null})";
  auto ev = P().TryParseStreamJSON(line);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Output, output);
  EXPECT_EQ(ev->Message, message);
  EXPECT_EQ(ev->Input, "[1, 2.0e3 ,-0.5]");
  EXPECT_EQ(ev->Content, "null");
  // The output starts with a brace, so it is not unwrapped. Its \n is still an escape of two
  // characters, which makes it a single line, and it is under 300 bytes, so it comes back whole.
  EXPECT_EQ(P().BuildToolResultSummary("Other", ev->Output), output);
}

TEST(StreamParser, RejectsOtherLines) {
  std::vector<std::string> lines = linesOf(kStreamFixtures + "rejected.jsonl");
  // These two are empty once trimmed and are refused before any parsing.
  lines.push_back("");
  lines.push_back("   \t ");
  for (const std::string& l : lines) EXPECT_FALSE(P().TryParseStreamJSON(l)) << l;
}

TEST(StreamParser, RealPrintModeOutputIsAccepted) {
  // Every line the real CLI prints in print mode, except the kinds the daemon has no use for.
  const std::set<std::string> ignored = {"rate_limit_event", "control_response"};
  size_t accepted = 0;
  for (const char* f : {"claude-2.1.328/print/p3-bash/stdout.jsonl", "claude-2.1.328/print/p8-subagent/stdout.jsonl",
                        "claude-2.1.328/stdio/s1-allow-with-input.stdout.jsonl", "claude-stream-json/protocol-samples.jsonl",
                        "claude-stream-json/control_request-can_use_tool.jsonl"}) {
    for (const std::string& l : linesOf(kReal + f)) {
      // Blank lines are skipped because the parse below has to succeed for each line that is left.
      if (common::utf8::TrimSpace(l).empty()) continue;
      auto obj = common::json::ParseObject(l);
      ASSERT_TRUE(obj.ok()) << f;
      std::string type = common::json::GetString(*obj, "type");
      std::optional<StreamJSONEvent> ev = P().TryParseStreamJSON(l);
      // Checked in both directions: a type in `ignored` must be refused and any other accepted, so
      // a fixture with a new line type fails here until it is put in one of the two lists.
      EXPECT_EQ(ev.has_value(), !ignored.contains(type)) << f << ": " << l.substr(0, 120);
      accepted += ev.has_value();
    }
  }
  // Without this, missing fixture files would let the loops pass with nothing checked.
  EXPECT_GT(accepted, 50u);
}

TEST(StreamParser, ToolInputSummaries) {
  // Longer than the limits they test: 150 bytes against 100 for a Bash command, 90 against the 80
  // expected for an Agent's prompt.
  const std::string cmd150(150, 'x');
  const std::string prompt90(90, 'p');
  // The input is handed over as raw text, so rows can also hold what is no JSON object. Such input
  // gives "…" for a named tool and an empty summary when the name is empty too. A nameless tool
  // with a usable text field still gets that text.
  struct Case {
    std::string name, input, want;
  } cases[] = {
      {"Glob", R"({"pattern":"**/*.go"})", "**/*.go"},
      {"Glob", R"({"path":"/src"})", "/src"},  // falls back to another text field
      {"Glob", R"({"limit":3})", "…"},
      {"Grep", R"({"pattern":"TODO"})", "pattern: TODO"},
      {"Read", R"({"file_path":"/a/b.go"})", "/a/b.go"},
      {"Edit", R"({"file_path":"/a/c.go","old_string":"x"})", "/a/c.go"},
      {"Bash", R"({"command":")" + std::string(100, 'x') + R"("})", std::string(100, 'x')},
      {"Bash", R"({"command":")" + cmd150 + R"("})", std::string(100, 'x') + "..."},
      {"Agent", R"({"description":"explore","prompt":"p"})", "explore"},
      {"Agent", R"({"prompt":")" + prompt90 + R"("})", std::string(80, 'p') + "..."},
      {"Agent", R"({"subagent_type":"general"})", "general"},
      {"TaskList", R"({})", "查看任务列表"},
      {"TodoWrite", R"({"todos":[]})", "更新任务"},
      {"WebFetch", R"({"url":"https://x.test"})", "https://x.test"},
      {"WebSearch", R"({"query":"c++"})", "c++"},
      {"TaskCreate", R"({"description":"d"})", "d"},
      {"TaskCreate", R"({"subject":"s","description":"d"})", "s"},
      {"TaskUpdate", R"({"taskId":"3","status":"done"})", "#3 -> done"},
      {"TaskUpdate", R"({"taskId":"3"})", "#3"},
      {"TaskUpdate", R"({"status":"done"})", "done"},
      {"TaskUpdate", R"({"taskId":3,"status":"done"})", "done"},  // a number is not a value here
      {"SendMessage", R"({"summary":"hi","to":"bob"})", "-> bob: hi"},
      {"SendMessage", R"({"summary":"hi"})", "hi"},
      {"SendMessage", R"({"to":"bob"})", "-> bob"},
      {"NotebookEdit", R"({"notebook_path":"n.ipynb"})", "n.ipynb"},
      {"Mystery", R"({"n":1,"text":")" + std::string(81, 'm') + R"("})", std::string(80, 'm') + "..."},
      {"Mystery", R"({"text":""})", "…"},
      {"Bash", "null", "…"},
      {"Bash", "[1,2]", "…"},
      {"Bash", "not json", "…"},
      {"Bash", "", "…"},
      {"", "", ""},
      {"", R"({"a":"b"})", "b"},
      // One line each, whatever the input holds.
      {"Bash", R"({"command":"cat > a.txt <<'EOF'\nhello\nEOF"})", "cat > a.txt <<'EOF'…"},
      {"Bash", R"({"command":" ls "})", " ls "},
      {"Agent", R"({"description":"Find it\nthen report"})", "Find it…"},
      {"Task", R"({"description":"explore","prompt":"p"})", "explore"},
      {"Mystery", R"({"text":"first\nsecond"})", "first…"},
  };
  // Name and input are printed on failure, since the rows have no other label.
  for (const Case& c : cases) EXPECT_EQ(P().BuildToolInputSummary(c.name, c.input), c.want) << c.name << " " << c.input;
}

TEST(StreamParser, InputSummaryCutInsideCharacterStaysValidUTF8) {
  // 99 ASCII bytes then 中: the 100-byte cut falls inside it.
  std::string cmd = std::string(99, 'a') + "中文";
  std::string s = P().BuildToolInputSummary("Bash", R"({"command":")" + cmd + R"("})");
  EXPECT_TRUE(common::utf8::Valid(s));
  // 中 takes three bytes and only one would fit, so the whole character goes and 99 bytes are left
  // before the mark.
  EXPECT_EQ(s, std::string(99, 'a') + "...");
}

TEST(StreamParser, ToolResultSummaries) {
  // numbered(2, "l") gives "l1\nl2\n". The newline at the end must not count as one more line.
  auto numbered = [](int n, const std::string& prefix) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += prefix + std::to_string(i) + "\n";
    return s;
  };
  std::string longLine(120, 'L');
  std::string tenLong;
  // Only the first three of these lines are joined. The cut at 300 bytes then keeps 120 + 1 + 120
  // + 1 + 58, which is why the expected text has its line breaks at 120 and 241.
  for (int i = 0; i < 10; ++i) tenLong += longLine + "\n";
  // In raw literals \n is a JSON escape that the builder has to decode; in ordinary literals it is
  // a real line break. Bash has rows on both sides of its limit: 5 lines come back whole, 8 are
  // cut to 5 with a total.
  struct Case {
    std::string name, output, want;
  } cases[] = {
      {"Bash", "", "(no output)"},
      {"Bash", "  \n\t ", "(no output)"},
      {"Grep", "a.go\n\n b.go\n   \nc.go", "3 matches"},
      {"Read", numbered(12, "line"), "12 lines"},
      {"Edit", "anything at all", "done"},
      {"Write", "\"ok\"", "done"},
      {"Bash", R"("first\nsecond")", "first\nsecond"},
      {"Bash", R"("not closed)", "\"not closed"},
      {"Bash", numbered(5, "l"), "l1\nl2\nl3\nl4\nl5"},
      {"Bash", numbered(8, "l"), "l1\nl2\nl3\nl4\nl5\n... (8 lines total)"},
      {"Bash", "first\n  indented  \n\nnext", "first\n  indented  \nnext"},
      {"Other", "one\ntwo", "one\ntwo"},
      {"", numbered(4, "x"), "x1\nx2\nx3\n... (4 lines total)"},
      {"Other", tenLong, std::string(300, 'L').replace(120, 1, "\n").replace(241, 1, "\n") + "...\n... (10 lines total)"},
      {"Other", R"({"stdout":"x"})", R"({"stdout":"x"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(P().BuildToolResultSummary(c.name, c.output), c.want) << c.name << " " << c.output;
  }
}

// The same boundary at the 300-byte limit for other tools: the first byte of 中 would be the 300th.
// The output is a single line, so no total follows the mark.
TEST(StreamParser, ResultSummaryCutInsideCharacterStaysValidUTF8) {
  std::string out = std::string(299, 'a') + "中文";
  std::string s = P().BuildToolResultSummary("Other", out);
  EXPECT_TRUE(common::utf8::Valid(s));
  EXPECT_EQ(s, std::string(299, 'a') + "...");
}

}  // namespace
}  // namespace korvid::agent
