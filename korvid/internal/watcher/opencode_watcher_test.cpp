#include "korvid/internal/watcher/opencode_watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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
    opencodePollInterval = std::chrono::hours(1);  // polls are driven by the test
  }
  void TearDown() override {
    for (auto& w : started) {
      w->Stop();
      w->Wait();
    }
    opencodePollInterval = kDBPollInterval;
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
    auto w = NewOpenCodeDBWatcher(session, col.Callback());
    started.push_back(w);
    return w;
  }
  std::vector<std::string> PollLines(OpenCodeDBWatcher& w) {
    Peer::Poll(w);
    return Lines(col.Take());
  }

  TempHome home;
  std::string dbPath;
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
  // Only an empty reasoning part: nothing to show, but the agent is at work.
  Msg(*w, "a", "assistant", 1);
  Part(*w, "r", "a", 1, R"({"type":"reasoning","text":""})");
  EXPECT_THAT(PollLines(*ow), ElementsAre("a|assistant|||working"));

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
  });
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
  opencodePollInterval = std::chrono::milliseconds(1);
  std::shared_ptr<OpenCodeDBWatcher> ow;
  std::atomic<int> calls{0};
  ow = NewOpenCodeDBWatcher("ses", [&](ConversationEvent) {
    calls++;
    ow->Stop();
  });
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
  opencodePollInterval = std::chrono::milliseconds(1);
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
  opencodePollInterval = std::chrono::milliseconds(0);
  std::atomic<bool> stopped{false};
  std::atomic<int> late{0}, seen{0};
  auto ow = NewOpenCodeDBWatcher("ses", [&](ConversationEvent) {
    if (stopped.load()) late++;
    seen++;
  });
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

}  // namespace
}  // namespace korvid::watcher
