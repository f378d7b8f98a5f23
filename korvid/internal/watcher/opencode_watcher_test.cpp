#include "korvid/internal/watcher/opencode_watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "common/json.h"
#include "korvid/internal/watcher/opencode_history.h"
#include "korvid/internal/watcher/opencode_testdb.h"

namespace korvid::watcher {

struct OpenCodeDBWatcherTestPeer {
  static void Poll(OpenCodeDBWatcher& w) { w.poll(); }
  static void SetNow(OpenCodeDBWatcher& w, std::function<OpenCodeDBWatcher::Clock::time_point()> fn) {
    std::lock_guard lock(w.stateMu_);
    w.now_ = std::move(fn);
  }
};

namespace {

using namespace testdb;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Peer = OpenCodeDBWatcherTestPeer;

// "<msg id>|<kind>|<text>|<status>" per event, enough to tell every event of a poll apart.
std::vector<std::string> Lines(const std::vector<ConversationEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs)
    out.push_back(fmt::format("{}|{}|{}|{}|{}", e.MsgID, e.Role, e.Kind, e.Text, StatusText(e)));
  return out;
}

class OpenCodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dbPath = home.sub(".local/share/opencode/opencode.db");
  }
  void TearDown() override {
    for (auto& w : started) {
      w->Stop();
      w->Wait();
    }
  }
  std::unique_ptr<Writer> MakeDB(bool wal = true) {
    auto w = std::make_unique<Writer>(dbPath, wal);
    w->Exec("CREATE TABLE session (id text PRIMARY KEY, parent_id text, directory text NOT NULL, "
            "time_updated integer NOT NULL)");
    w->Exec("CREATE TABLE message (id text PRIMARY KEY, session_id text NOT NULL, time_created integer NOT NULL, "
            "data text NOT NULL)");
    w->Exec("CREATE TABLE part (id text PRIMARY KEY, message_id text NOT NULL, time_created integer NOT NULL, "
            "data text NOT NULL)");
    return w;
  }
  void Session(Writer& w, const std::string& id, const std::string& dir, int64_t updated,
               const std::string& parent = "") {
    w.Exec("INSERT OR REPLACE INTO session (id, parent_id, directory, time_updated) VALUES (?, ?, ?, ?)",
           {T(id), parent.empty() ? SQLValue::Null() : T(parent), T(dir), I(updated)});
  }
  void Msg(Writer& w, const std::string& id, const std::string& role, int64_t t, const std::string& session = "ses") {
    w.Exec("INSERT INTO message (id, session_id, time_created, data) VALUES (?, ?, ?, ?)",
           {T(id), T(session), I(t), T(fmt::format(R"({{"role":"{}","time":{{"created":{}}}}})", role, t))});
  }
  void Part(Writer& w, const std::string& id, const std::string& msg, int64_t t, const std::string& data) {
    w.Exec("INSERT OR REPLACE INTO part (id, message_id, time_created, data) VALUES (?, ?, ?, ?)",
           {T(id), T(msg), I(t), T(data)});
  }
  static std::string Text(const std::string& s) { return fmt::format(R"({{"type":"text","text":"{}"}})", s); }

  std::shared_ptr<OpenCodeDBWatcher> Watch(const std::string& session = "ses") {
    auto w = NewOpenCodeDBWatcher(session, col.Callback(), opts);
    started.push_back(w);
    return w;
  }
  std::vector<std::string> PollLines(OpenCodeDBWatcher& w) {
    Peer::Poll(w);
    return Lines(col.Take());
  }

  TempHome home;
  std::string dbPath;
  OpenCodeDBOptions opts{.pollInterval = std::chrono::hours(1)};  // polls are driven by the test
  Collector col;
  std::vector<std::shared_ptr<OpenCodeDBWatcher>> started;
};

