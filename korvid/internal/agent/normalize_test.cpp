#include "korvid/internal/agent/normalize.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/utf8.h"
#include "korvid/internal/agent/permission.h"
#include "korvid/internal/agent/stream.h"
#include "korvid/internal/store/store.h"
#include "korvid/internal/watcher/claude_lines.h"
#include "korvid/internal/watcher/codex_lines.h"

namespace korvid::agent {
namespace {

namespace json = common::json;
using watcher::AgentStatus;
using watcher::ConversationEvent;

TEST(Normalizer, InfersToolNameFromBracketText) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"[Bash: ls -la]", "Bash"},
      {"[Read]", "Read"},
      {"[Edit src/main]", "Edit"},
      {"[Bash", "Bash"},
      {"  [Grep: todo]", "Grep"},
      {"[mcp__fs_read2: x]", "mcp__fs_read2"},
      {"[Bash\tx", "Bash"},
      {"[my-tool]", std::nullopt},
      {"[]", std::nullopt},
      {"[Σ]", std::nullopt},
      {"[Bashé]", std::nullopt},
      {"[中文: x]", std::nullopt},
      {"Note [Bash: x]", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"\u00a0[Read]", "Read"},  // Unicode space trimmed
  };
  for (const Case& c : cases) EXPECT_EQ(inferToolNameFromText(c.text), c.want) << c.text;
}

EventData mustNormalize(std::string_view session, const ConversationEvent& ev) {
  std::optional<EventData> m = NormalizeWatcherEvent(session, ev);
  EXPECT_TRUE(m);
  return m.value_or(EventData());
}

TEST(Normalizer, PlainEvents) {
  struct Case {
    std::string name;
    ConversationEvent ev;
    std::string session;
    std::string want;  // JSON of the map
  } cases[] = {
      {"inferred tool", {.Role = "assistant", .Text = "[Read: a.txt]"}, "s1",
       R"({"role":"assistant","text":"[Read: a.txt]","raw":false,"kind":"tool_use","toolName":"Read","sessionId":"s1"})"},
      {"kind kept, nothing inferred", {.Role = "assistant", .Text = "[Read: a.txt]", .Kind = "thinking"}, "",
       R"({"role":"assistant","text":"[Read: a.txt]","raw":false,"kind":"thinking"})"},
      {"tool name without kind", {.Text = "[Bash: ls]", .ToolName = "Shell"}, "",
       R"({"role":"","text":"[Bash: ls]","raw":false,"toolName":"Shell"})"},
      {"blank text", {.Text = "   "}, "", R"({"role":"","text":"   ","raw":false})"},
      {"everything",
       {.Role = "assistant",
        .Text = "[Bash: ls]",
        .ToolSummary = "ls",
        .StatusChange = AgentStatus::Working,
        .MsgID = "m1",
        .Kind = "tool_use",
        .ToolName = "Bash",
        .ToolUseName = "Bash",
        .ToolUseID = "t1",
        .ToolUseInput = R"({"command":"ls"})"},
       "s2",
       R"({"role":"assistant","text":"[Bash: ls]","raw":false,"kind":"tool_use","toolName":"Bash","toolSummary":"ls","msg_id":"m1","sessionId":"s2","statusChange":"working"})"},
      {"summary only", {.ToolSummary = "x", .StatusChange = AgentStatus::Standby}, "",
       R"({"role":"","text":"","raw":false,"toolSummary":"x","statusChange":"standby"})"},
  };
  for (const Case& c : cases) {
    EventData m = mustNormalize(c.session, c.ev);
    EXPECT_EQ(m, *json::ParseObject(c.want)) << c.name << ": " << json::Marshal(m);
  }
}

TEST(Normalizer, NothingToShow) {
  ConversationEvent onlyMsg{.MsgID = "m1"};
  ConversationEvent onlyStatus{.StatusChange = AgentStatus::Standby};
  ConversationEvent onlyToolInput{.ToolUseID = "t", .ToolUseInput = "{}"};
  for (const ConversationEvent& ev : {onlyMsg, onlyStatus, onlyToolInput}) {
    EXPECT_FALSE(NormalizeWatcherEvent("s", ev));
  }
}

