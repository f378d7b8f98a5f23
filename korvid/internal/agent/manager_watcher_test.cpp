#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvid/internal/agent/manager.h"
#include "korvid/internal/agent/manager_testutil.h"
#include "korvid/internal/watcher/claude_lines.h"

namespace korvid::agent {
namespace {

using watcher::AgentStatus;
using watcher::ConversationEvent;
namespace json = common::json;

class WatcherCallbackTest : public testutil::OneAgentTest {
 protected:
  void SetUp() override {
    OneAgentTest::SetUp();
    cb_ = manager_->makeWatcherCallback(id_, agent_);
  }
  size_t Stored() { return store_->ListConversationEventsSince(id_, 0, 0).rows.size(); }

  watcher::EventCallback cb_;
};

TEST_F(WatcherCallbackTest, StatusOnlyEventsStoreNothing) {
  struct Case {
    std::string name;
    std::string before;
    ConversationEvent ev;
    std::string after;
  } cases[] = {
      {"standby sets idle", "working", {.Role = " ", .Text = "\n", .StatusChange = AgentStatus::Standby}, "idle"},
      {"working", "idle", {.StatusChange = AgentStatus::Working}, "working"},
      {"no status: nothing", "working", {.Role = "", .Text = " "}, "working"},
      {"a message id alone", "working", {.MsgID = "m1"}, "working"},
      // OpenCode names a role on a new message or a tool start that carries nothing to show.
      {"a role without text is a status", "idle",
       {.Role = "assistant", .StatusChange = AgentStatus::Working, .MsgID = "m2"}, "working"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent_->setStatus(StatusFromText(c.before).value());
    cb_(c.ev);
    EXPECT_EQ(StatusText(agent_->Status()), c.after);
  }
  EXPECT_EQ(Stored(), 0u);
  EXPECT_TRUE(rec_.Outputs().empty());
}

TEST_F(WatcherCallbackTest, UserEchoOfTheRecordedMessageIsDropped) {
  Record("user", "hello");
  agent_->setStatus(Status::Idle);
  cb_({.Role = "user", .Text = "hello", .StatusChange = AgentStatus::Working});
  EXPECT_EQ(agent_->Status(), Status::Working);  // the turn the message starts still shows
  cb_({.Role = "user", .Text = "hello ", .StatusChange = AgentStatus::Standby});  // white space counts
  cb_({.Role = "assistant", .Text = "answer"});
  cb_({.Role = "user", .Text = "answer"});  // an assistant event came between: stored
  auto out = rec_.Outputs();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(json::GetString(out[0].data, "text"), "hello ");
  EXPECT_EQ(json::GetString(out[1].data, "text"), "answer");
  EXPECT_EQ(json::GetString(out[2].data, "role"), "user");
  EXPECT_EQ(json::GetInt(out[2].data, "seq"), 4);
  EXPECT_EQ(agent_->Status(), Status::Idle);
  EXPECT_EQ(Stored(), 4u);
}

// Claude's terminal UI writes a pasted message wrapped in its markup: the echo of the message
// the daemon pasted is still that message, and nothing else is taken for it.
TEST_F(WatcherCallbackTest, PastedEchoInTheCLIsMarkupIsDropped) {
  std::ifstream in(KORV_SOURCE_DIR "/tests/fixtures/claude/pasted_message.jsonl");
  std::vector<ConversationEvent> lines;
  for (std::string line; std::getline(in, line);) {
    for (auto& ev : watcher::parseLineEvents(line)) lines.push_back(std::move(ev));
  }
  ASSERT_EQ(lines.size(), 3u);
  Record("user", "first line\n\n\tindented after a blank line");
  cb_(lines[0]);
  cb_(lines[1]);
  Record("user", "x\n\ny");
  cb_(lines[2]);
  auto out = rec_.Outputs();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(json::GetString(out[0].data, "role"), "assistant");

  struct Case {
    std::string name, recorded, seen;
    bool echo;
  } cases[] = {
      {"markup closed without id", "a\n\nb", "\n\n<pasted_content id=\"7\">\na\n\nb\n</pasted_content>", true},
      {"with the line feed that ended it", "a\nb", "\n\n<pasted_content id=\"1\">\na\nb\n</pasted_content id=\"1\">\n", true},
      {"another paste", "a\nb", "\n\n<pasted_content id=\"1\">\na\nc\n</pasted_content id=\"1\">", false},
      {"words of the user's own around it", "a\nb", "see\n\n<pasted_content id=\"1\">\na\nb\n</pasted_content id=\"1\">", false},
      {"markup never closed", "a", "\n\n<pasted_content id=\"1\">\na", false},
      {"tabs as the CLI keeps them", "a\n\tb\tc", "a\n    b    c", true},
      {"tabs in the markup", "a\n\tb", "\n\n<pasted_content id=\"3\">\na\n    b\n</pasted_content>", true},
      {"other spaces", "a\n\tb", "a\n  b", false},
      // OpenCode ends a pasted message of three lines or more with a space.
      {"a space after three lines", "a\nb\nc", "a\nb\nc ", true},
      {"a space after three lines and the line feed", "a\nb\nc", "a\nb\nc \n", true},
      {"a space after two lines", "a\nb", "a\nb ", false},
      {"a space after one", "hello", "hello ", false},
      // Claude composes to NFC, drops bidirectional and zero-width marks and stores the Unicode
      // line separators as LF.
      {"decomposed e and acute", "caf\u0065\u0301", "caf\u00e9", true},
      {"another accent", "caf\u0065\u0300", "caf\u00e9", false},
      {"Hangul jamo", "\u1112\u1161\u11ab", "\ud55c", true},
      {"marks in either order", "a\u0323\u0302", "a\u0302\u0323", true},
      {"zero-width and bidi marks", "a\u200bb\u200fc\u202ad\u202ee\u2066f\u2069", "abcdef", true},
      {"a mark of its own is kept", "a\u2070b", "ab", false},
      {"the other invisible characters", "I \u2764\ufe0f it\u061c\u00ad\ufeff\U000e0041", "I \u2764 it", true},
      {"a visible format character is kept", "\u0600a", "a", false},
      {"line and paragraph separators and NEL", "a\u2028b\u2029c\u0085d", "a\nb\nc\nd", true},
      // Control bytes and the paste markers never reach the CLI; CR is a line break.
      {"control bytes", "x [\x03\x04] y\x7f", "x [] y", true},
      {"paste markers", "S3 \x1b[201~\r! echo\x1b[200~ end", "S3 \n! echo end", true},
      {"CR and CRLF", "a\rb\r\nc", "a\nb\nc", true},
      {"a control byte is no letter", "a\x01b", "ab c", false},
      // A message whose own text holds the CLI's markup, wrapped by the CLI or not.
      {"own markup kept by the CLI", "see <pasted_content id=\"9\">\nx\n</pasted_content id=\"9\">",
       "see <pasted_content id=\"9\">\nx\n</pasted_content id=\"9\">", true},
      {"own markup wrapped by the CLI",
       "<pasted_content id=\"1\">\nx\n</pasted_content id=\"1\">\nmore",
       "\n\n<pasted_content id=\"2\">\n<pasted_content id=\"1\">\nx\n</pasted_content id=\"1\">\nmore\n"
       "</pasted_content id=\"2\">",
       true},
      {"own markup, another text", "<pasted_content id=\"1\">\nx\n</pasted_content id=\"1\">",
       "<pasted_content id=\"1\">\ny\n</pasted_content id=\"1\">", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sameUserText(c.recorded, c.seen), c.echo);
  }
}

// The CLI's copy of each message the daemon gave it is taken for that message whatever came
// between: an answer still being written, a second message sent meanwhile, an answer taken in
// late. Only the copies are left out; the user's own words typed into the CLI show.
TEST_F(WatcherCallbackTest, CopiesOfSentMessagesShowOnceWhateverCameBetween) {
  auto send = [&](const std::string& text) {
    auto e = std::make_shared<EventData>();
    (*e)["role"] = "user";
    (*e)["text"] = text;
    ASSERT_TRUE(manager_->RecordSentMessage(id_, e).ok());
  };
  const size_t sentEvents = 3;
  send("first");
  send("second");
  cb_({.Role = "user", .Text = "first", .StatusChange = AgentStatus::Working});
  cb_({.Role = "assistant", .Text = "answer one", .StatusChange = AgentStatus::Standby});
  cb_({.Role = "user", .Text = "second", .StatusChange = AgentStatus::Working});
  EXPECT_EQ(agent_->Status(), Status::Working);
  cb_({.Role = "assistant", .Text = "answer two", .StatusChange = AgentStatus::Standby});
  send("x\n\ty");
  cb_({.Role = "assistant", .Text = "a late part of answer two"});
  cb_({.Role = "user", .Text = "\n\n<pasted_content id=\"3\">\nx\n    y\n</pasted_content id=\"3\">"});
  // Taken once: the same words typed into the CLI later are the user's own.
  cb_({.Role = "user", .Text = "first", .StatusChange = AgentStatus::Working});
  std::vector<std::string> shown;
  for (const auto& o : rec_.Outputs()) shown.push_back(json::GetString(o.data, "text"));
  EXPECT_THAT(shown, ::testing::ElementsAre("answer one", "answer two", "a late part of answer two", "first"));
  EXPECT_EQ(Stored(), sentEvents + shown.size());
  EXPECT_EQ(agent_->AwaitingCopy().Size(), 0u);
}

TEST(SentMessages, InOrderWithinTheirBounds) {
  using Clock = SentMessages::Clock;
  const Clock::time_point t0{};
  auto text = [](const char* s) { return std::make_shared<const std::string>(s); };
  SentMessages m;
  auto add = [&](std::shared_ptr<const std::string> s, Clock::time_point at) { m.Add(s, *s, at); };
  add(text("a"), t0);
  add(text("b"), t0);
  add(text("c"), t0);
  // The copy of "b" means the CLI will show no copy of "a" any more.
  EXPECT_TRUE(m.TakeCopy("b", t0));
  EXPECT_FALSE(m.TakeCopy("a", t0));
  EXPECT_TRUE(m.TakeCopy("c\n", t0));
  EXPECT_EQ(m.Size(), 0u);

  for (size_t i = 0; i <= kSentMessagesMax; ++i) add(text(i == 0 ? "oldest" : "n"), t0);
  EXPECT_EQ(m.Size(), kSentMessagesMax);
  EXPECT_FALSE(m.TakeCopy("oldest", t0));
  add(text("late"), t0);
  EXPECT_FALSE(m.TakeCopy("late", t0 + kSentMessageCopyWithin + std::chrono::seconds(1)));
  EXPECT_EQ(m.Size(), 0u);
}

// Clients hear "idle" only after the event that ended the turn, and "working" before the event
// that shows the work: the status is the one the agent has while the event is sent.
TEST_F(WatcherCallbackTest, IdleFollowsTheTurnsLastEvent) {
  std::vector<std::string> statusWhenSent;
  manager_->SetOnOutput([&](const std::string&, const EventData&) { statusWhenSent.push_back(std::string(StatusText(agent_->Status()))); });
  agent_->setStatus(Status::Working);
  cb_({.Role = "assistant", .Text = "the answer", .StatusChange = AgentStatus::Standby});
  EXPECT_EQ(agent_->Status(), Status::Idle);
  cb_({.Role = "assistant", .Text = "[Bash: ls]", .ToolUseName = "Bash", .ToolUseID = "t1", .ToolUseInput = "{}"});
  EXPECT_THAT(statusWhenSent, ::testing::ElementsAre("working", "working"));
}

TEST_F(WatcherCallbackTest, SameMessageIdUpdatesInPlace) {
  cb_({.Role = "assistant", .Text = "par", .MsgID = "m1"});
  cb_({.Role = "assistant", .Text = "partial answer", .MsgID = "m1"});
  ASSERT_FALSE(manager_->UpdateResumeSessionID(id_, "sess-9"));
  cb_({.Role = "assistant", .Text = "whole answer", .MsgID = "m1"});
  cb_({.Role = "assistant", .Text = "other", .MsgID = "m2"});
  auto out = rec_.Outputs();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(json::GetInt(out[0].data, "seq"), 1);
  EXPECT_FALSE(out[0].data.contains("_update"));
  // Exactly the update keys; the session only once the agent has one.
  json::Object first;
  first["_update"] = true;
  first["agentId"] = id_;
  first["msg_id"] = "m1";
  first["text"] = "partial answer";
  first["seq"] = uint64_t{1};
  EXPECT_EQ(out[1].data, first);
  json::Object second = first;
  second["text"] = "whole answer";
  second["sessionId"] = "sess-9";
  EXPECT_EQ(out[2].data, second);
  EXPECT_EQ(json::GetInt(out[3].data, "seq"), 2);
  auto rows = store_->ListConversationEventsSince(id_, 0, 0).rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Text, "whole answer");
}

TEST_F(WatcherCallbackTest, StatusRulesAndPermissionBooking) {
  const std::string escalation =
      testutil::ReadAll(std::string(KORV_SOURCE_DIR) + "/tests/fixtures/codex/escalation.input.json");
  struct Case {
    std::string name;
    std::string before;
    ConversationEvent ev;
    std::string after;
    bool stored;
  } cases[] = {
      {"a question waits for the user even while working",
       "working",
       {.StatusChange = AgentStatus::Working,
        .ToolUseName = "AskUserQuestion",
        .ToolUseID = "q",
        .ToolUseInput = R"({"questions":[{"question":"Which?","options":[{"label":"A"}]}]})"},
       "idle",
       true},
      {"a plan waits for the user even while working",
       "working",
       {.StatusChange = AgentStatus::Working,
        .ToolUseName = "ExitPlanMode",
        .ToolUseID = "p",
        .ToolUseInput = R"({"plan":"Do it"})"},
       "idle",
       true},
      {"an escalation waits for the user",
       "working",
       {.ToolUseName = "exec_command", .ToolUseID = "call_1", .ToolUseInput = escalation},
       "idle",
       true},
      {"a hint of work",
       "idle",
       {.Role = "assistant", .Text = "x", .StatusChange = AgentStatus::Working},
       "working",
       true},
      {"a tool call in progress",
       "idle",
       {.Role = "assistant", .Text = "[Bash: ls]", .ToolUseName = "Bash", .ToolUseInput = "{}"},
       "working",
       true},
      {"a tool name the normaliser rejects", "idle", {.ToolUseName = "Bash"}, "idle", false},
      {"only a kind", "working", {.Kind = "thinking"}, "working", true},
  };
  size_t stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent_->setStatus(StatusFromText(c.before).value());
    cb_(c.ev);
    EXPECT_EQ(StatusText(agent_->Status()), c.after);
    stored += c.stored;
    EXPECT_EQ(Stored(), stored);
  }
  auto pending = agent_->PermissionManager()->GetPendingRequests();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].ToolUseID, "call_1");
}

