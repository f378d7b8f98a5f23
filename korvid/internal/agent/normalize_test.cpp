/*
 * Checks the step from a watcher's ConversationEvent to the event map, first with hand-built
 * events and then with recorded sessions. The small tests pin the two paths through
 * NormalizeWatcherEvent: an interactive tool call yields a short map around a payload object, and
 * other events with something to show yield the watcher's own fields. The later tests feed the
 * output of the real history loaders through the same function and compare what would be shown.
 * One test also carries the map through the store and JSON encoding. Temporary directories are
 * used where a database is needed, and the OpenCode cases change HOME for the whole process while
 * they load.
 */
#include "korvid/internal/agent/normalize.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/utf8.h"
#include "korvid/internal/agent/permission.h"
#include "korvid/internal/agent/stream.h"
#include "korvid/internal/store/store.h"
#include "korvid/internal/watcher/claude_lines.h"
#include "korvid/internal/watcher/codex_lines.h"
#include "korvid/internal/watcher/opencode_history.h"

namespace korvid::agent {
namespace {

namespace json = common::json;
using watcher::AgentStatus;
using watcher::ConversationEvent;

// After trimming, the text must start with a bracket, followed by at least one ASCII letter, digit
// or underscore. The run of such bytes is the name, and it counts only if the text ends there or a
// colon, closing bracket or ASCII white space follows. So "[Bash" gives "Bash", while "[my-tool]"
// stops at the hyphen and gives nothing rather than "my". "[Bashé]" fails the same way, on the
// first byte of é.
TEST(Normalizer, InfersToolNameFromBracketText) {
  struct Case {
    std::string text;
    // nullopt is the only form of "no name"; an empty name is never returned, which is why "[]"
    // expects nullopt and not "".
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

// A function that returns a value cannot use the fatal ASSERT macros, so a missing map is reported
// by EXPECT and replaced with an empty one. The caller's own checks then fail normally instead of
// dereferencing an empty optional.
EventData mustNormalize(std::string_view session, const ConversationEvent& ev) {
  std::optional<EventData> m = NormalizeWatcherEvent(session, ev);
  EXPECT_TRUE(m);
  return m.value_or(EventData());
}

// These events take the plain path. In "everything" ToolUseName is set, but Bash is not
// interactive, so the raw tool-use id and input leave no trace in the map. A name is inferred from
// brackets only when both Kind and ToolName are empty and the role is neither user nor system:
// "tool name without kind" therefore keeps "Shell" and gains no kind.
TEST(Normalizer, PlainEvents) {
  struct Case {
    std::string name;
    ConversationEvent ev;
    // An empty session leaves the sessionId key out altogether; it is not written as an empty
    // string.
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
      // What the user typed stays their message, and a note stays a note, brackets or not.
      {"user brackets", {.Role = "user", .Text = "[Request interrupted by user for tool use]"}, "",
       R"({"role":"user","text":"[Request interrupted by user for tool use]","raw":false})"},
      {"user tool text", {.Role = "user", .Text = "[Bash: ls] fails here"}, "",
       R"({"role":"user","text":"[Bash: ls] fails here","raw":false})"},
      {"system note", {.Role = "system", .Text = "[Request interrupted by user]"}, "",
       R"({"role":"system","text":"[Request interrupted by user]","raw":false})"},
      {"assistant tool text", {.Role = "assistant", .Text = "[Bash: ls]"}, "",
       R"({"role":"assistant","text":"[Bash: ls]","raw":false,"kind":"tool_use","toolName":"Bash"})"},
  };
  for (const Case& c : cases) {
    EventData m = mustNormalize(c.session, c.ev);
    // Whole objects are compared, so a key that should not be there fails the case just as a
    // missing one does.
    EXPECT_EQ(m, *json::ParseObject(c.want)) << c.name << ": " << json::Marshal(m);
  }
}

// What makes an event worth showing is its text, kind, tool name or tool summary. Role, status,
// message id and session are not consulted, so the non-empty session passed below changes nothing.
TEST(Normalizer, NothingToShow) {
  ConversationEvent onlyMsg{.MsgID = "m1"};
  ConversationEvent onlyStatus{.StatusChange = AgentStatus::Standby};
  // Without ToolUseName the interactive parse is not tried, and the plain path does not look at
  // the id or the input of a tool use, so these two fields alone give no map.
  ConversationEvent onlyToolInput{.ToolUseID = "t", .ToolUseInput = "{}"};
  // A status that names its message's role is still no message.
  ConversationEvent roleAndStatus{.Role = "assistant", .StatusChange = AgentStatus::Working, .MsgID = "m2"};
  ConversationEvent emptyUserLine{.Role = "user", .StatusChange = AgentStatus::Standby};
  for (const ConversationEvent& ev : {onlyMsg, onlyStatus, onlyToolInput, roleAndStatus, emptyUserLine}) {
    EXPECT_FALSE(NormalizeWatcherEvent("s", ev));
  }
}

// An interactive call returns early with a map built from scratch, so the text, tool name, summary
// and message id the watcher supplied are dropped in favour of the payload. Both the tool's name
// and its input decide whether a call is interactive.
TEST(Normalizer, InteractiveToolCalls) {
  // Nearly every field is filled so that the comparison below proves which ones are discarded:
  // "ignored", "m9" and the bracket text must not reappear.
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
  // The input has no multi_select, yet the payload spells it out as false: the payload is written
  // from the parsed question, not copied from the input text.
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
  // The empty session shows that the interactive path also omits sessionId when there is none.
  m = mustNormalize("", esc);
  EXPECT_EQ(json::GetString(m, "kind"), "permission_request");
  EXPECT_FALSE(m.contains("sessionId"));
  EXPECT_FALSE(m.contains("text"));
  const json::Object* req = json::GetObject(m, "permissionRequest");
  ASSERT_NE(req, nullptr);
  // The request names the tool "Bash" although the event called it exec_command; the source key
  // still tells that it came from Codex.
  EXPECT_EQ(json::GetString(*req, "tool_name"), "Bash");
  EXPECT_EQ(json::GetString(*req, "source"), "codex");
  // The stored form reads back into a request the permission book can take.
  auto back = PermissionRequestFromPayload(req);
  ASSERT_TRUE(back);
  // The tool-use id serves as the request id, so an answer can be matched to the call that asked.
  EXPECT_EQ(back->RequestID, "call_1");

  ConversationEvent plan{.Role = "assistant", .Text = "[ExitPlanMode]", .ToolUseName = "ExitPlanMode",
                         .ToolUseID = "p", .ToolUseInput = R"({"plan":"do it"})"};
  m = mustNormalize("", plan);
  EXPECT_EQ(m, *json::ParseObject(
                   R"({"role":"assistant","raw":false,"kind":"exit_plan_mode","exitPlanMode":{"tool_use_id":"p","plan":"do it"}})"));

  // Not interactive: the plain path, with the watcher's fields.
  ConversationEvent notEscalated = esc;
  // Only the input differs from the escalated call above, so the missing sandbox_permissions is
  // what sends this one down the plain path, where text and kind survive.
  notEscalated.ToolUseInput = R"({"cmd":"ls"})";
  m = mustNormalize("", notEscalated);
  EXPECT_EQ(json::GetString(m, "kind"), "tool_use");
  EXPECT_EQ(json::GetString(m, "text"), "[exec_command: rm x]");
  // The reverse check: an input shaped like a question does not make a Bash call interactive.
  ConversationEvent bash{.Text = "[Bash: ls]", .Kind = "tool_use", .ToolName = "Bash", .ToolUseName = "Bash",
                         .ToolUseInput = R"({"questions":[{"question":"q"}]})"};
  EXPECT_EQ(json::GetString(mustNormalize("", bash), "kind"), "tool_use");
}

// A summary cut inside a multi-byte character must survive the store and the wire as valid UTF-8.
TEST(Normalizer, CutSummaryGoesThroughStoreAsValidUTF8) {
  // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
  // not a string literal.
  char tmpl[] = "/tmp/normalize_store_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  {
    // A Claude Bash call whose 60-byte summary cut falls inside 中, and a stream-JSON result cut.
    std::string cmd = std::string(59, 'a') + "中文";
    // 中 takes three bytes, here bytes 60 to 62 of the command. A cut after byte 60 would keep its
    // first byte alone, so the summary has to back up to the 59 letters, as the stored text below
    // expects.
    auto evs = watcher::parseLineEvents(
        R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"Bash","input":{"command":")" +
        cmd + R"("}}]}})");
    ASSERT_EQ(evs.size(), 1u);
    EventData m = mustNormalize("s", evs[0]);
    EventData streamed;
    streamed["role"] = "assistant";
    // With 299 letters in front, 中 occupies bytes 300 to 302, so a cut after byte 300 or 301 would
    // split it.
    streamed["text"] = DefaultStreamParser().BuildToolResultSummary("Other", std::string(299, 'b') + "中");
    streamed["raw"] = false;

