/*
 * Feeds stream-JSON lines through the manager's parser and event handler and checks the outcome:
 * emitted events, agent status, stored session id and booked permission requests. The lines are
 * written inline or read from recorded fixtures; both go through Feed, which parses a line, hands
 * it to the handler with the turn state and notes the status afterwards. Emitted then cuts the
 * recorded outputs down to four strings each, so that whole sequences can be compared. Lines fed
 * later in a test continue the earlier ones; a test that needs a new agent midway calls TearDown
 * and SetUp itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "korvid/internal/agent/manager.h"
#include "korvid/internal/agent/manager_testutil.h"

namespace korvid::agent {
namespace {

using ::testing::ElementsAre;
using testutil::RealFixture;
namespace json = common::json;

// One emitted event, in the terms the tests compare.
struct Seen {
  // Plain strings, so an absent key cannot be told from an empty one here; a test that cares asks
  // contains() on the event data instead.
  std::string role, kind, text, toolName;
  // Compares all four fields, which lets EXPECT_EQ and ElementsAre check whole lists of events.
  bool operator==(const Seen&) const = default;
};

// gtest finds this through argument-dependent lookup, so it must stay in the namespace of Seen.
// Without it a failed comparison would print the struct as raw bytes.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << s.role << " " << s.kind << " \"" << s.text << "\" " << s.toolName << "}";
}

Seen seen(const EventData& d) {
  return {json::GetString(d, "role"), json::GetString(d, "kind"), json::GetString(d, "text"),
          json::GetString(d, "toolName")};
}

// Calls the parser and the handler directly in the test's thread, so events and statuses can be
// compared as soon as Feed returns. Status notifications are the exception: tests that read those
// wait for them.
class StreamTest : public testutil::OneAgentTest {
 protected:
  // Feeds the lines; returns the status after each.
  std::vector<std::string> Feed(const std::vector<std::string>& lines) {
    // Gets one entry per line, rejected lines included, so after[i] belongs to lines[i].
    // RealToolStepKeepsTheTurnWorking depends on this when it looks up a line by its index.
    std::vector<std::string> after;
    for (const auto& l : lines) {
      auto ev = manager_->parser().TryParseStreamJSON(l);
      // ASSERT_TRUE does not compile in a function that returns a value, hence EXPECT_TRUE and the
      // separate check before ev is dereferenced. A rejected line fails the test, but the lines
      // after it are still fed.
      EXPECT_TRUE(ev) << "not accepted: " << l;
      if (ev) manager_->handleStreamJSONEvent(id_, *agent_, *ev, &turn_);
      after.push_back(std::string(StatusText(agent_->Status())));
    }
    return after;
  }
  std::vector<std::string> FeedFile(const std::string& path) {
    std::ifstream f(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    // A file that cannot be opened yields no lines, so this check also catches a wrong fixture
    // path and names it.
    EXPECT_FALSE(lines.empty()) << path;
    return Feed(lines);
  }
  std::vector<Seen> Emitted() {
    std::vector<Seen> out;
    for (const auto& o : rec_.Outputs()) out.push_back(seen(o.data));
    return out;
  }
  // Tests on recorded runs pass "text_delta" to drop the streamed pieces, so that the remaining
  // events can be listed or indexed without counting how many pieces an answer came in.
  std::vector<Seen> EmittedWithout(std::string_view kind) {
    std::vector<Seen> out;
    for (const auto& s : Emitted()) {
      if (s.kind != kind) out.push_back(s);
    }
    return out;
  }
  // Handed to the handler by pointer with each line, so what it keeps about a turn lasts from one
  // Feed call to the next. It belongs to this class, so the base fixture's TearDown and SetUp do
  // not reset it.
  streamTurn turn_;
};

// The line forms of the handler's first description, one behaviour each.
TEST_F(StreamTest, LineFormsGiveTheirEventsAndStatuses) {
  // Each case lists all events its lines may emit, in order, so an extra event fails as much as a
  // missing one. An empty want means the lines are taken in silently. Examples: the output
  // "a\nb\nc" of a tool_result is summarised as "3 lines"; the text items "a" and "b" join to "ab"
  // while the thinking item between them is dropped; "hi " does not count as the echo of a
  // recorded "hi" and is therefore emitted.
  struct Case {
    std::string name;
    std::string recorded;  // a user message the RPC API recorded before, if any
    std::vector<std::string> lines;
    std::vector<Seen> want;
    std::string statusAfter;  // "": unchanged ("idle" after creation)
  } cases[] = {
      {"user echo of the recorded message", "hi", {R"({"type":"user","content":"hi"})"}, {}, ""},
      {"user text after an assistant event",
       "",
       {R"({"type":"assistant","content":"a"})", R"({"type":"user","content":"hi"})"},
       {{"assistant", "assistant", "a", ""}, {"user", "user", "hi", ""}},
       "idle"},
      {"user echo differing in white space is no echo",
       "hi",
       {R"({"type":"user","content":"hi "})"},
       {{"user", "user", "hi ", ""}},
       "idle"},
      {"assistant with only a nameless tool_use item",
       "",
       {R"({"type":"assistant","content":[{"type":"tool_use"}]})"},
       {{"assistant", "assistant", "", ""}},
       "working"},
      {"assistant without content", "", {R"({"type":"assistant"})"}, {}, ""},
      {"assistant text items joined",
       "",
       {R"({"type":"assistant","role":"bot","content":[{"type":"text","text":"a"},{"type":"thinking","thinking":"x"},{"type":"text","text":"b"}]})"},
       {{"bot", "bot", "ab", ""}},
       "working"},
      {"result with text", "", {R"({"type":"result","result":"done"})"}, {{"assistant", "result", "done", ""}}, "idle"},
      {"result without text", "", {R"({"type":"message_start"})", R"({"type":"result","result":""})"}, {}, "idle"},
      {"stream delta",
       "",
       {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"He"}}})"},
       {{"assistant", "text_delta", "He", ""}},
       ""},
      {"top-level delta through text_delta",
       "",
       {R"({"type":"content_block_delta","delta":{"text_delta":"x"}})"},
       {{"assistant", "text_delta", "x", ""}},
       ""},
      {"tool_use Bash",
       "",
       {R"({"type":"tool_use","name":"Bash","id":"t1","input":{"command":"ls -la"}})"},
       {{"assistant", "tool_use", "[Bash: ls -la]", "Bash"}},
       "working"},
      {"tool_use without a summary",
       "",
       {R"({"type":"tool_use","name":"","input":{}})"},
       {{"assistant", "tool_use", "[]", ""}},
       "working"},
      {"tool_result",
       "",
       {R"({"type":"tool_result","tool_name":"Read","output":"a\nb\nc"})"},
       {{"assistant", "tool_result", "3 lines", "Read"}},
       ""},
      {"content_block_start of a tool without input",
       "",
       {R"({"type":"content_block_start","content_block":{"type":"tool_use","name":"Grep","id":"t"}})"},
       {{"assistant", "tool_use", "[Grep: …]", "Grep"}},
       "working"},
      {"content_block_start of text",
       "",
       {R"({"type":"content_block_start","content_block":{"type":"text"}})"},
       {},
       ""},
      {"message_start and message_stop", "", {R"({"type":"message_start"})", R"({"type":"message_stop"})"}, {}, "idle"},
      {"permission_prompt",
       "",
       {R"({"type":"permission_prompt"})"},
       {{"system", "permission_prompt", "Claude 需要权限确认", ""}},
       ""},
      {"message and content_block_stop",
       "",
       {R"({"type":"message","role":"assistant","content":"x"})", R"({"type":"content_block_stop","index":0})"},
       {},
       ""},
      {"init without subtype", "", {R"({"type":"init","session_id":"s0"})"}, {}, ""},
  };
  // Every case starts from a new agent, so statuses, sequence numbers and recorded messages of one
  // case do not reach the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest has already run SetUp for this test, so the old fixture is torn down first. Ending on
    // SetUp leaves a live fixture for the TearDown that gtest runs at the end.
    TearDown();
    SetUp();
    // Has to come before Feed, since the echo check compares the user line with what is already
    // recorded. Recording emits nothing itself: the first case records "hi" and still expects no
    // events.
    if (!c.recorded.empty()) Record("user", c.recorded);
    Feed(c.lines);
    EXPECT_EQ(Emitted(), c.want);
    EXPECT_EQ(StatusText(agent_->Status()), c.statusAfter.empty() ? "idle" : c.statusAfter);
    // Holds for the last case too: its init line carries session_id "s0", but without a subtype
    // the id is not stored.
    EXPECT_EQ(agent_->ResumeSessionID(), "");
  }
}

// Checks the keys that Seen leaves out, with three lines that differ in their timestamp: a valid
// one, none, and one that cannot be parsed.
TEST_F(StreamTest, EventKeysSequenceAndTimestamps) {
  Feed(
      {R"({"type":"tool_use","name":"Bash","id":"t1","input":{"command":"ls"},"timestamp":"2026-12-15T19:52:11.190Z"})",
       R"({"type":"content_block_delta","delta":{"text":"x"}})",
       R"({"type":"user","content":"q","timestamp":"not a time"})"});
  auto out = rec_.Outputs();
  // Stops the test here if an event is missing, because the lines below index out[0] to out[2].
  ASSERT_EQ(out.size(), 3u);
  const EventData& tool = out[0].data;
  EXPECT_EQ(json::GetBool(tool, "raw"), false);
  // The line's time in milliseconds since the Unix epoch: 19:52:11.190Z ends in 190, so the
  // fraction of the second is kept.
  EXPECT_EQ(json::GetInt(tool, "timestamp"), 1797364331190);
  EXPECT_EQ(json::GetInt(tool, "seq"), 1 + 0);  // numbering follows the ring, which starts empty
  EXPECT_EQ(json::GetBool(out[1].data, "partial"), true);
  // A streamed piece takes a number of its own, just like a complete event: the tool call was 1,
  // so the delta is 2.
  EXPECT_EQ(json::GetInt(out[1].data, "seq"), 2);
  // An unparsable line time leaves the stamp of the append.
  EXPECT_GT(json::GetInt(out[2].data, "timestamp").value_or(0), 1700000000000);
  EXPECT_FALSE(out[0].data.contains("partial"));
}

// A tool_use named AskUserQuestion becomes an event of its own kind: instead of a text summary it
// carries the question as an object, and the line's id "q1" reappears there as tool_use_id. The
// status still turns to working, as for other tools.
TEST_F(StreamTest, InteractiveToolUseCarriesItsPayload) {
  Feed(
      {R"({"type":"tool_use","name":"AskUserQuestion","id":"q1","input":{"questions":[{"question":"Which?","options":[{"label":"A"}]}]}})"});
  auto out = rec_.Outputs();
  ASSERT_EQ(out.size(), 1u);
  const EventData& d = out[0].data;
  EXPECT_EQ(json::GetString(d, "kind"), "ask_user_question");
  EXPECT_FALSE(d.contains("text"));
  const json::Object* q = json::GetObject(d, "askUserQuestion");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(json::GetString(*q, "tool_use_id"), "q1");
  EXPECT_EQ(agent_->Status(), Status::Working);
  // Recognised here, it travels in the event only.
  EXPECT_TRUE(agent_->PermissionManager()->GetPendingRequests().empty());
}

// The listener of a tool_use line sees "working" already; that of a tool content_block_start
// sees it only after it returned.
TEST_F(StreamTest, StatusBeforeOrAfterTheToolEvent) {
  // Filled inside the callback, because the order of status change and event can be seen only
  // there; once Feed has returned, both forms have left the agent working.
  std::vector<std::string> atListener;
  manager_->SetOnOutput([&](const std::string&, const EventData&) { atListener.push_back(std::string(StatusText(agent_->Status()))); });
  // The result line in the middle has empty text, so it emits nothing and merely sets the agent
  // back to idle. That leaves two callbacks: the first sees working, the second still sees the
  // idle set by the result.
  Feed({R"({"type":"tool_use","name":"Bash","input":{}})", R"({"type":"result","result":""})",
        R"({"type":"content_block_start","content_block":{"type":"tool_use","name":"Bash"}})"});
  EXPECT_THAT(atListener, ElementsAre("working", "idle"));
  EXPECT_EQ(agent_->Status(), Status::Working);
}

// Follows a request from its line into the permission manager and into the emitted event. The
// second line has a subtype other than can_use_tool and leaves no trace in either, hence one
// pending request and one event.
TEST_F(StreamTest, ControlRequestBooksThePermission) {
  Feed(
      {R"({"type":"control_request","subtype":"can_use_tool","request_id":"r1","tool_name":"Bash","tool_use_id":"tu","input":{"command":"rm x"},"ai_validation":{"verdict":"ok","reason":"why"},"permission_suggestions":[{"type":"addDirectories","directories":["/a",3,"/b"],"destination":"session"}]})",
       R"({"type":"control_request","subtype":"other","request_id":"r2","tool_name":"Bash"})"});
  auto pending = agent_->PermissionManager()->GetPendingRequests();
  ASSERT_EQ(pending.size(), 1u);
  // Refers into pending, so that vector must stay alive as long as r is used.
  const PermissionRequest& r = pending[0];
  EXPECT_EQ(r.RequestID, "r1");
  EXPECT_EQ(r.ToolUseID, "tu");
  EXPECT_GT(r.Timestamp, 0);
  ASSERT_TRUE(r.Input);
  EXPECT_EQ(json::GetString(*r.Input, "command"), "rm x");
  ASSERT_TRUE(r.AIValidation);
  EXPECT_EQ(r.AIValidation->Reason, "why");
  ASSERT_EQ(r.PermissionSuggestions.size(), 1u);
  // The number 3 between the two paths is skipped; it neither rejects the suggestion nor leaves an
  // empty entry.
  EXPECT_THAT(r.PermissionSuggestions[0].Directories, ElementsAre("/a", "/b"));
  EXPECT_THAT(Emitted(), ElementsAre(Seen{"system", "permission_request", "需要权限确认: Bash", ""}));
  // Kept in a variable because payload points into it; taking the pointer from a temporary would
  // leave it dangling.
  auto outputs = rec_.Outputs();
  const json::Object* payload = json::GetObject(outputs[0].data, "permissionRequest");
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(json::GetString(*payload, "request_id"), "r1");

  // Answered once, a repeat is not booked again but still shown.
  ASSERT_TRUE(agent_->PermissionManager()->HandleResponse({.RequestID = "r1", .Behavior = "allow"}));
  // The same request_id again, after it was answered. The pending list stays empty, yet the event
  // count rises from one to two.
  Feed({R"({"type":"control_request","subtype":"can_use_tool","request_id":"r1","tool_name":"Bash"})"});
  EXPECT_TRUE(agent_->PermissionManager()->GetPendingRequests().empty());
  EXPECT_EQ(Emitted().size(), 2u);
  // Waiting for a permission is not a status of its own: none of the three requests moved the
  // agent away from idle.
  EXPECT_EQ(agent_->Status(), Status::Idle);
}

// Today's CLI keeps the request's fields under "request".
TEST_F(StreamTest, RealControlRequestReadsTheNestedFields) {
  FeedFile(RealFixture("claude-2.1.328/stdio/control_request.jsonl"));
  // The expected values below are those of the recorded line, so another recording needs other
  // values. Compared with the inline request above, it also fills the display name, the
  // description and the blocked path.
  auto pending = agent_->PermissionManager()->GetPendingRequests();
  ASSERT_EQ(pending.size(), 1u);
  const PermissionRequest& r = pending[0];
  EXPECT_EQ(r.RequestID, "abf00bf6-3f7e-40df-8c70-267f096b7578");
  EXPECT_EQ(r.ToolName, "Bash");
  EXPECT_EQ(r.DisplayName, "Bash");
  EXPECT_EQ(r.Description, "Write hi to hi.txt");
  EXPECT_EQ(r.ToolUseID, "toolu_stub_e7890fba4f3e4da4");
  EXPECT_EQ(r.BlockedPath, "/home/dev/sjproj/hi.txt");
  ASSERT_TRUE(r.Input);
  EXPECT_EQ(json::GetString(*r.Input, "command"), "echo hi > hi.txt");
  ASSERT_EQ(r.PermissionSuggestions.size(), 2u);
  EXPECT_EQ(r.PermissionSuggestions[0].Type, "addRules");
  EXPECT_EQ(r.PermissionSuggestions[0].Destination, "localSettings");
  EXPECT_THAT(r.PermissionSuggestions[1].Directories, ElementsAre("/home/dev/sjproj"));
  EXPECT_THAT(Emitted(), ElementsAre(Seen{"system", "permission_request", "需要权限确认: Bash", ""}));
}

// Shows which lines may set the session to resume. A system line does so with subtype init but not
// with status, and a line of type init does so with the subtype "x", whereas the case table shows
// that it does not without one.
TEST_F(StreamTest, InitStoresTheResumeSession) {
  Feed({R"({"type":"system","subtype":"status","session_id":"not-this"})",
        R"({"type":"system","subtype":"init","session_id":"s-1"})"});
  EXPECT_EQ(agent_->ResumeSessionID(), "s-1");
  // Asks the manager as well as the agent, since the id has to reach both.
  EXPECT_EQ(manager_->GetResumeSessionID(id_).value_or(""), "s-1");
  EXPECT_TRUE(log_.Contains("[StreamJSON] Saved session ID s-1 for agent " + id_));
  EXPECT_TRUE(Emitted().empty());
  // A row that is gone: logged, nothing else.
  ASSERT_FALSE(store_->DeleteAgent(id_));
  // The row was deleted underneath the manager, so the update fails. The agent then keeps "s-1":
  // the new id is not taken over in memory when it could not be stored.
  Feed({R"({"type":"init","subtype":"x","session_id":"s-2"})"});
  EXPECT_EQ(agent_->ResumeSessionID(), "s-1");
  EXPECT_TRUE(log_.Contains("[StreamJSON] Failed to update session id for " + id_ + ": agent " + id_ + " not found"));
}

// A plain answer: streamed word by word, then once whole; the result line repeats it and is
// not shown again.
TEST_F(StreamTest, RealPlainAnswerIsStreamedThenFinalOnce) {
  std::vector<std::string> after = FeedFile(RealFixture("claude-2.1.328/print/p1-first/stdout.jsonl"));
  EXPECT_EQ(agent_->ResumeSessionID(), "610c9f3c-b1f8-4aa5-bedf-55eeb90f4f24");
  const std::string answer = "Hello from the stub model. This is a streamed answer.";
  std::vector<Seen> all = Emitted();
  ASSERT_FALSE(all.empty());
  std::string streamed;
  // Everything before the last event must be a streamed piece. The pieces are joined without
  // separators, so a lost, repeated or reordered one breaks the comparison with the answer.
  for (size_t i = 0; i + 1 < all.size(); ++i) {
    EXPECT_EQ(all[i].kind, "text_delta") << i;
    streamed += all[i].text;
  }
  EXPECT_EQ(streamed, answer);
  // As the last event, this also shows that the result line added nothing after it.
  EXPECT_EQ(all.back(), (Seen{"assistant", "assistant", answer, ""}));
  EXPECT_EQ(after.back(), "idle");
  // Notifications may arrive after Feed has returned, so wait for the four expected ones. The list
  // holds changes, not lines: the many lines that leave the agent working give a single "working".
  EXPECT_TRUE(testutil::WaitFor([&] { return rec_.StatusTexts(id_).size() >= 4; }));
  EXPECT_THAT(rec_.StatusTexts(id_), ElementsAre("starting", "idle", "working", "idle"));
}

// A tool step: the tool call and its result become their own events with summaries, and the
// turn stays "working" across the message that ends before the tool runs.
TEST_F(StreamTest, RealToolStepKeepsTheTurnWorking) {
  const std::string path = RealFixture("claude-2.1.328/print/p3-bash/stdout.jsonl");
  std::vector<std::string> after = FeedFile(path);
  // The one-line output "hi" is its own summary, unlike the three-line output in the case table,
  // which is shown as a count.
  EXPECT_THAT(EmittedWithout("text_delta"), ElementsAre(Seen{"assistant", "assistant", "I will run the command.", ""},
                                                        Seen{"assistant", "tool_use", "[Bash: echo hi]", "Bash"},
                                                        Seen{"assistant", "tool_result", "hi", "Bash"},
                                                        Seen{"assistant", "assistant", "The command printed: hi", ""}));
  // Every line after the first message_start up to the result leaves it working.
  std::ifstream f(path);
  // Reads the file a second time, because Feed returns statuses only and the place of the first
  // message_start has to be found in the text.
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), after.size());
  size_t firstStart = 0;
  while (firstStart < lines.size() && lines[firstStart].find("message_start") == std::string::npos) ++firstStart;
  // Stops before the last entry, which belongs to the result line and is idle again. The message
  // adds 1 to i to give the line's number in the file.
  for (size_t i = firstStart; i + 1 < after.size(); ++i) EXPECT_EQ(after[i], "working") << "line " << i + 1;
  EXPECT_EQ(after.back(), "idle");
  // The tool result keeps the line's time.
  for (const auto& o : rec_.Outputs()) {
    if (json::GetString(o.data, "kind") == "tool_result") EXPECT_EQ(json::GetInt(o.data, "timestamp"), 1797364331190);
  }
}

TEST_F(StreamTest, RealDeniedToolAndSubAgentRuns) {
  FeedFile(RealFixture("claude-2.1.328/print/p6-permission-mode-default/stdout.jsonl"));
  std::vector<Seen> denied = EmittedWithout("text_delta");
  // The indices below rely on this count; the tool call is at 1 because an assistant text precedes
  // it.
  ASSERT_EQ(denied.size(), 4u);
  EXPECT_EQ(denied[1], (Seen{"assistant", "tool_use", "[Bash: echo hi > hi.txt]", "Bash"}));
  EXPECT_EQ(denied[2].kind, "tool_result");
  EXPECT_THAT(denied[2].text, ::testing::StartsWith("Output redirection to '/home/dev/proj6-default/hi.txt'"));
  EXPECT_EQ(agent_->Status(), Status::Idle);

  // Starts the second recording with a new agent and an empty recorder; otherwise the events of
  // the denied run would be counted among those of the sub-agent run.
  TearDown();
  SetUp();
  std::vector<std::string> after = FeedFile(RealFixture("claude-2.1.328/print/p8-subagent/stdout.jsonl"));
  const std::string subAgentText = "Hello from the stub model. This is a streamed answer.";
  std::vector<Seen> shown = EmittedWithout("text_delta");
  // The sub-agent's own answer is not the main reply; the second turn's equal answer is.
  int answers = 0;
  // Adds 1 for each match. The sub-agent and the main agent give the same text, so the count tells
  // them apart where the text cannot: 2 would mean that the sub-agent's answer was shown as a
  // reply.
  for (const auto& s : shown) answers += s.kind == "assistant" && s.text == subAgentText;
  EXPECT_EQ(answers, 1);
  ASSERT_GE(shown.size(), 4u);
  EXPECT_EQ(shown[1], (Seen{"assistant", "tool_use", "[Agent: Say hi]", "Agent"}));
  EXPECT_EQ(shown[2].kind, "tool_result");
  EXPECT_THAT(shown[2].text, ::testing::StartsWith("Async agent launched successfully."));
  // A result line that repeats an answer already shown must not appear as an event of its own.
  for (const auto& s : shown) EXPECT_NE(s.kind, "result") << s;
  EXPECT_EQ(after.back(), "idle");
  EXPECT_EQ(agent_->ResumeSessionID(), "abdf9efd-7cd1-4524-bc63-afbc5d8ae993");
}

}  // namespace
}  // namespace korvid::agent