TEST_F(OpenCodeTest, ConversationFromStartOnward) {
  auto w = MakeDB();
  Msg(*w, "m0", "user", 1);
  Part(*w, "p0", "m0", 1, Text("before start"));
  auto ow = Watch();
  ow->SetSkipExisting(false);  // changes nothing
  ASSERT_FALSE(ow->Start());
  EXPECT_THAT(PollLines(*ow), IsEmpty());

  Msg(*w, "m1", "user", 2);
  Part(*w, "p1", "m1", 2, Text("hi"));
  EXPECT_THAT(PollLines(*ow), ElementsAre("m1|user||hi|-"));

  // The answer grows over three polls; its reasoning and tool parts come once each.
  Msg(*w, "m2", "assistant", 3);
  Part(*w, "p2a", "m2", 3, R"({"type":"step-start"})");
  Part(*w, "p2b", "m2", 4, R"({"type":"reasoning","text":"thinking it over"})");
  Part(*w, "p2c", "m2", 5, Text("Hel"));
  EXPECT_THAT(PollLines(*ow), ElementsAre("m1|user||hi|-", "m2:p2b|assistant|thinking|thinking it over|working",
                                          "m2|assistant||Hel|working"));
  Part(*w, "p2c", "m2", 5, Text("Hello"));
  Part(*w, "p2d", "m2", 6,
       R"({"type":"tool","tool":"bash","callID":"call_1","state":{"status":"running","input":{"command":"  ls -la  "}}})");
  Peer::Poll(*ow);
  auto evs = col.Take();
  EXPECT_THAT(Lines(evs), ElementsAre("m2:p2d|assistant|tool_use|[Bash: ls -la]|working",
                                      "m2|assistant||Hello|working"));
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].ToolName, "Bash");
  EXPECT_EQ(evs[0].ToolUseID, "call_1");
  EXPECT_EQ(evs[0].ToolUseInput, R"({"command":"  ls -la  "})");
  EXPECT_EQ(evs[0].ToolSummary, "");
  Part(*w, "p2e", "m2", 7, Text("world"));
  EXPECT_THAT(PollLines(*ow), ElementsAre("m2|assistant||Hello\nworld|working"));
  EXPECT_THAT(PollLines(*ow), IsEmpty());

  // The next user message completes the answer: it is given once more, as finished.
  Msg(*w, "m3", "user", 8);
  Part(*w, "p3", "m3", 8, Text("thanks"));
  EXPECT_THAT(PollLines(*ow), ElementsAre("m2|assistant||Hello\nworld|standby", "m3|user||thanks|-"));
  EXPECT_THAT(PollLines(*ow), IsEmpty());
}

// OpenCode writes a part and then updates it in place: a tool goes pending with an empty input,
// then running, then completed or failed; reasoning grows. Each change is given again under the
// part's id, so the receiver replaces what it showed; a finished tool's output follows it.
TEST_F(OpenCodeTest, PartsChangedInPlaceAreGivenAgainUnderTheirID) {
  auto w = MakeDB();
  auto ow = Watch();
  ASSERT_FALSE(ow->Start());
  Msg(*w, "a", "assistant", 1);
  struct Step {
    std::string part, data;
    std::vector<std::string> want;
  } steps[] = {
      {"t", R"({"type":"tool","tool":"bash","callID":"c1","state":{"status":"pending","input":{}}})",
       {"a:t|assistant|tool_use|[Bash]|working", "a||||working"}},
      {"t",
       R"({"type":"tool","tool":"bash","callID":"c1","state":{"status":"running","input":{"command":"grep -rn verbose src"}}})",
       {"a:t|assistant|tool_use|[Bash: grep -rn verbose src]|working"}},
      {"t",
       R"({"type":"tool","tool":"bash","callID":"c1","state":{"status":"completed","input":{"command":"grep -rn verbose src"},"output":"src/a.c:3: verbose\n","title":"grep"}})",
       {"a:t:result|assistant|tool_result|src/a.c:3: verbose|working"}},
      {"r", R"({"type":"reasoning","text":"Let me"})", {"a:r|assistant|thinking|Let me|working"}},
      {"r", R"({"type":"reasoning","text":"Let me check the flags."})",
       {"a:r|assistant|thinking|Let me check the flags.|working"}},
      {"u",
       R"({"type":"tool","tool":"write","callID":"c2","state":{"status":"error","input":{"filePath":"/etc/x"},"error":"permission denied"}})",
       {"a:u|assistant|tool_use|[Write: x]|working", "a:u:result|assistant|tool_result|permission denied|working"}},
      {"x", Text(""), {}},
      {"x", Text("Found it."), {"a|assistant||Found it.|working"}},
  };
  int64_t t = 1;
  for (const Step& st : steps) {
    Part(*w, st.part, "a", t++, st.data);
    EXPECT_EQ(PollLines(*ow), st.want) << st.part << " " << st.data;
  }
  EXPECT_THAT(PollLines(*ow), IsEmpty());

  // The completed tool's event carries the input it ran with, not the empty one it began with.
  Part(*w, "t", "a", 1,
       R"({"type":"tool","tool":"bash","callID":"c1","state":{"status":"completed","input":{"command":"grep -rn verbose src/"},"output":"none"}})");
  Peer::Poll(*ow);
  auto evs = col.Take();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].MsgID, "a:t");
  EXPECT_EQ(evs[0].ToolUseInput, R"({"command":"grep -rn verbose src/"})");
  EXPECT_EQ(evs[1].MsgID, "a:t:result");
  EXPECT_EQ(evs[1].Text, "none");
  EXPECT_EQ(evs[1].ToolName, "Bash");
}