TEST(Normalizer, InteractiveToolCalls) {
  ConversationEvent ask{.Role = "assistant",
                        .Text = "[AskUserQuestion]",
                        .ToolSummary = "ignored",
                        .StatusChange = AgentStatus::Working,
                        .MsgID = "m9",
                        .Kind = "tool_use",
                        .ToolName = "AskUserQuestion",
                        .ToolUseName = "AskUserQuestion",
                        .ToolUseID = "toolu_q",
                        .ToolUseInput = R"({"questions":[{"question":"Go on?","options":[{"label":"Yes"}]}]})"};
  EventData m = mustNormalize("s1", ask);
  EXPECT_EQ(m, *json::ParseObject(
                   R"({"role":"assistant","raw":false,"kind":"ask_user_question","sessionId":"s1","statusChange":"working",
                       "askUserQuestion":{"tool_use_id":"toolu_q","questions":[{"question":"Go on?","multi_select":false,"options":[{"label":"Yes"}]}]}})"))
      << json::Marshal(m);

  ConversationEvent esc{.Role = "assistant",
                        .Text = "[exec_command: rm x]",
                        .Kind = "tool_use",
                        .ToolName = "exec_command",
                        .ToolUseName = "exec_command",
                        .ToolUseID = "call_1",
                        .ToolUseInput = R"({"cmd":"rm x","sandbox_permissions":"require_escalated"})"};
  m = mustNormalize("", esc);
  EXPECT_EQ(json::GetString(m, "kind"), "permission_request");
  EXPECT_FALSE(m.contains("sessionId"));
  EXPECT_FALSE(m.contains("text"));
  const json::Object* req = json::GetObject(m, "permissionRequest");
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(json::GetString(*req, "tool_name"), "Bash");
  EXPECT_EQ(json::GetString(*req, "source"), "codex");
  // The stored form reads back into a request the permission book can take.
  auto back = PermissionRequestFromPayload(req);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->RequestID, "call_1");

  ConversationEvent plan{.Role = "assistant", .Text = "[ExitPlanMode]", .ToolUseName = "ExitPlanMode",
                         .ToolUseID = "p", .ToolUseInput = R"({"plan":"do it"})"};
  m = mustNormalize("", plan);
  EXPECT_EQ(m, *json::ParseObject(
                   R"({"role":"assistant","raw":false,"kind":"exit_plan_mode","exitPlanMode":{"tool_use_id":"p","plan":"do it"}})"));

  // Not interactive: the plain path, with the watcher's fields.
  ConversationEvent notEscalated = esc;
  notEscalated.ToolUseInput = R"({"cmd":"ls"})";
  m = mustNormalize("", notEscalated);
  EXPECT_EQ(json::GetString(m, "kind"), "tool_use");
  EXPECT_EQ(json::GetString(m, "text"), "[exec_command: rm x]");
  ConversationEvent bash{.Text = "[Bash: ls]", .Kind = "tool_use", .ToolName = "Bash", .ToolUseName = "Bash",
                         .ToolUseInput = R"({"questions":[{"question":"q"}]})"};
  EXPECT_EQ(json::GetString(mustNormalize("", bash), "kind"), "tool_use");
}

// A summary cut inside a multi-byte character must survive the store and the wire as valid UTF-8.
TEST(Normalizer, CutSummaryGoesThroughStoreAsValidUTF8) {
  char tmpl[] = "/tmp/normalize_store_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  {
    // A Claude Bash call whose 60-byte summary cut falls inside 中, and a stream-JSON result cut.
    std::string cmd = std::string(59, 'a') + "中文";
    auto evs = watcher::parseLineEvents(
        R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"Bash","input":{"command":")" +
        cmd + R"("}}]}})");
    ASSERT_EQ(evs.size(), 1u);
    EventData m = mustNormalize("s", evs[0]);
    EventData streamed;
    streamed["role"] = "assistant";
    streamed["text"] = DefaultStreamParser().BuildToolResultSummary("Other", std::string(299, 'b') + "中");
    streamed["raw"] = false;

    auto st = store::Open(dir + "/agents.db");
    ASSERT_TRUE(st.ok()) << st.error().Message();
    ASSERT_FALSE((*st)->SaveConversationEventWithSession("a1", "s", 1, m));
    ASSERT_FALSE((*st)->SaveConversationEventWithSession("a1", "s", 2, streamed));
    auto rows = (*st)->ListConversationEventsSince("a1", 0, 0);
    ASSERT_FALSE(rows.err);
    ASSERT_EQ(rows.rows.size(), 2u);
    EXPECT_EQ(rows.rows[0].Text, "[Bash: " + std::string(59, 'a') + "]");
    for (const auto& r : rows.rows) EXPECT_TRUE(common::utf8::Valid(r.Text)) << r.Text;
    std::string frame = json::Marshal(m);
    EXPECT_TRUE(common::utf8::Valid(frame));
    EXPECT_TRUE(json::Parse(frame).ok());
    EXPECT_FALSE((*st)->Close());
  }
  std::filesystem::remove_all(dir);
}

// A real Codex session that asked to run outside its sandbox: that call becomes the one
// permission request, with the CLI's justification and the three answers.
TEST(Normalizer, RealCodexEscalationBecomesTheOnlyPermissionRequest) {
  watcher::HistoryLoad h = watcher::LoadCodexJSONLHistory(
      KORV_SOURCE_DIR "/tests/fixtures/real/codex-0.169/tui/rollout-while-approval-pending.jsonl");
  ASSERT_FALSE(h.Err) << h.Err.Message();
  std::vector<EventData> requests;
  for (const ConversationEvent& ev : h.Events) {
    std::optional<EventData> m = NormalizeWatcherEvent("s", ev);
    if (m && json::GetString(*m, "kind") == "permission_request") requests.push_back(*m);
  }
  ASSERT_EQ(requests.size(), 1u);
  const json::Object* req = json::GetObject(requests[0], "permissionRequest");
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(json::GetString(*req, "request_id"), "call_stub_012");
  EXPECT_EQ(json::GetString(*req, "tool_name"), "Bash");
  EXPECT_EQ(json::GetString(*req, "display_name"), "exec_command");
  EXPECT_EQ(json::GetString(*req, "description"), "Need to write outside the workspace to create the marker file");
  const json::Object* input = json::GetObject(*req, "input");
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(json::GetString(*input, "command"), "touch /home/dev/outside-marker && echo escalated-ok");
  const json::Array* options = json::GetArray(*req, "options");
  ASSERT_NE(options, nullptr);
  std::vector<std::string> keys;
  for (const json::Value& o : *options) keys.push_back(json::GetString(o.as_object(), "key"));
  EXPECT_EQ(keys, (std::vector<std::string>{"1", "2", "3"}));
}

}  // namespace
}  // namespace korvid::agent
