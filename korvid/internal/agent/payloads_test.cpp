/*
 * Checks which tool calls are recognised as questions, plans or escalation requests, and what JSON
 * they turn into. Most tests go through ParseInteractiveToolUse and compare either the exact bytes
 * from MarshalJSON or the parsed object from PayloadObject with a fixture file or a literal. The
 * table-driven ones add the failing input to the message, so a row can be found from the output.
 * The tests share nothing but the constant fixture path and can run in any order.
 */
#include "korvid/internal/agent/payloads.h"

#include <gtest/gtest.h>

#include <optional>

#include "common/fsutil.h"
#include "common/utf8.h"

namespace korvid::agent {
namespace {

namespace json = common::json;

// Ends in a slash because fixture() appends the name as it is.
const std::string kFixtures = std::string(KORV_SOURCE_DIR) + "/tests/fixtures/";

// Trimming keeps a final newline in the file from breaking byte-for-byte comparisons. ASSERT_TRUE
// works only in functions returning void, so an unreadable file is recorded as a failure here and
// the test goes on with empty text.
std::string fixture(const std::string& name) {
  common::Result<std::string> data = common::fs::ReadFile(kFixtures + name);
  EXPECT_TRUE(data.ok()) << name;
  return data.ok() ? std::string(common::utf8::TrimSpace(*data)) : std::string();
}

TEST(InteractivePayloads, AskUserQuestionMatchesFixture) {
  // The id is passed apart from the input, so the payload fixture has to carry the same toolu_ask.
  auto it = ParseInteractiveToolUse("AskUserQuestion", "toolu_ask", fixture("claude/ask_user_question.input.json"));
  // A failed ASSERT leaves the test, which keeps the lines below from dereferencing an empty
  // optional.
  ASSERT_TRUE(it);
  EXPECT_EQ(it->Kind, "ask_user_question");
  // std::get throws if the variant holds another alternative, so this also checks that the payload
  // type agrees with the kind.
  const auto& p = std::get<AskUserQuestionPayload>(it->Payload);
  // Bytes as clients receive them: empty header/description/preview left out, multi_select and
  // options always there.
  EXPECT_EQ(p.MarshalJSON(), fixture("claude/ask_user_question.payload.json"));
  EXPECT_EQ(it->PayloadObject(), *json::ParseObject(fixture("claude/ask_user_question.payload.json")));
}

TEST(InteractivePayloads, ExitPlanModeMatchesFixture) {
  auto it = ParseInteractiveToolUse("ExitPlanMode", "toolu_plan", fixture("claude/exit_plan_mode.input.json"));
  ASSERT_TRUE(it);
  EXPECT_EQ(it->Kind, "exit_plan_mode");
  EXPECT_EQ(std::get<ExitPlanModePayload>(it->Payload).MarshalJSON(), fixture("claude/exit_plan_mode.payload.json"));

  // An input with nothing set is still a plan, unlike a question call without questions.
  it = ParseInteractiveToolUse("ExitPlanMode", "p2", "{}");
  ASSERT_TRUE(it);
  EXPECT_EQ(it->PayloadObject(), *json::ParseObject(R"({"tool_use_id":"p2","plan":""})"));
}

TEST(InteractivePayloads, CodexEscalationBecomesPermissionRequest) {
  auto it = ParseInteractiveToolUse("exec_command", "call_esc", fixture("codex/escalation.input.json"));
  ASSERT_TRUE(it);
  EXPECT_EQ(it->Kind, "permission_request");
  // The whole object can be compared with a fixed file because the parser leaves Timestamp at 0
  // and does not read the clock.
  EXPECT_EQ(it->PayloadObject(), *json::ParseObject(fixture("codex/escalation.payload.json")));
  // What the RPC layer types for each answer.
  const auto& req = std::get<PermissionRequest>(it->Payload);
  // Must stop the test on a wrong size, since the lines below index into the list.
  ASSERT_EQ(req.Options.size(), 3u);
  EXPECT_EQ(req.Options[0].Key, "1");
  EXPECT_EQ(req.Options[2].Behavior, "deny");
}

// The first seven rows fail on a marker that is absent, different, in the wrong case or inside a
// list, on a cmd of the wrong type, or on input that is not JSON. The next four pass, two for each
// ToolName. The last two carry the marker under names the dispatcher does not match.
TEST(InteractivePayloads, EscalationOnlyWithTheMarker) {
  struct Case {
    std::string name, input;
    bool recognised;
    std::string toolName;
  } cases[] = {
      {"exec_command", R"({"cmd":"ls"})", false, ""},
      {"exec_command", R"({"cmd":"ls","sandbox_permissions":"use_default"})", false, ""},
      {"exec_command", R"({"cmd":"ls","sandbox_permissions":"REQUIRE_ESCALATED"})", false, ""},
      {"exec_command", R"({"cmd":"ls","sandbox_permissions":["require_escalated"]})", false, ""},
      {"exec_command", R"({"cmd":5,"sandbox_permissions":"require_escalated"})", false, ""},
      {"exec_command", "", false, ""},
      {"exec_command", "not json", false, ""},
      {"exec_command", R"({"cmd":"ls","sandbox_permissions":"require_escalated"})", true, "Bash"},
      {"write_stdin", R"({"sandbox_permissions":"require_escalated"})", true, "Bash"},
      {"write_file", R"({"path":"/etc/x","sandbox_permissions":"require_escalated"})", true, "Write"},
      {"apply_patch", R"({"sandbox_permissions":"require_escalated"})", true, "Write"},
      {"Bash", R"({"command":"ls","sandbox_permissions":"require_escalated"})", false, ""},
      {"Write", R"({"sandbox_permissions":"require_escalated"})", false, ""},
  };
  for (const Case& c : cases) {
    auto it = ParseInteractiveToolUse(c.name, "id", c.input);
    ASSERT_EQ(it.has_value(), c.recognised) << c.name << " " << c.input;
    // Rows that are not recognised have no request to look at, so their toolName stays empty.
    if (it) EXPECT_EQ(std::get<PermissionRequest>(it->Payload).ToolName, c.toolName) << c.name;
  }
}

// The rows show what is left out and what is kept: empty strings and a null session_id disappear,
// while a number or a nested object under session_id comes through unchanged.
TEST(InteractivePayloads, EscalationInputMap) {
  struct Case {
    std::string input, want;
  } cases[] = {
      {R"({"sandbox_permissions":"require_escalated","session_id":12,"cmd":"","path":""})",
       R"({"sandbox_permissions":"require_escalated","session_id":12})"},
      {R"({"sandbox_permissions":"require_escalated","session_id":null,"justification":"j"})",
       R"({"sandbox_permissions":"require_escalated","justification":"j"})"},
      {R"({"sandbox_permissions":"require_escalated","session_id":{"a":[1]},"path":"/p"})",
       R"({"sandbox_permissions":"require_escalated","session_id":{"a":[1]},"path":"/p"})"},
  };
  for (const Case& c : cases) {
    // The tool name affects only ToolName and DisplayName, so one name is enough for testing the
    // input map.
    auto req = parseCodexPermissionRequest("apply_patch", "id", c.input);
    ASSERT_TRUE(req) << c.input;
    ASSERT_TRUE(req->Input);
    // The expected texts put sandbox_permissions first while the parser inserts it last, so this
    // relies on object equality ignoring key order.
    EXPECT_EQ(*req->Input, *json::ParseObject(c.want)) << c.input;
    EXPECT_EQ(req->Timestamp, 0);
  }
}

// The CLI itself writes "multiSelect" (its tool schema requires it); both spellings are read.
TEST(InteractivePayloads, AskUserQuestionReadsTheCLIsMultiSelectSpelling) {
  struct Case {
    std::string question;
    std::optional<bool> multi;  // nullopt: not recognised
  } cases[] = {
      {R"({"question":"q","multiSelect":true})", true},
      {R"({"question":"q","multiSelect":false})", false},
      {R"({"question":"q","multi_select":true})", true},
      {R"({"question":"q","multi_select":null,"multiSelect":true})", true},
      {R"({"question":"q","multi_select":false,"multiSelect":true})", false},  // the documented key wins
      {R"({"question":"q"})", false},
      {R"({"question":"q","multiSelect":"yes"})", std::nullopt},
  };
  for (const Case& c : cases) {
    // Wraps the row as the only question, which is why at(0) below is the one under test.
    std::string input = R"({"questions":[)" + c.question + "]}";
    auto it = ParseInteractiveToolUse("AskUserQuestion", "id", input);
    ASSERT_EQ(it.has_value(), c.multi.has_value()) << c.question;
    // Ends the "yes" row, whose wrong type makes the Claude parser give up.
    if (!it) continue;
    EXPECT_EQ(std::get<AskUserQuestionPayload>(it->Payload).Questions.at(0).MultiSelect, *c.multi) << c.question;
    // Codex questions are never multi-select, whichever spelling they carry.
    auto codex = ParseInteractiveToolUse("request_user_input", "id", input);
    ASSERT_TRUE(codex) << c.question;
    EXPECT_FALSE(std::get<AskUserQuestionPayload>(codex->Payload).Questions.at(0).MultiSelect) << c.question;
  }
}

// The first three inputs are not JSON objects or null, the next four leave no question to ask, and
// the last three have a wrong type at the list, question or option level. Both tools must refuse
// each of them.
TEST(InteractivePayloads, QuestionInputsNotRecognised) {
  const char* inputs[] = {
      "", "not json", "[]", "null", R"({})", R"({"questions":[]})", R"({"questions":null})",
      R"({"questions":"which?"})", R"({"questions":[{"question":1}]})",
      R"({"questions":[{"question":"q","options":[{"label":2}]}]})",
  };
  for (const char* in : inputs) {
    EXPECT_FALSE(ParseInteractiveToolUse("AskUserQuestion", "id", in)) << in;
    EXPECT_FALSE(ParseInteractiveToolUse("request_user_input", "id", in)) << in;
  }
  // Codex questions have no multi_select, so only Claude's fail on its type.
  EXPECT_FALSE(ParseInteractiveToolUse("AskUserQuestion", "id", R"({"questions":[{"multi_select":"yes"}]})"));
  EXPECT_TRUE(ParseInteractiveToolUse("request_user_input", "id", R"({"questions":[{"multi_select":"yes"}]})"));
  EXPECT_FALSE(ParseInteractiveToolUse("ExitPlanMode", "id", ""));
  EXPECT_FALSE(ParseInteractiveToolUse("ExitPlanMode", "id", R"({"plan":3})"));
  // The name is checked before the input is parsed, so a well-formed question list under another
  // tool stays an ordinary tool use.
  EXPECT_FALSE(ParseInteractiveToolUse("TodoWrite", "id", R"({"questions":[{"question":"q"}]})"));
}

// The input sets both fields that Codex questions lack. preview vanishes from the output, while
// multi_select appears as false because the writer puts it in regardless.
TEST(InteractivePayloads, CodexRequestUserInputIsNeverMultiSelect) {
  auto it = ParseInteractiveToolUse(
      "request_user_input", "c1",
      R"({"questions":[{"question":"Pick","header":"H","multi_select":true,"options":[{"label":"a","description":"d","preview":"p"}]}]})");
  ASSERT_TRUE(it);
  EXPECT_EQ(it->Kind, "ask_user_question");
  EXPECT_EQ(std::get<AskUserQuestionPayload>(it->Payload).MarshalJSON(),
            R"({"tool_use_id":"c1","questions":[{"question":"Pick","header":"H","multi_select":false,"options":[{"label":"a","description":"d"}]}]})");
}

// Kinds are in snake case and event keys in camel case, so one cannot stand in for the other; a
// kind without a payload gives an empty key.
TEST(InteractivePayloads, PayloadKeys) {
  EXPECT_EQ(PayloadKeyForKind("ask_user_question"), "askUserQuestion");
  EXPECT_EQ(PayloadKeyForKind("exit_plan_mode"), "exitPlanMode");
  EXPECT_EQ(PayloadKeyForKind("permission_request"), "permissionRequest");
  EXPECT_EQ(PayloadKeyForKind("tool_use"), "");
  EXPECT_EQ(PayloadKeyForKind(""), "");
}

}  // namespace
}  // namespace korvid::agent
