#include "korvid/internal/watcher/claude_line_fields.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>

#include "korvid/internal/watcher/claude_lines.h"

namespace korvid::watcher {

void PrintTo(const ClaudeLineFields& f, std::ostream* os) {
  *os << "{type=" << ::testing::PrintToString(f.type) << " subtype=" << f.subtype << " content=" << f.content
      << " message=" << f.hasMessage << " role=" << f.role << " stop=" << f.stopReason
      << " kind=" << static_cast<int>(f.messageContent) << " text=" << ::testing::PrintToString(f.contentText)
      << " cli=" << f.cliWritten << " blocks=[";
  for (const ClaudeBlock& b : f.blocks) {
    *os << "{" << static_cast<int>(b.type) << " text=" << ::testing::PrintToString(b.text)
        << " name=" << ::testing::PrintToString(b.name) << " input=" << common::json::Marshal(b.input)
        << " id=" << b.id << " result=" << b.toolUseID << "}";
  }
  *os << "]}";
}

namespace {

namespace json = common::json;

// What the parsed document gives; nothing when the line does not parse or decode.
std::optional<ClaudeLineFields> documentFields(std::string_view line) {
  auto parsed = json::ParseObject(line);
  if (!parsed.ok()) return std::nullopt;
  return ClaudeLineFieldsOf(*parsed);
}

// Where the scanner reads a line, it reads what the document holds; where it declines, the
// line is one it must not guess at.
TEST(ClaudeLineFields, ScannerReadsWhatTheDocumentHoldsOrDeclines) {
  const std::string big(300, 'x');
  struct Case {
    std::string line;
    bool scanned;
  } cases[] = {
      // Escapes in the fields kept, and characters written as they are.
      {R"({"type":"user","message":{"role":"user","content":"a\nb\tc \"q\" back\\slash \/ \b\f\r \u00e9\u20ac \ud83d\ude00 \u0000 end"}})", true},
      {"{\"type\":\"assistant\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE4\xB8\xAD\"}]}}", true},
      {"{\"type\":\"assistant\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"bad \xFF\xC3 bytes\"}]}}", true},
      {R"({"type":"user","message":{"role":"us\u0065r","content":[{"type":"te\u0078t","text":"x"}]},"\u0074ype":"x"})", false},
      // Bodies passed over: escaped quotes and backslashes (one right before the closing quote, one
      // on each side of an eight-byte step), escapes of every kind, a lone surrogate.
      {R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"say \"hi\" \\\" \\\\\\\"\\" ,"toolUseResult":"\"}"}]},"toolUseResult":{"stdout":"1234567\"1234567\\12345678\\\\\"","stderr":"\ud800 \u00e9 \n \/","n":[-0.5e+10,1E5,0,123,true,false,null,{}, []]}})", true},
      {R"({"type":"assistant","message":{"role":"assistant","content":[{"text":"before its type","type":"text"},{"type":"thinking","thinking":")" + big + R"("},"a string",7,{"type":5,"text":"typeless"},{"type":"tool_use","id":"toolu_2","name":"Bash","input":{"command":"ls \"-la\"","n":1.5,"deep":{"a":[1,{"b":"\u00e9"}]}}}],"stop_reason":"end_turn"}})", true},
      {R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","name":7,"input":"not an object","id":5},{"type":"text","text":9}]}})", true},
      {R"({"type":"system","subtype":"local_command","content":"<local-command-stdout>\u001b[1mok\u001b[0m</local-command-stdout>"})", true},
      {R"({"type":"user","isMeta":true,"message":{"role":"user","content":"caveat"}})", true},
      {R"({"type":"user","isMeta":"true","isCompactSummary":1,"message":{"role":"user","content":"typed"}})", true},
      {R"({"type":"assistant","message":null})", true},
      {R"({"type":"assistant","message":{"role":null,"content":null,"stop_reason":null}})", true},
      {R"({"type":"assistant","message":{"role":"assistant","content":{"text":"object"}}})", true},
      {" \t{ \"type\" : \"user\" , \"message\" : { \"role\" : \"user\" , \"content\" : [ ] } } \t", true},
      // A lone surrogate in a field kept: the document reads it as U+FFFD, after a second pass.
      {R"({"type":"user","message":{"role":"user","content":"half \ud83d of a pair"}})", false},
      {R"({"type":"user","message":{"role":"user","content":"low \udc00 first"}})", false},
      // Keys the document reads without regard to case, or given twice.
      {R"({"Type":"user","message":{"role":"user","content":"x"}})", false},
      {R"({"type":"user","message":{"Role":"user","content":"x"}})", false},
      {R"({"type":"user","message":{"role":"user","content":"x"},"message":{"role":"user","content":"y"}})", false},
      {R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"a","text":"b"}]}})", false},
      // Fields of another type, and Codex lines.
      {R"({"type":5,"message":{"role":"user","content":"x"}})", false},
      {R"({"type":"user","content":[1],"message":{"role":"user","content":"x"}})", false},
      {R"({"type":"user","message":"text"})", false},
      {R"({"timestamp":"t","type":"response_item","payload":{"type":"message","role":"user","content":[]}})", false},
      // Not a line the document reads at all: torn, raw control bytes, bad escapes or numbers,
      // something after the object, nesting past the scanner's depth.
      {R"({"type":"user","message":{"role":"user","content":"torn here)", false},
      {"{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\",\"content\":\"tab\there\"}]}}", false},
      {R"({"type":"user","x":"\q","message":{"role":"user","content":"x"}})", false},
      {R"({"type":"user","x":"\u12g4","message":{"role":"user","content":"x"}})", false},
      {R"({"type":"user","x":01,"message":{"role":"user","content":"x"}})", false},
      {R"({"type":"user","x":1.,"message":{"role":"user","content":"x"}})", false},
      {R"({"type":"user","x":[1,],"message":{"role":"user","content":"x"}})", false},
      {R"({"type":"user","message":{"role":"user","content":"x"}} {})", false},
      {R"({"type":"user","x":)" + std::string(70, '[') + std::string(70, ']') + R"(,"message":{"role":"user","content":"deep"}})", false},
  };
  for (const Case& c : cases) {
    std::optional<ClaudeLineFields> scanned = ScanClaudeLine(c.line);
    EXPECT_EQ(scanned.has_value(), c.scanned) << c.line;
    if (scanned) EXPECT_EQ(scanned, documentFields(c.line)) << c.line;
  }

  // The lines declined still give the document's events.
  EXPECT_EQ(parseLineEvents(R"({"type":"user","message":{"role":"user","content":"half \ud83d of a pair"}})").at(0).Text,
            "half \xEF\xBF\xBD of a pair");
  EXPECT_EQ(parseLineEvents(R"({"Type":"user","message":{"role":"user","content":"x"}})").at(0).Text, "x");
  EXPECT_EQ(parseLineEvents(cases[std::size(cases) - 1].line).at(0).Text, "deep");
  EXPECT_TRUE(parseLineEvents(R"({"type":"user","message":{"role":"user","content":"torn here)").empty());
}