// An @file mention is expanded by the CLI into text parts marked synthetic: the user's message
// is what they typed.
TEST_F(OpenCodeTest, SyntheticTextIsNotTheUsersWords) {
  auto w = MakeDB();
  auto ow = Watch();
  ASSERT_FALSE(ow->Start());
  Msg(*w, "u", "user", 1);
  Part(*w, "u1", "u", 1, Text("explain @src/a.c"));
  Part(*w, "u2", "u", 2,
       R"({"type":"text","synthetic":true,"text":"Called the Read tool with the following input: {\"filePath\":\"src/a.c\"}"})");
  Part(*w, "u3", "u", 3, R"({"type":"text","synthetic":true,"text":"<file>\n00001| int main() {}\n</file>"})");
  Part(*w, "u4", "u", 4, R"({"type":"file","mime":"text/plain","filename":"a.c","url":"file:///w/src/a.c"})");
  Part(*w, "u5", "u", 5, R"({"type":"text","synthetic":false,"text":"briefly"})");
  EXPECT_THAT(PollLines(*ow), ElementsAre("u|user||explain @src/a.c\nbriefly|-"));
  auto h = OpenCodeDBHistory("ses");
  ASSERT_TRUE(h.ok());
  EXPECT_THAT(Lines(*h), ElementsAre("u|user||explain @src/a.c\nbriefly|-"));
}

TEST_F(OpenCodeTest, IdleStandbyOnceOnTheTenthUnchangedPoll) {
  auto w = MakeDB();
  auto ow = Watch();
  ASSERT_FALSE(ow->Start());
  Msg(*w, "u", "user", 1);
  Part(*w, "pu", "u", 1, Text("question"));
  EXPECT_THAT(PollLines(*ow), ElementsAre("u|user||question|-"));
  for (int i = 0; i < 15; ++i) EXPECT_THAT(PollLines(*ow), IsEmpty()) << "user newest, poll " << i;

  Msg(*w, "a", "assistant", 2);
  Part(*w, "pa", "a", 2, Text("answer"));
  EXPECT_THAT(PollLines(*ow), ElementsAre("u|user||question|-", "a|assistant||answer|working"));
  for (int i = 1; i <= 25; ++i) {
    auto lines = PollLines(*ow);
    if (i == kOpenCodeIdlePolls) {
      EXPECT_THAT(lines, ElementsAre("||||standby"));
    } else {
      EXPECT_THAT(lines, IsEmpty()) << "poll " << i;
    }
  }
  Part(*w, "pb", "a", 3, R"({"type":"tool","tool":"read","callID":"c","state":{"input":{"filePath":"/a/b/c.txt"}}})");
  EXPECT_THAT(PollLines(*ow), ElementsAre("a:pb|assistant|tool_use|[Read: c.txt]|working",
                                          "a|assistant||answer|working"));
}

TEST_F(OpenCodeTest, PartsThatOnlyMarkToolUse) {
  auto w = MakeDB();
  auto ow = Watch();
  ASSERT_FALSE(ow->Start());
  // Only an empty reasoning part: nothing to show, but the agent is at work. The status comes
  // without a role, so it never shows as an empty message.
  Msg(*w, "a", "assistant", 1);
  Part(*w, "r", "a", 1, R"({"type":"reasoning","text":""})");
  EXPECT_THAT(PollLines(*ow), ElementsAre("a||||working"));

  // A tool part without a tool id gives no event of its own; text plus tool marks the start.
  Msg(*w, "b", "assistant", 2);
  Part(*w, "bt", "b", 2, Text("let me look"));
  EXPECT_THAT(PollLines(*ow), ElementsAre("b|assistant||let me look|working"));
  Part(*w, "bx", "b", 3, R"({"type":"tool","tool":"","callID":"c1"})");
  Part(*w, "by", "b", 4, R"({"type":"tool","tool":7})");    // wrong type: the part is skipped
  Part(*w, "bz", "b", 5, R"({"type":"text","text":"x")");  // not JSON: skipped
  EXPECT_THAT(PollLines(*ow), ElementsAre("b|assistant||let me look|working"));
  EXPECT_THAT(PollLines(*ow), IsEmpty());
}

// Messages that are already followed by a newer one when first seen come as finished; the older
// part types of tool calls count like "tool".
TEST_F(OpenCodeTest, MessagesFollowedWithinOnePollComeAsFinished) {
  auto w = MakeDB();
  auto ow = Watch();
  ASSERT_FALSE(ow->Start());
  Msg(*w, "a", "assistant", 1);
  Part(*w, "a1", "a", 1, R"({"type":"tool-invocation","tool":"grep","callID":"g","state":{"input":{"pattern":"TODO"}}})");
  Part(*w, "a2", "a", 2, Text("found some"));
  Msg(*w, "b", "assistant", 2);
  Part(*w, "b1", "b", 1, R"({"type":"tool-result","tool":"webfetch","state":{"input":{"url":"https://x.test/"}}})");
  Part(*w, "b2", "b", 2, R"({"type":"file","text":"ignored type"})");
  Msg(*w, "c", "user", 3);
  Part(*w, "c1", "c", 1, Text("ok"));
  EXPECT_THAT(PollLines(*ow), ElementsAre("a:a1|assistant|tool_use|[Grep: pattern: TODO]|standby",
                                          "a|assistant||found some|standby",
                                          "b:b1|assistant|tool_use|[WebFetch: https://x.test/]|standby",
                                          "c|user||ok|-"));
  EXPECT_THAT(PollLines(*ow), IsEmpty());
}

TEST_F(OpenCodeTest, QuestionPartsGoOnTheMessageEvent) {
  auto w = MakeDB();
  auto ow = Watch();
  ASSERT_FALSE(ow->Start());
  Msg(*w, "a", "assistant", 1);
  Part(*w, "q1", "a", 1, R"({"type":"tool","tool":"question","callID":"ask-1","state":{"input":{"questions":[1]}}})");
  Part(*w, "q2", "a", 2, R"({"type":"tool","tool":"question","callID":"ask-2","state":{"input":{"questions":[2]}}})");
  Peer::Poll(*ow);
  auto evs = col.Take();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].MsgID, "a");
  EXPECT_EQ(evs[0].Kind, "");
  EXPECT_EQ(evs[0].Text, "");
  EXPECT_EQ(evs[0].ToolUseName, "AskUserQuestion");
  EXPECT_EQ(evs[0].ToolUseID, "ask-1");
  EXPECT_EQ(evs[0].ToolUseInput, R"({"questions":[1]})");
  EXPECT_EQ(StatusText(evs[0]), "working");
}