    auto st = store::Open(dir + "/agents.db");
    ASSERT_TRUE(st.ok()) << st.error().Message();
    // The store calls return an error value that is false on success, hence ASSERT_FALSE. The two
    // events need their own sequence numbers under the one agent.
    ASSERT_FALSE((*st)->SaveConversationEventWithSession("a1", "s", 1, m));
    ASSERT_FALSE((*st)->SaveConversationEventWithSession("a1", "s", 2, streamed));
    auto rows = (*st)->ListConversationEventsSince("a1", 0, 0);
    ASSERT_FALSE(rows.err);
    ASSERT_EQ(rows.rows.size(), 2u);
    EXPECT_EQ(rows.rows[0].Text, "[Bash: " + std::string(59, 'a') + "]");
    for (const auto& r : rows.rows) EXPECT_TRUE(common::utf8::Valid(r.Text)) << r.Text;
    // The wire form is checked apart from the stored rows, since it is encoded from the map and
    // not read back from the database.
    std::string frame = json::Marshal(m);
    EXPECT_TRUE(common::utf8::Valid(frame));
    EXPECT_TRUE(json::Parse(frame).ok());
    EXPECT_FALSE((*st)->Close());
  }
  // The inner block has ended by now, so the store is closed and its handle destroyed before its
  // directory is deleted.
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
    // Events that only carry a status yield no map, so m is tested first. The loop goes on after a
    // match, because a second request must make the count below fail.
    if (m && json::GetString(*m, "kind") == "permission_request") requests.push_back(*m);
  }
  ASSERT_EQ(requests.size(), 1u);
  const json::Object* req = json::GetObject(requests[0], "permissionRequest");
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(json::GetString(*req, "request_id"), "call_stub_012");
  EXPECT_EQ(json::GetString(*req, "tool_name"), "Bash");
  // display_name keeps the CLI's own tool name next to the common "Bash" in tool_name.
  EXPECT_EQ(json::GetString(*req, "display_name"), "exec_command");
  EXPECT_EQ(json::GetString(*req, "description"), "Need to write outside the workspace to create the marker file");
  const json::Object* input = json::GetObject(*req, "input");
  ASSERT_NE(input, nullptr);
  // The command appears under "command", whereas Codex's own input calls it "cmd", as in the
  // hand-built escalation above.
  EXPECT_EQ(json::GetString(*input, "command"), "touch /home/dev/outside-marker && echo escalated-ok");
  const json::Array* options = json::GetArray(*req, "options");
  ASSERT_NE(options, nullptr);
  std::vector<std::string> keys;
  for (const json::Value& o : *options) keys.push_back(json::GetString(o.as_object(), "key"));
  EXPECT_EQ(keys, (std::vector<std::string>{"1", "2", "3"}));
}