// A quote, backslash or control byte is found wherever it stands in a body passed over, in the
// wide steps and in the tail.
TEST(ClaudeLineFields, EveryPlaceOfAStopInASkippedBodyIsFound) {
  struct Mark {
    std::string text;
    bool scanned;
  } marks[] = {{R"(\")", true}, {R"(\\)", true}, {R"(\u0041)", true}, {R"(")", false}, {"\t", false}, {"\x01", false}};
  for (size_t at = 0; at < 40; ++at) {
    for (const Mark& m : marks) {
      const std::string body = std::string(at, 'a') + m.text + std::string(40 - at, 'b');
      const std::string line = R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":")" +
                               body + R"(","tool_use_id":"id"}]}})";
      std::optional<ClaudeLineFields> scanned = ScanClaudeLine(line);
      ASSERT_EQ(scanned.has_value(), m.scanned) << line;
      EXPECT_EQ(scanned, documentFields(line)) << line;
    }
  }
}

// Every line the CLIs wrote in the recorded transcripts is read by the scanner, as the document
// reads it.
TEST(ClaudeLineFields, ScannerReadsEveryRecordedLine) {
  const std::string fixtures = std::string(KORV_SOURCE_DIR) + "/tests/fixtures";
  size_t lines = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(fixtures)) {
    const std::string p = e.path().string();
    if (!e.is_regular_file() || !p.ends_with(".jsonl")) continue;
    if (p.find("/claude/") == std::string::npos && p.find("/projects/") == std::string::npos &&
        p.find("/claude-transcript/") == std::string::npos) {
      continue;
    }
    std::ifstream in(p);
    for (std::string l; std::getline(in, l);) {
      std::optional<ClaudeLineFields> doc = documentFields(l);
      if (!doc || IsCodexLineKind(doc->type)) continue;
      ++lines;
      EXPECT_EQ(ScanClaudeLine(l), doc) << p << ": " << l.substr(0, 300);
    }
  }
  EXPECT_GE(lines, 100u);
}

}  // namespace
}  // namespace korvid::watcher