TEST_F(OpenCodeTest, FollowsNewTopLevelSessionsOfTheWorkDirOnly) {
  LogCapture logs;
  auto w = MakeDB();
  Session(*w, "ses", "/work/p", 1);
  Msg(*w, "m1", "user", 1);
  Part(*w, "p1", "m1", 1, Text("first"));
  auto ow = Watch();
  std::vector<std::string> switches;
  ow->SetWorkDir("/work/p");
  ow->OnSessionSwitch([&](const std::string& id) { switches.push_back(id); });
  auto now = OpenCodeDBWatcher::Clock::now();
  Peer::SetNow(*ow, [&] { return now; });
  ASSERT_FALSE(ow->Start());
  EXPECT_THAT(PollLines(*ow), IsEmpty());

  // A sub-agent's session, newer but with a parent, and another folder's session: no switch.
  Session(*w, "child", "/work/p", 5, "ses");
  Session(*w, "elsewhere", "/work/q", 6);
  now += std::chrono::seconds(5);
  EXPECT_THAT(PollLines(*ow), IsEmpty());
  EXPECT_THAT(switches, IsEmpty());

  Session(*w, "ses2", "/work/p", 7);
  Msg(*w, "n1", "user", 10, "ses2");
  Part(*w, "q1", "n1", 10, Text("new session"));
  Msg(*w, "n2", "assistant", 11, "ses2");
  Part(*w, "q2", "n2", 11, Text("reply"));
  now += std::chrono::seconds(4);  // checked 4 s ago: not yet
  EXPECT_THAT(PollLines(*ow), IsEmpty());
  now += std::chrono::seconds(1);
  EXPECT_THAT(PollLines(*ow), ElementsAre("n1|user||new session|-", "n2|assistant||reply|working"));
  EXPECT_THAT(switches, ElementsAre("ses2"));
  EXPECT_EQ(ow->sessionID(), "ses2");
  EXPECT_EQ(logs.Matching("[OpenCodeDB] Session switched from ses to ses2 for workDir /work/p").size(), 1u);
}