// What the phone gets from every file the real CLIs wrote, once normalised: the user events are
// the words the user typed (a slash command as typed), an interruption is a note, and the tool
// calls are the calls that were made.
TEST(Normalizer, RealFilesShowOnlyWhatWasTypedAndCalled) {
  struct Case {
    std::string file;  // below tests/fixtures/real; an OpenCode database names its session after "#"
    // The lists are compared in file order with repeats kept, so five Bash calls need five
    // entries, and an empty list asserts that there are none.
    std::vector<std::string> user, tools, notes;
  } cases[] = {
      {"claude-2.1.328/tui/projects/-home-dev-tproj/ff9cd63a-411d-4d96-a19d-7c1e2f4bc1a1.jsonl",
       {"/clear", "Say hello after clear"}, {}, {}},
      {"claude-2.1.328/tui/projects/-home-dev-tproj/e0136565-7fd0-43a7-80a6-55724b6acf10.jsonl",
       {"Say hello", "Please run echo hi in the shell", "Please run echo hi in the shell again",
        "Please write hi into a file with the shell", "Please write hi into a file once more",
        "Please write hi into a file, third time"},
       {"Bash", "Bash", "Bash", "Bash", "Bash"},
       {"Request interrupted by user for tool use"}},
      {"claude-2.1.328/print/p6-permission-mode-default/projects/-home-dev-proj6-default/"
       "a58d03b8-7890-4ea8-9078-60c3bc14a250.jsonl",
       {"Please write hi into a file with the shell\n"}, {"Bash"}, {}},
      {"claude-2.1.328/print/p8-subagent/projects/-home-dev-proj8/abdf9efd-7cd1-4524-bc63-afbc5d8ae993.jsonl",
       {"Please spawn agent to greet\n"}, {"Agent"}, {}},
      {"claude-2.1.328/print/p8-subagent/projects/-home-dev-proj8/abdf9efd-7cd1-4524-bc63-afbc5d8ae993/subagents/"
       "agent-acfe55b30e55b0806.jsonl",
       {"Say hi to the user"}, {}, {}},
      {"claude-2.1.328/print/p4-space-plus-folder/projects/-home-dev-proj-dir-plus-v1--/"
       "3ea1ae0c-e86f-4d80-a6bf-5b7b3290c3a9.jsonl",
       {"Say hello\n"}, {}, {}},
      {"claude-2.1.328/print/p3-bash/projects/-home-dev-proj/5609a85c-1c71-4e71-9f87-5b1aea530dfe.jsonl",
       {"Please run echo hi in the shell\n"}, {"Bash"}, {}},
      {"claude-2.1.328/print/p1-first/projects/-home-dev-proj/610c9f3c-b1f8-4aa5-bedf-55eeb90f4f24.jsonl",
       {"Say hello, slow please\n"}, {}, {}},
      {"claude-2.1.328/print/p2-resume/projects/-home-dev-proj/610c9f3c-b1f8-4aa5-bedf-55eeb90f4f24.jsonl",
       {"Say hello, slow please\n", "Say hello again\n"}, {}, {}},
      {"claude-transcript/claude-2.0.55-excerpt.jsonl",
       {"/context", "/model",
        "It's been a while - I see that I have pending changes, examine them, add and commit (i.e., including unknown "
        "files)."},
       {"Bash", "Bash", "Bash"}, {}},
      {"codex-0.169/exec/sessions/2026/12/15/rollout-2026-12-15T19-53-38-01a27b44-895a-7b70-846f-7716e8c1872b.jsonl",
       {"Please RUN_SHELL and tell me the output", "PLAIN follow-up after resume by UUID"}, {"exec_command"}, {}},
      {"codex-0.169/exec/sessions/2026/12/15/rollout-2026-12-15T19-54-20-01a27b45-2b4a-7513-ba8f-7801ddbed6c4.jsonl",
       {"JSON mode: please RUN_SHELL"}, {"exec_command"}, {}},
      {"codex-0.169/exec/sessions/2026/12/15/rollout-2026-12-15T19-53-21-01a27b44-45e5-7b62-b848-f654fb3266d5.jsonl",
       {"Say hello (PLAIN turn)"}, {}, {}},
      // The escalated call of this one is its permission request.
      {"codex-0.169/tui/rollout-while-approval-pending.jsonl",
       {"Hello TUI, this is a PLAIN turn", "Now NEED_APPROVAL: create the marker file outside the workspace"}, {}, {}},
      {"codex-rollout/rollout-0.60.1-first60.jsonl",
       {"I want to make a chess variant that isn't real time, but instead pieces have a cooldown before they are "
        "allowed to move. Any piece with a ready cooldown can be moved.\nBut first, let's make a basic lichess clone: a "
        "webapp displaying a chess board in the same style as lichess. There is only one mode where you play against "
        "the computer. Let's start with the normal game of chess, and we will introduce the real time aspect later"},
       {"shell_command", "shell_command", "shell_command", "update_plan", "shell_command", "apply_patch",
        "apply_patch"},
       {}},
      {"codex-rollout/rollout-0.60.1-one-of-each-kind.jsonl", {}, {"shell_command", "update_plan", "apply_patch"}, {}},
      {"opencode-1.18/db/run1-opencode.db#ses_d84aaab34ffeRPRU8ewFcbzoPR",
       {"\"Say hello\"", "Please run echo hi in the shell\n", "Thanks, say hello again\n"}, {"Bash"}, {}},
      {"opencode-1.18/db/run4-subagent-opencode.db#ses_d84a35465ffeCI0obfe0xE22Nx",
       {"Say hello\n", "Please run echo hi in the shell\n", "Please use a subagent\n"}, {"Bash", "Task"}, {}},
  };
  const std::string real = KORV_SOURCE_DIR "/tests/fixtures/real/";
  for (const Case& c : cases) {
    std::vector<ConversationEvent> events;
    // The part before "#" is the database file and the part after it the session id. A path
    // without "#" is a JSONL file.
    if (size_t hash = c.file.find('#'); hash != std::string::npos) {
      char tmpl[] = "/tmp/normalize_real_XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      // HOME is copied into a string at once, because setenv may invalidate the pointer getenv
      // returned.
      const std::string home = tmpl, oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
      std::filesystem::create_directories(home + "/.local/share/opencode");
      // OpenCodeDBHistory is given only a session id and finds the database through HOME, so the
      // fixture is copied to the expected place under the temporary home, whatever its own name
      // is.
      std::filesystem::copy_file(real + c.file.substr(0, hash), home + "/.local/share/opencode/opencode.db");
      ::setenv("HOME", home.c_str(), 1);
      auto h = watcher::OpenCodeDBHistory(c.file.substr(hash + 1));
      ::setenv("HOME", oldHome.c_str(), 1);
      // HOME is restored and the directory removed before the result is asserted, since a failing
      // ASSERT leaves the test at once. The events are already in memory.
      std::filesystem::remove_all(home);
      ASSERT_TRUE(h.ok()) << c.file;
      events = std::move(*h);
    } else {
      // "codex" occurs in the folder names of both sets of Codex fixtures and in none of the
      // Claude paths, so it is enough to choose the loader.
      watcher::HistoryLoad h = c.file.find("codex") != std::string::npos
                                   ? watcher::LoadCodexJSONLHistory(real + c.file)
                                   : watcher::LoadClaudeJSONLHistory(real + c.file);
      ASSERT_FALSE(h.Err) << c.file;
      events = std::move(h.Events);
    }
    std::vector<std::string> user, tools, notes;
    for (const ConversationEvent& ev : events) {
      std::optional<EventData> m = NormalizeWatcherEvent("s", ev);
      if (!m) continue;
      std::string role = json::GetString(*m, "role"), kind = json::GetString(*m, "kind");
      // An interactive call has no text but always a kind, so only an event lacking both counts as
      // an empty message.
      EXPECT_FALSE(json::GetString(*m, "text").empty() && kind.empty()) << c.file << ": an empty message";
      if (role == "user") {
        // An absent kind reads as the empty string. A kind here would mean that typed words in
        // brackets had been taken for a tool call.
        EXPECT_EQ(kind, "") << c.file << ": " << json::GetString(*m, "text");
        user.push_back(json::GetString(*m, "text"));
      }
      if (role == "system") notes.push_back(json::GetString(*m, "text"));
      // Interactive calls carry kinds of their own and are not listed, which is why the file with
      // the pending approval expects no tools.
      if (kind == "tool_use") tools.push_back(json::GetString(*m, "toolName"));
    }
    EXPECT_EQ(user, c.user) << c.file;
    EXPECT_EQ(tools, c.tools) << c.file;
    EXPECT_EQ(notes, c.notes) << c.file;
  }
}

}  // namespace
}  // namespace korvid::agent