// A prompt the watcher saw come up is one event and the agent's prompt flag; its end clears
// the flag and tells nothing.
TEST_F(WatcherCallbackTest, PermissionPromptUpAndGone) {
  agent_->setStatus(Status::Working);
  cb_({.Role = "system", .PermissionPrompt = true});
  EXPECT_TRUE(agent_->PermissionPromptActive());
  auto out = rec_.Outputs();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(json::GetString(out[0].data, "kind"), "permission_prompt");
  EXPECT_EQ(json::GetString(out[0].data, "role"), "system");
  EXPECT_EQ(json::GetString(out[0].data, "text"), "Claude 需要权限确认");
  EXPECT_EQ(json::GetBool(out[0].data, "awaitingPermission"), true);
  EXPECT_EQ(Stored(), 1u);
  cb_({.Role = "system", .PermissionPrompt = false});
  EXPECT_FALSE(agent_->PermissionPromptActive());
  EXPECT_EQ(rec_.Outputs().size(), 1u);
  EXPECT_EQ(agent_->Status(), Status::Working);
}

TEST_F(WatcherCallbackTest, WithoutAListenerEventsAreKeptNotSent) {
  manager_->SetOnOutput(nullptr);
  cb_({.Role = "assistant", .Text = "quiet"});
  cb_({.Role = "assistant", .Text = "quiet too", .MsgID = "m"});
  EXPECT_EQ(Stored(), 2u);
  EXPECT_EQ(agent_->EventBuf().LastSeq(), 2u);
  EXPECT_TRUE(rec_.Outputs().empty());
  // A callback outliving its agent's registration stores nothing.
  ASSERT_FALSE(manager_->Remove(id_));
  cb_({.Role = "assistant", .Text = "late"});
  EXPECT_EQ(Stored(), 2u);
}

}  // namespace
}  // namespace korvid::agent