TEST_F(OpenCodeTest, NoSessionCheckWithoutWorkDirOrHandler) {
  auto w = MakeDB();
  Session(*w, "ses", "/work/p", 1);
  Session(*w, "other", "/work/p", 9);
  auto a = Watch();
  a->SetWorkDir("/work/p");
  auto b = Watch();
  b->OnSessionSwitch([](const std::string&) { FAIL() << "no switch without a work dir"; });
  ASSERT_FALSE(a->Start());
  ASSERT_FALSE(b->Start());
  Peer::Poll(*a);
  Peer::Poll(*b);
  EXPECT_EQ(a->sessionID(), "ses");
  EXPECT_EQ(b->sessionID(), "ses");
}

TEST_F(OpenCodeTest, ResetOffsetSkipsWhatIsThere) {
  auto w = MakeDB();
  auto ow = Watch();
  ow->ResetOffset();  // before Start: harmless
  ASSERT_FALSE(ow->Start());
  Msg(*w, "a", "assistant", 1);
  Part(*w, "pa", "a", 1, Text("streaming"));
  EXPECT_THAT(PollLines(*ow), ElementsAre("a|assistant||streaming|working"));
  Msg(*w, "b", "user", 2);
  Part(*w, "pb", "b", 2, Text("not yet seen"));
  ow->ResetOffset();
  EXPECT_THAT(PollLines(*ow), IsEmpty());
  Part(*w, "pb2", "b", 3, Text("still old"));
  EXPECT_THAT(PollLines(*ow), IsEmpty());
  Msg(*w, "c", "user", 3);
  Part(*w, "pc", "c", 3, Text("after clear"));
  EXPECT_THAT(PollLines(*ow), ElementsAre("c|user||after clear|-"));
}

// A clear arriving while a poll hands on what it read (here from the poll's first callback):
// the rest of that poll is older than the clear and is never delivered.
TEST_F(OpenCodeTest, ResetDuringAPollDropsTheRestOfIt) {
  auto w = MakeDB();
  std::shared_ptr<OpenCodeDBWatcher> ow;
  std::vector<std::string> got;
  ow = NewOpenCodeDBWatcher("ses", [&](ConversationEvent ev) {
    got.push_back(ev.Text);
    if (got.size() == 1) ow->ResetOffset();
  }, opts);
  started.push_back(ow);
  ASSERT_FALSE(ow->Start());
  Msg(*w, "m1", "user", 1);
  Part(*w, "p1", "m1", 1, Text("one"));
  Msg(*w, "m2", "user", 2);
  Part(*w, "p2", "m2", 2, Text("two"));
  Msg(*w, "m3", "user", 3);
  Part(*w, "p3", "m3", 3, Text("three"));
  Peer::Poll(*ow);
  Peer::Poll(*ow);
  Msg(*w, "m4", "user", 4);
  Part(*w, "p4", "m4", 4, Text("after the clear"));
  Peer::Poll(*ow);
  EXPECT_THAT(got, ElementsAre("one", "after the clear"));
}

// The session could not be read when the watcher started: the first poll that can read it
// gives it whole.
TEST_F(OpenCodeTest, StartWithoutReadableSessionReadsFromTheFirstMessage) {
  auto w = std::make_unique<Writer>(dbPath);
  w->Exec("CREATE TABLE session (id text, parent_id text, directory text, time_updated integer)");
  auto ow = Watch();
  ASSERT_FALSE(ow->Start());
  w->Exec("CREATE TABLE message (id text PRIMARY KEY, session_id text, time_created integer, data text)");
  w->Exec("CREATE TABLE part (id text PRIMARY KEY, message_id text, time_created integer, data text)");
  Msg(*w, "m1", "user", 1);
  Part(*w, "p1", "m1", 1, Text("one"));
  Msg(*w, "m2", "user", 2);
  Part(*w, "p2", "m2", 2, Text("two"));
  w->Exec("INSERT INTO message (id, session_id, time_created, data) VALUES ('bad', 'ses', 3, '[1]')");
  EXPECT_THAT(PollLines(*ow), ElementsAre("m1|user||one|-", "m2|user||two|-"));
}

TEST_F(OpenCodeTest, NoDatabaseMeansASilentWatcher) {
  if (!FindOpenCodeDB().empty()) GTEST_SKIP() << "a user of this machine has an opencode.db";
  auto ow = Watch();
  EXPECT_EQ(ow->dbPath(), "");
  EXPECT_FALSE(ow->Start());
  ow->ResetOffset();
  Peer::Poll(*ow);
  EXPECT_THAT(col.Take(), IsEmpty());
  auto h = OpenCodeDBHistory("ses");
  ASSERT_TRUE(h.ok());
  EXPECT_THAT(*h, IsEmpty());
}

TEST_F(OpenCodeTest, LocatorOrder) {
  std::string homes = home.path() + "/homes";
  for (auto n : {"b", "a"}) std::filesystem::create_directories(homes + "/" + n + "/.local/share/opencode");
  EXPECT_EQ(findOpenCodeDBIn(home.path(), homes), "");
  common::fs::WriteFileAtomic(homes + "/b/.local/share/opencode/opencode.db", "", 0600);
  EXPECT_EQ(findOpenCodeDBIn(home.path(), homes), homes + "/b/.local/share/opencode/opencode.db");
  common::fs::WriteFileAtomic(homes + "/a/.local/share/opencode/opencode.db", "", 0600);
  EXPECT_EQ(findOpenCodeDBIn("", homes), homes + "/a/.local/share/opencode/opencode.db");
  std::string mac = home.sub("Library/Application Support/opencode/opencode.db");
  common::fs::WriteFileAtomic(mac, "", 0600);
  EXPECT_EQ(findOpenCodeDBIn(home.path(), homes), mac);
  common::fs::WriteFileAtomic(dbPath, "", 0600);
  EXPECT_EQ(findOpenCodeDBIn(home.path(), homes), dbPath);
  EXPECT_EQ(FindOpenCodeDB(), dbPath);
}

// A callback that stops its own watcher mid-poll: the poll's other events are not delivered,
// and once the task has ended nothing of the database is open and the file is as it was.
TEST_F(OpenCodeTest, StopInsideAPollLeavesNothingOpen) {
  {
    auto w = MakeDB(false);
    Msg(*w, "m0", "user", 0);
  }
  FileState before = Snapshot(dbPath);
  opts.pollInterval = std::chrono::milliseconds(1);
  std::shared_ptr<OpenCodeDBWatcher> ow;
  std::atomic<int> calls{0};
  ow = NewOpenCodeDBWatcher("ses", [&](ConversationEvent) {
    calls++;
    ow->Stop();
  }, opts);
  ASSERT_FALSE(ow->Start());
  {
    // The rows arrive after Start, as a writer would add them; one poll sees several events.
    Writer w(dbPath, false);
    w.Exec("BEGIN");
    Msg(w, "m1", "user", 1);
    Part(w, "p1", "m1", 1, Text("one"));
    Msg(w, "m2", "user", 2);
    Part(w, "p2", "m2", 2, Text("two"));
    w.Exec("COMMIT");
    before = Snapshot(dbPath);
  }
  ow->Wait();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(OpenDescriptorsOf(dbPath), 0);
  EXPECT_TRUE(Snapshot(dbPath) == before);
  EXPECT_FALSE(Exists(dbPath + "-journal"));
}

// Stop while a poll waits on the writer's lock: Stop returns without waiting for it, the poll
// gives up without events, and the connection is closed when the task ends.
TEST_F(OpenCodeTest, StopWhileAPollWaitsForTheWritersLock) {
  auto w = MakeDB(false);
  Msg(*w, "m0", "user", 0);
  opts.pollInterval = std::chrono::milliseconds(1);
  auto ow = Watch();
  ASSERT_FALSE(ow->Start());
  w->Exec("BEGIN EXCLUSIVE");
  Msg(*w, "m1", "user", 1);
  Part(*w, "p1", "m1", 1, Text("blocked"));
  ow->Stop();
  w->Exec("COMMIT");
  ow->Wait();
  EXPECT_THAT(col.Take(), IsEmpty());
  w.reset();
  EXPECT_EQ(OpenDescriptorsOf(dbPath), 0);
}

// Polls, resets and Stop on three tasks at once (also run under the thread sanitizer): no
// callback after Stop returns, no event of a message older than the last reset's mark.
TEST_F(OpenCodeTest, PollsResetsAndStopOnSeveralTasks) {
  auto w = MakeDB();
  opts.pollInterval = std::chrono::milliseconds(0);
  std::atomic<bool> stopped{false};
  std::atomic<int> late{0}, seen{0};
  auto ow = NewOpenCodeDBWatcher("ses", [&](ConversationEvent) {
    if (stopped.load()) late++;
    seen++;
  }, opts);
  ASSERT_FALSE(ow->Start());
  std::atomic<bool> done{false};
  std::thread resetter([&] {
    while (!done.load()) ow->ResetOffset();
  });
  for (int i = 0; i < 60; ++i) {
    std::string id = fmt::format("m{:03}", i);
    Msg(*w, id, i % 2 ? "assistant" : "user", i + 1);
    Part(*w, id + "p", id, i + 1, Text(id));
  }
  ow->Stop();
  stopped = true;
  done = true;
  resetter.join();
  ow->Wait();
  EXPECT_EQ(late.load(), 0);
  w.reset();
  EXPECT_EQ(OpenDescriptorsOf(dbPath), 0);
}

// The real sessions played into a fresh database the way OpenCode writes them (each part first
// empty or pending, then filled in place), with the watcher polling after every write: once
// each replaced event is taken in place, the watcher has given what the history gives.
TEST(OpenCodeRealFiles, LiveReplayEndsWithTheHistory) {
  struct Row {
    std::string id, owner, data;
    int64_t created;
  };
  auto rows = [](sqlite3* db, const std::string& sql, const std::string& param) {
    std::vector<Row> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_text(st, 1, param.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto text = [&](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))); };
      out.push_back({text(0), text(1), text(2), sqlite3_column_int64(st, 3)});
    }
    sqlite3_finalize(st);
    return out;
  };
  // "<msg id>|<role>|<kind>|<text>|<tool>|<input>" of each event with a message id.
  auto key = [](const ConversationEvent& e) {
    return fmt::format("{}|{}|{}|{}|{}|{}", e.MsgID, e.Role, e.Kind, e.Text, e.ToolName, e.ToolUseInput);
  };
  const std::pair<std::string, std::string> sessions[] = {
      {"run1-opencode.db", "ses_d84aaab34ffeRPRU8ewFcbzoPR"},
      {"run4-subagent-opencode.db", "ses_d84a35465ffeCI0obfe0xE22Nx"},
  };
  const OpenCodeDBOptions driven{.pollInterval = std::chrono::hours(1)};  // polls are driven by the test
  for (const auto& [fixture, session] : sessions) {
    SCOPED_TRACE(fixture);
    // Read from a copy: even a read-only connection leaves -wal and -shm files beside a WAL database.
    TempHome copyHome;
    const std::string real = copyHome.sub("real.db");
    std::filesystem::copy_file(std::string(KORV_SOURCE_DIR) + "/tests/fixtures/real/opencode-1.18/db/" + fixture, real);
    sqlite3* src = nullptr;
    ASSERT_EQ(sqlite3_open_v2(real.c_str(), &src, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::vector<Row> msgs = rows(src, "SELECT id, session_id, data, time_created FROM message WHERE session_id = ? "
                                      "ORDER BY time_created", session);
    std::vector<std::vector<Row>> parts;
    for (const Row& m : msgs) {
      parts.push_back(rows(src, "SELECT id, message_id, data, time_created FROM part WHERE message_id = ? "
                                "ORDER BY time_created, rowid", m.id));
    }
    sqlite3_close_v2(src);

    TempHome replayHome;
    std::string path = replayHome.sub(".local/share/opencode/opencode.db");
    Writer w(path);
    w.Exec("CREATE TABLE message (id text PRIMARY KEY, session_id text, time_created integer, data text)");
    w.Exec("CREATE TABLE part (id text PRIMARY KEY, message_id text, time_created integer, data text)");
    Collector col;
    auto ow = NewOpenCodeDBWatcher(session, col.Callback(), driven);
    ASSERT_EQ(ow->dbPath(), path);
    ASSERT_FALSE(ow->Start());
    auto put = [&](const Row& p, const std::string& data) {
      w.Exec("INSERT OR REPLACE INTO part VALUES (?, ?, ?, ?)", {T(p.id), T(p.owner), I(p.created), T(data)});
      OpenCodeDBWatcherTestPeer::Poll(*ow);
    };
    for (size_t i = 0; i < msgs.size(); ++i) {
      w.Exec("INSERT INTO message VALUES (?, ?, ?, ?)", {T(msgs[i].id), T(session), I(msgs[i].created),
                                                         T(msgs[i].data)});
      OpenCodeDBWatcherTestPeer::Poll(*ow);
      for (const Row& p : parts[i]) {
        auto obj = common::json::ParseObject(p.data);
        ASSERT_TRUE(obj.ok());
        std::string type = common::json::GetString(*obj, "type");
        if (type == "tool") {
          common::json::Object pending = *obj, running = *obj;
          pending["state"] = common::json::Object{{"status", "pending"}, {"input", common::json::Object{}}};
          const common::json::Object* state = common::json::GetObject(*obj, "state");
          ASSERT_NE(state, nullptr);
          running["state"] = common::json::Object{{"status", "running"}, {"input", *state->if_contains("input")}};
          put(p, common::json::Marshal(pending, common::json::KeyOrder::AsInserted));
          put(p, common::json::Marshal(running, common::json::KeyOrder::AsInserted));
        } else if (type == "text" || type == "reasoning") {
          common::json::Object partial = *obj;
          std::string text = common::json::GetString(*obj, "text");
          partial["text"] = type == "text" ? std::string() : text.substr(0, text.size() / 2);
          put(p, common::json::Marshal(partial, common::json::KeyOrder::AsInserted));
        }
        put(p, p.data);
      }
    }
    ow->Stop();
    ow->Wait();

    // What the receiver ends with: a message id seen again replaces its event in place.
    std::vector<std::string> live;
    std::map<std::string, size_t> at;
    for (const ConversationEvent& e : col.Take()) {
      if (e.Role.empty() && e.Text.empty()) continue;  // a status only
      ASSERT_FALSE(e.MsgID.empty());
      auto [it, added] = at.try_emplace(e.MsgID, live.size());
      if (added) {
        live.push_back(key(e));
      } else {
        live[it->second] = key(e);
      }
    }
    auto h = OpenCodeDBHistory(session);
    ASSERT_TRUE(h.ok());
    std::vector<std::string> hist;
    for (const ConversationEvent& e : *h) hist.push_back(key(e));
    EXPECT_THAT(live, ::testing::UnorderedElementsAreArray(hist));
    size_t calls = 0, results = 0;
    for (const auto& e : *h) {
      calls += e.Kind == "tool_use";
      results += e.Kind == "tool_result";
    }
    EXPECT_GE(calls, 1u);
    EXPECT_EQ(results, calls);  // every call of these sessions completed
  }
}

}  // namespace
}  // namespace korvid::watcher
