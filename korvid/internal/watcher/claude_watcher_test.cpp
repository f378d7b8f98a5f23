#include "korvid/internal/watcher/claude_watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/fifo_testing.h"
#include "common/wait_testing.h"
#include "common/log.h"
#include "common/log_capture.h"
#include "korvid/internal/scanner/content_match.h"
#include "korvid/internal/scanner/scanner.h"
#include "korvid/internal/watcher/claude_lines.h"
#include "korvid/internal/watcher/claude_watcher_testutil.h"
#include "korvid/internal/watcher/codex_watcher.h"

namespace korvid::watcher {
namespace {

using namespace testutil;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr auto kNever = std::chrono::hours(1);  // tests drive Poll themselves
constexpr auto kFast = std::chrono::milliseconds(5);

// No poll runs but the test's own.
void drivenByTest(JSONLTailWatcher& w) {
  w.SetPollInterval(kNever);
  w.SetWakeOnChange(false);
}

struct FakeClock {
  std::atomic<int64_t> ns{common::Now().time_since_epoch().count()};
  std::function<common::SysTime()> fn() {
    return [this] { return common::SysTime(std::chrono::nanoseconds(ns.load())); };
  }
  void advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

using LogCapture = common::LogCapture;

TEST(ClaudeWatcher, SkipExistingDeliversOnlyAppendedLines) {
  TempHome home;
  const std::string path = home.path("t.jsonl");
  std::string existing;
  while (existing.size() < 5000) existing += userLine("old message");
  existing.resize(4999);
  existing += "\n";
  writeFile(path, existing);

  EventSink sink;
  auto w = NewClaudeWatcher(path, sink.callback());
  w->SetSkipExisting(true);
  w->SetPollInterval(kFast);
  ASSERT_TRUE(w->Start().ok());
  EXPECT_EQ(sink.size(), 0u);
  appendFile(path, userLine("new message"));
  ASSERT_TRUE(sink.waitFor(1));
  w->Stop();
  EXPECT_THAT(sink.texts(), ElementsAre("new message"));
}

// An attach reads the history, then starts the watcher: what the CLI writes in between, or
// finishes of a line it was writing, is delivered once, and nothing the history held again.
TEST(ClaudeWatcher, FollowingOnFromAHistoryReadLosesNothingWrittenInBetween) {
  struct Case {
    const char* name;
    std::string atRead;       // the file when the history is read
    std::string beforeStart;  // written after the read, before the watcher starts
    std::string afterStart;
    std::vector<std::string> history, delivered;
  };
  const std::string half = userLine("written in halves");
  const std::vector<Case> cases = {
      {"line in between", userLine("h1") + userLine("h2"), userLine("between"), userLine("after"), {"h1", "h2"},
       {"between", "after"}},
      {"line finished in between", userLine("h1") + half.substr(0, 20), half.substr(20), userLine("after"), {"h1"},
       {"written in halves", "after"}},
      {"nothing in between", userLine("h1"), "", userLine("after"), {"h1"}, {"after"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const std::string path = home.path("t.jsonl");
    writeFile(path, c.atRead);
    HistoryLoad h = LoadClaudeJSONLHistory(path);
    ASSERT_FALSE(h.Err);
    EXPECT_EQ(eventTexts(h.Events), c.history);
    appendFile(path, c.beforeStart);

    EventSink sink;
    auto w = NewClaudeWatcher(path, sink.callback());
    w->SetStartOffset(h.Mark.Offset);
    w->SetPollInterval(kFast);
    ASSERT_TRUE(w->Start().ok());
    appendFile(path, c.afterStart);
    ASSERT_TRUE(sink.waitFor(c.delivered.size()));
    w->Stop();
    EXPECT_EQ(sink.texts(), c.delivered);
  }
}

TEST(ClaudeWatcher, MissingTranscriptIsWaitedForAndReadFromItsStart) {
  TempHome home;
  const std::string path = home.path("later.jsonl");
  EventSink sink;
  auto w = NewClaudeWatcher(path, sink.callback());
  w->SetSkipExisting(true);
  w->SetPollInterval(kFast);
  ASSERT_TRUE(w->Start().ok());
  writeFile(path, userLine("first") + userLine("second"));
  ASSERT_TRUE(sink.waitFor(2));
  w->Stop();
  EXPECT_THAT(sink.texts(), ElementsAre("first", "second"));
}

TEST(ClaudeWatcher, StartFailsWhenTheTranscriptCannotBeRead) {
  TempHome home;
  const std::string path = home.path("dir.jsonl");
  std::filesystem::create_directories(path);  // opens, but reading a folder fails
  EventSink sink;
  auto w = NewClaudeWatcher(path, sink.callback());
  common::Error err = w->Start();
  EXPECT_FALSE(err.ok());
  w->Stop();
}

// A FIFO where the transcript should be (at start, or put in its place later) is an error of
// the poll, never a wait; the history loaders refuse it the same way.
TEST(ClaudeWatcher, FIFOInPlaceOfTheTranscriptIsRefusedNotWaitedOn) {
  TempHome home;
  const std::string dir = home.path(".claude/projects/-w-app");
  common::testutil::PlantedFifo fifo(dir + "/fifo.jsonl");
  ASSERT_TRUE(fifo.made());
  EventSink sink;
  auto w = NewClaudeWatcher(fifo.path(), sink.callback());
  drivenByTest(*w);
  common::Error err = w->Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open " + fifo.path() + ": not a regular file");
  w->Stop();
  EXPECT_EQ(LoadClaudeJSONLHistory(fifo.path()).Err.Message(), err.Message());

  const std::string path = dir + "/t.jsonl";
  writeFile(path, userLine("one"));
  auto later = NewClaudeWatcher(path, sink.callback());
  drivenByTest(*later);
  ASSERT_TRUE(later->Start().ok());
  std::filesystem::remove(path);
  common::testutil::PlantedFifo replaced(path);
  ASSERT_TRUE(replaced.made());
  EXPECT_EQ(later->Poll().Message(), "open " + path + ": not a regular file");
  later->Stop();
  EXPECT_THAT(sink.texts(), ElementsAre("one"));
  EXPECT_EQ(getLastActivityTimeFromJSONL(path), common::SysTime{});
}

TEST(ClaudeWatcher, TruncatedTranscriptIsReadAgainFromTheStart) {
  TempHome home;
  const std::string path = home.path("t.jsonl");
  writeFile(path, userLine("one") + userLine("two") + userLine("three"));
  EventSink sink;
  auto w = NewClaudeWatcher(path, sink.callback());
  drivenByTest(*w);
  ASSERT_TRUE(w->Start().ok());
  ASSERT_EQ(sink.size(), 3u);
  writeFile(path, userLine("rewritten"));
  ASSERT_TRUE(w->Poll().ok());
  w->Stop();
  EXPECT_THAT(sink.texts(), ElementsAre("one", "two", "three", "rewritten"));
}

TEST(ClaudeWatcher, LineWrittenInTwoHalvesIsDeliveredOnce) {
  TempHome home;
  const std::string path = home.path("t.jsonl");
  writeFile(path, "");
  EventSink sink;
  auto w = NewClaudeWatcher(path, sink.callback());
  drivenByTest(*w);
  ASSERT_TRUE(w->Start().ok());
  const std::string line = userLine("split in two");
  appendFile(path, line.substr(0, 20));
  ASSERT_TRUE(w->Poll().ok());
  EXPECT_EQ(sink.size(), 0u);
  appendFile(path, line.substr(20));
  ASSERT_TRUE(w->Poll().ok());
  ASSERT_TRUE(w->Poll().ok());
  w->Stop();
  EXPECT_THAT(sink.texts(), ElementsAre("split in two"));
}

TEST(ClaudeWatcher, OverLongLineIsPassedOverOnceAndReadingGoesOn) {
  TempHome home;
  const std::string path = home.path("t.jsonl");
  writeFile(path, userLine("before"));
  EventSink sink;
  LogCapture logs;
  auto w = NewClaudeWatcher(path, sink.callback());
  drivenByTest(*w);
  ASSERT_TRUE(w->Start().ok());
  // The huge line arrives in pieces; its end looks like a line of its own and must not be
  // taken for one.
  const std::string huge(kLineBufferMax, 'x');
  appendFile(path, huge.substr(0, kLineBufferMax - 100));
  ASSERT_TRUE(w->Poll().ok());
  appendFile(path, huge.substr(kLineBufferMax - 100));
  ASSERT_TRUE(w->Poll().ok());
  appendFile(path, userLine("tail of the long line") + userLine("after"));
  ASSERT_TRUE(w->Poll().ok());
  ASSERT_TRUE(w->Poll().ok());
  w->Stop();
  EXPECT_THAT(sink.texts(), ElementsAre("before", "after"));
  EXPECT_EQ(logs.Count("Skipping a line over"), 1u);
}

TEST(ClaudeWatcher, ResetOffsetSkipsWhatTheFileHoldsNow) {
  TempHome home;
  const std::string path = home.path("t.jsonl");
  writeFile(path, userLine("seen"));
  EventSink sink;
  auto w = NewClaudeWatcher(path, sink.callback());
  drivenByTest(*w);
  ASSERT_TRUE(w->Start().ok());
  appendFile(path, userLine("cleared away"));
  w->ResetOffset();
  appendFile(path, userLine("after reset"));
  ASSERT_TRUE(w->Poll().ok());
  w->Stop();
  EXPECT_THAT(sink.texts(), ElementsAre("seen", "after reset"));
}

TEST(ClaudeWatcher, ResetOffsetDuringAPollDeliversNothingOlderThanTheReset) {
  TempHome home;
  const std::string path = home.path("t.jsonl");
  writeFile(path, "");
  std::shared_ptr<ClaudeWatcher> w;
  std::vector<std::string> got;
  w = NewClaudeWatcher(path, [&](ConversationEvent ev) {
    got.push_back(ev.Text);
    if (ev.Text == "a") w->ResetOffset();  // as a clear arriving while the poll delivers
  });
  drivenByTest(*w);
  ASSERT_TRUE(w->Start().ok());
  appendFile(path, userLine("a") + userLine("b") + userLine("c"));
  ASSERT_TRUE(w->Poll().ok());
  appendFile(path, userLine("d"));
  ASSERT_TRUE(w->Poll().ok());
  w->Stop();
  EXPECT_THAT(got, ElementsAre("a", "d"));
}

TEST(ClaudeWatcher, NoEventAfterStopAndStopIsIdempotent) {
  TempHome home;
  const std::string path = home.path("t.jsonl");
  writeFile(path, userLine("1") + userLine("2") + userLine("3"));

  EventSink early;
  auto stoppedFirst = NewClaudeWatcher(path, early.callback());
  stoppedFirst->Stop();
  stoppedFirst->Stop();  // before Start, twice: returns at once
  EXPECT_TRUE(stoppedFirst->Start().ok());
  EXPECT_EQ(early.size(), 0u);

  std::vector<std::string> got;
  std::shared_ptr<ClaudeWatcher> w;
  w = NewClaudeWatcher(path, [&](ConversationEvent ev) {
    got.push_back(ev.Text);
    w->Stop();  // from inside the callback, on the polling task
  });
  ASSERT_TRUE(w->Start().ok());
  appendFile(path, userLine("4"));
  ASSERT_TRUE(w->Poll().ok());
  EXPECT_THAT(got, ElementsAre("1"));
}

TEST(ClaudeWatcher, StopFromAnotherTaskWhilePollsRun) {
  TempHome home;
  const std::string path = home.path("t.jsonl");
  writeFile(path, "");
  EventSink sink;
  auto w = NewClaudeWatcher(path, sink.callback());
  w->SetPollInterval(std::chrono::milliseconds(1));
  ASSERT_TRUE(w->Start().ok());
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; writing && i < 2000; ++i) appendFile(path, userLine("m"));
  });
  ASSERT_TRUE(sink.waitFor(1));
  w->Stop();
  size_t atStop = sink.size();
  writing = false;
  writer.join();
  w.reset();  // joins the polling task
  EXPECT_LE(sink.size(), atStop + 1);  // at most the call that was already running
}

// Every transcript the real CLI wrote gives the watcher the events the history loader gives.
TEST(ClaudeWatcher, RealTranscriptsGiveTheHistoryLoadersEvents) {
  std::vector<std::string> files = realFiles({"/projects/", "/claude-transcript/"});
  EXPECT_GE(files.size(), 9u);
  for (const std::string& p : files) {
    HistoryLoad want = LoadClaudeJSONLHistory(p);
    ASSERT_TRUE(want.Err.ok()) << p;
    ASSERT_FALSE(want.Events.empty()) << p;
    // Start's first poll runs on this task: its events arrive before Start returns.
    std::vector<ConversationEvent> got;
    auto w = NewClaudeWatcher(p, [&](ConversationEvent ev) { got.push_back(std::move(ev)); });
    drivenByTest(*w);
    ASSERT_TRUE(w->Start().ok());
    w->Stop();
    EXPECT_EQ(fullRows(got), fullRows(want.Events)) << p;
  }
}

// Many CLI versions leave stop_reason null on every line and write no turn_duration: a
// transcript quiet for some polls after an answer, with no tool call open, ends the turn once.
TEST(ClaudeWatcher, QuietTranscriptAfterAnAnswerEndsTheTurn) {
  const std::string text = R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Done."}],"stop_reason":null}})";
  const std::string endTurn = R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Done."}],"stop_reason":"end_turn"}})";
  const std::string call = R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"make"}}],"stop_reason":null}})";
  const std::string callThenText = R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"make"}},{"type":"text","text":"Running."}],"stop_reason":null}})";
  const std::string result = R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}})";
  const std::string bigResult = R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":")" +
                                std::string(70000, 'x') + R"("}]}})";
  const std::string bookkeeping = R"({"type":"last-prompt","lastPrompt":"x"})";
  const std::string turnEnd = R"({"type":"system","subtype":"turn_duration","durationMs":5})";
  const std::string prompt = R"({"type":"user","message":{"role":"user","content":"next"}})";
  const std::string standby = "||standby";
  // Each step appends its lines (none: a quiet poll) and polls once.
  struct Step {
    std::vector<std::string> lines;
    std::vector<std::string> want;  // "<role>|<text>|<status>"
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  } cases[] = {
      {"answer then quiet",
       {{{text}, {"assistant|Done.|working"}}, {{}, {}}, {{bookkeeping}, {}}, {{}, {standby}}, {{}, {}}, {{}, {}},
        {{text}, {"assistant|Done.|working"}}, {{}, {}}, {{}, {}}, {{}, {standby}}}},
      {"a tool call still open",
       {{{text, call}, {"assistant|Done.|working", "assistant|[Bash: make]|working"}}, {{}, {}}, {{}, {}}, {{}, {}},
        {{}, {}}}},
      {"text after a call that is still open",
       {{{callThenText}, {"assistant|[Bash: make]|working", "assistant|Running.|working"}}, {{}, {}}, {{}, {}},
        {{}, {}}, {{result}, {}}, {{}, {}}, {{}, {}}, {{}, {}}, {{text}, {"assistant|Done.|working"}}, {{}, {}},
        {{}, {}}, {{}, {standby}}}},
      {"a long result line closes the call too",
       {{{call}, {"assistant|[Bash: make]|working"}}, {{bigResult}, {}}, {{text}, {"assistant|Done.|working"}},
        {{}, {}}, {{}, {}}, {{}, {standby}}}},
      {"the line itself ends the turn",
       {{{endTurn}, {"assistant|Done.|standby"}}, {{}, {}}, {{}, {}}, {{}, {}}, {{}, {}}}},
      {"turn_duration ends the turn",
       {{{text, turnEnd}, {"assistant|Done.|working", standby}}, {{}, {}}, {{}, {}}, {{}, {}}, {{}, {}}}},
      {"a prompt is no answer",
       {{{prompt}, {"user|next|working"}}, {{}, {}}, {{}, {}}, {{}, {}}, {{}, {}}}},
  };
  for (const Case& c : cases) {
    TempHome home;
    const std::string path = home.path("t.jsonl");
    writeFile(path, "");
    EventSink sink;
    auto w = NewClaudeWatcher(path, sink.callback());
    drivenByTest(*w);
    w->SetQuietPolls(3);
    ASSERT_TRUE(w->Start().ok());
    size_t seen = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      for (const std::string& l : c.steps[i].lines) appendFile(path, l + "\n");
      ASSERT_TRUE(w->Poll().ok());
      std::vector<std::string> rows = sink.rows();
      std::vector<std::string> got(rows.begin() + static_cast<std::ptrdiff_t>(seen), rows.end());
      seen = rows.size();
      EXPECT_EQ(got, c.steps[i].want) << c.name << ", poll " << i;
    }
    w->Stop();
  }
}

// Today's TUI writes only the tool call to its transcript; its sessions file says when the
// permission prompt is up (the real file, copied while one was) and when it is gone.
TEST(ClaudeWatcher, SessionsFileTellsWhenAPermissionPromptComesAndGoes) {
  TempHome home;
  const std::string path = home.path("t.jsonl");
  const std::string sessions = home.path(".claude/sessions/27554.json");
  writeFile(path, "");
  EventSink sink;
  auto w = NewClaudeWatcher(path, sink.callback());
  drivenByTest(*w);
  w->SetPID(27554);
  ASSERT_TRUE(w->Start().ok());
  auto waiting = common::fs::ReadFile(std::string(KORV_SOURCE_DIR) + "/tests/fixtures/real/claude-2.1.328/tui/sessions/27554.json");
  ASSERT_TRUE(waiting);
  const std::string busy = R"({"pid":27554,"sessionId":"e0136565-7fd0-43a7-80a6-55724b6acf10","status":"busy"})";
  const std::string up = "system||||||||||prompt up", gone = "system||||||||||prompt gone";
  struct Step {
    std::optional<std::string> file;  // none: no sessions file
    std::vector<std::string> want;
  } steps[] = {{std::nullopt, {}}, {busy, {}}, {*waiting, {up}}, {*waiting, {}}, {std::nullopt, {}},
               {busy, {gone}},     {busy, {}},  {*waiting, {up}}};
  size_t seen = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    if (steps[i].file) {
      writeFile(sessions, *steps[i].file);
    } else {
      std::filesystem::remove(sessions);
    }
    ASSERT_TRUE(w->Poll().ok());
    std::vector<std::string> rows = fullRows(sink.events());
    EXPECT_EQ(std::vector<std::string>(rows.begin() + static_cast<std::ptrdiff_t>(seen), rows.end()), steps[i].want)
        << "poll " << i;
    seen = rows.size();
  }
  w->Stop();
}

// A Claude process in `work` whose task folder of another session is held open.
class ClaudeSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workDir = home.path("work/my_app");
    std::filesystem::create_directories(workDir);
    projectDir = home.path(".claude/projects/" + scanner::projectDirName(workDir));
    tasksDir = home.path(".claude/tasks");
    ASSERT_GT(holder.pid(), 0);
  }
  std::string transcript(const std::string& id) { return projectDir + "/" + id + ".jsonl"; }
  std::string taskFile(const std::string& id) {
    std::string p = tasksDir + "/" + id + "/1.json";
    writeFile(p, "{}");
    return p;
  }

  TempHome home;
  FileHolder holder;
  std::string workDir, projectDir, tasksDir;
};

TEST_F(ClaudeSwitchTest, HeldTaskFileSwitchesAndTheGateHoldsTheNextSwitch) {
  writeFile(transcript("A"), userLine("in A"));
  writeFile(transcript("B"), userLine("B one") + userLine("B two"));
  writeFile(transcript("C"), userLine("in C"));
  ASSERT_TRUE(holder.open(taskFile("B")));

  FakeClock clock;
  EventSink sink;
  std::vector<std::string> switches;
  auto w = NewClaudeWatcher(transcript("A"), sink.callback());
  w->SetPID(holder.pid());
  w->SetWorkDir(workDir);
  w->SetSkipExisting(true);
  w->SetClock(clock.fn());
  drivenByTest(*w);
  w->SetRefreshInterval(std::chrono::nanoseconds(0));
  w->OnSessionSwitch([&](const std::string& p) { switches.push_back(p); });
  ASSERT_TRUE(w->Start().ok());
  EXPECT_THAT(switches, IsEmpty());  // no refresh before the first poll is done

  ASSERT_TRUE(w->Poll().ok());  // nothing new: refresh, the process holds B's task file
  ASSERT_THAT(switches, ElementsAre(transcript("B")));
  ASSERT_TRUE(w->Poll().ok());  // the whole of B, skip-existing notwithstanding
  EXPECT_THAT(sink.texts(), ElementsAre("B one", "B two"));

  ASSERT_TRUE(holder.close(tasksDir + "/B/1.json"));
  ASSERT_TRUE(holder.open(taskFile("C")));
  clock.advance(std::chrono::seconds(9));
  ASSERT_TRUE(w->Poll().ok());
  EXPECT_EQ(switches.size(), 1u);
  EXPECT_EQ(w->Path(), transcript("B"));
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(w->Poll().ok());
  EXPECT_THAT(switches, ElementsAre(transcript("B"), transcript("C")));
  w->Stop();
}

// The matcher's answer for the pane was about the old file: a switch drops it, so the next
// question about that pane is answered from what the pane shows now.
TEST_F(ClaudeSwitchTest, SwitchForgetsTheMatcherAnswerForThePane) {
  auto said = [](std::initializer_list<const char*> msgs) {
    std::string out;
    for (const char* m : msgs) out += userLine(m);
    return out;
  };
  writeFile(transcript("A"), said({"alpha", "bravo", "charlie", "delta", "qqq zzz"}));
  writeFile(transcript("B"), said({"alpha", "bravo", "qqq zzz"}));
  const std::vector<scanner::SessionCandidate> cands = {{"A", transcript("A"), {}}, {"B", transcript("B"), {}}};
  const std::string pane = "alpha bravo charlie delta echo golf hotel india kilo lima";
  const std::string otherPane = "zulu zulu zulu zulu zulu zulu zulu zulu";
  const std::string target = "switch-cache:0.0";
  auto first = scanner::contentMatchSessionWithCache(target, pane, cands);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->SessionID, "A");
  ASSERT_TRUE(scanner::contentMatchSessionWithCache(target, otherPane, cands));  // the strong answer is kept

  ASSERT_TRUE(holder.open(taskFile("B")));
  auto w = NewClaudeWatcher(transcript("A"), [](ConversationEvent) {});
  w->SetPID(holder.pid());
  w->SetWorkDir(workDir);
  w->SetSkipExisting(true);
  drivenByTest(*w);
  w->SetRefreshInterval(std::chrono::nanoseconds(0));
  w->SetTmuxTarget(target);
  ASSERT_TRUE(w->Start().ok());
  ASSERT_TRUE(w->Poll().ok());
  ASSERT_EQ(w->Path(), transcript("B"));
  EXPECT_FALSE(scanner::contentMatchSessionWithCache(target, otherPane, cands));
  w->Stop();
}

// A clear measured on the file being left (here while the refresher decides to switch) says
// nothing about the new file: all of the new file is read.
TEST_F(ClaudeSwitchTest, ResetMeasuredOnTheOldFileIsNotAppliedToTheNewOne) {
  writeFile(transcript("A"), userLine("in A"));
  writeFile(transcript("B"), userLine("B one") + userLine("B two") + userLine("B three"));
  EventSink sink;
  std::shared_ptr<ClaudeWatcher> w = NewClaudeWatcher(transcript("A"), sink.callback());
  w->SetPID(holder.pid());
  w->SetWorkDir(workDir);
  w->SetSkipExisting(true);
  drivenByTest(*w);
  w->SetRefreshInterval(std::chrono::nanoseconds(0));
  bool reset = false;
  w->SetFindSessionIDsFromTasksFunc([&](const std::string&) {
    if (!reset) {
      reset = true;
      w->ResetOffset();
    }
    return std::vector<std::string>{"B"};
  });
  ASSERT_TRUE(w->Start().ok());
  ASSERT_TRUE(w->Poll().ok());
  ASSERT_TRUE(reset);
  ASSERT_EQ(w->Path(), transcript("B"));
  ASSERT_TRUE(w->Poll().ok());
  w->Stop();
  EXPECT_THAT(sink.texts(), ElementsAre("B one", "B two", "B three"));
}

// An idle watcher whose folders are watched neither reads nor refreshes at its ticks: a line
// written to the transcript arrives long before the next tick, and a change in the project
// folder brings a refresh; without changes the refresher is not asked again.
TEST_F(ClaudeSwitchTest, IdleWatcherWakesOnChangesOnly) {
  writeFile(transcript("A"), userLine("in A"));
  EventSink sink;
  std::atomic<int> asked{0};
  auto w = NewClaudeWatcher(transcript("A"), sink.callback());
  w->SetPID(holder.pid());
  w->SetWorkDir(workDir);
  w->SetSkipExisting(true);
  w->SetPollInterval(std::chrono::milliseconds(20));
  w->SetRefreshInterval(std::chrono::nanoseconds(0));
  w->SetFindSessionIDsFromTasksFunc([&](const std::string&) {
    ++asked;
    return std::vector<std::string>{"A"};
  });
  ASSERT_TRUE(w->Start().ok());
  ASSERT_TRUE(common::testutil::WaitFor([&] { return asked.load() >= 1; }));
  // Many ticks later the refresher has still been asked only once.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(asked.load(), 1);

  writeFile(transcript("other"), userLine("elsewhere"));
  ASSERT_TRUE(common::testutil::WaitFor([&] { return asked.load() >= 2; }));
  w->Stop();
  EXPECT_EQ(sink.size(), 0u);
}

// With its next tick an hour away, a watcher delivers a transcript line and the session file's
// prompt flag as soon as their files change.
TEST_F(ClaudeSwitchTest, ChangesArriveWithoutATick) {
  writeFile(transcript("A"), userLine("in A"));
  const std::string sessions = home.path(".claude/sessions/" + std::to_string(holder.pid()) + ".json");
  writeFile(sessions, "{\"sessionId\":\"A\",\"status\":\"busy\"}");
  EventSink sink;
  auto w = NewClaudeWatcher(transcript("A"), sink.callback());
  w->SetPID(holder.pid());
  w->SetWorkDir(workDir);
  w->SetSkipExisting(true);
  w->SetPollInterval(kNever);
  ASSERT_TRUE(w->Start().ok());
  appendFile(transcript("A"), userLine("new"));
  ASSERT_TRUE(sink.waitFor(1));
  writeFile(sessions, "{\"sessionId\":\"A\",\"status\":\"waiting\",\"waitingFor\":\"permission prompt\"}");
  ASSERT_TRUE(sink.waitFor(2));
  w->Stop();
  auto evs = sink.events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].Text, "new");
  EXPECT_EQ(evs[1].PermissionPrompt, std::optional<bool>(true));
}

// A folder not made yet is awaited in its parent: once made, its own changes wake the watcher,
// with its next tick an hour away.
TEST_F(ClaudeSwitchTest, AFolderMadeLaterIsWatchedOnceMade) {
  writeFile(transcript("A"), userLine("in A"));
  EventSink sink;
  std::atomic<int> asked{0};
  auto w = NewClaudeWatcher(transcript("A"), sink.callback());
  w->SetPID(holder.pid());
  w->SetWorkDir(workDir);
  w->SetSkipExisting(true);
  w->SetPollInterval(kNever);
  w->SetRefreshInterval(std::chrono::nanoseconds(0));
  w->SetFindSessionIDsFromTasksFunc([&](const std::string&) {
    ++asked;
    return std::vector<std::string>{"A"};
  });
  ASSERT_FALSE(std::filesystem::exists(tasksDir));
  ASSERT_TRUE(w->Start().ok());
  appendFile(transcript("A"), userLine("new"));
  ASSERT_TRUE(sink.waitFor(1));

  const int before = asked.load();
  std::filesystem::create_directories(tasksDir);
  ASSERT_TRUE(common::testutil::WaitFor([&] { return asked.load() > before; }));
  const int made = asked.load();
  writeFile(tasksDir + "/later.json", "{}");
  ASSERT_TRUE(common::testutil::WaitFor([&] { return asked.load() > made; }));
  w->Stop();
  EXPECT_EQ(sink.texts(), std::vector<std::string>{"new"});
}

TEST_F(ClaudeSwitchTest, PollWithOnlyUnusedLinesRefreshes) {
  writeFile(transcript("A"), "");
  writeFile(transcript("B"), userLine("in B"));
  ASSERT_TRUE(holder.open(taskFile("B")));
  EventSink sink;
  std::vector<std::string> switches;
  auto w = NewClaudeWatcher(transcript("A"), sink.callback());
  w->SetPID(holder.pid());
  w->SetWorkDir(workDir);
  drivenByTest(*w);
  w->OnSessionSwitch([&](const std::string& p) { switches.push_back(p); });
  ASSERT_TRUE(w->Start().ok());
  appendFile(transcript("A"), R"({"type":"file-history-snapshot","snapshot":{}})" "\n");
  ASSERT_TRUE(w->Poll().ok());
  EXPECT_THAT(switches, ElementsAre(transcript("B")));
  w->Stop();
}

TEST_F(ClaudeSwitchTest, ProviderAnswers) {
  auto w = NewClaudeWatcher(transcript("A"), [](ConversationEvent) {});
  w->SetPID(holder.pid());
  w->SetWorkDir(workDir);
  claudeSessionProvider p(w.get());
  const std::string ts = R"("timestamp":")";
  writeFile(transcript("A"), "");
  writeFile(transcript("old"), R"({"type":"user",)" + ts + R"(2024-01-01T00:00:00Z"})" "\n");
  writeFile(transcript("new"), R"({"type":"user",)" + ts + R"(2025-01-01T00:00:00.5Z"})" "\n");

  // Two open task sessions: the later activity wins; the current one means stay.
  ASSERT_TRUE(holder.open(taskFile("old")));
  ASSERT_TRUE(holder.open(taskFile("new")));
  AuthoritativeResult r = p.AuthoritativeFile(holder.pid(), workDir, transcript("A"));
  EXPECT_TRUE(r.Handled);
  EXPECT_EQ(r.Path, transcript("new"));
  r = p.AuthoritativeFile(holder.pid(), workDir, transcript("new"));
  EXPECT_TRUE(r.Handled);
  EXPECT_EQ(r.Path, "");

  // The session map wins over task files; its pid must be 0 or the watcher's own.
  const std::string mapFile = home.path(".claude/sessions/" + std::to_string(holder.pid()) + ".json");
  struct Case {
    std::string json;
    std::string want;
  } cases[] = {
      {R"({"pid":0,"sessionId":"old"})", transcript("old")},
      {"{\"pid\":" + std::to_string(holder.pid()) + R"(,"sessionId":"old"})", transcript("old")},
      {R"({"pid":1,"sessionId":"old"})", transcript("new")},
      {R"({"pid":0,"sessionId":"../A"})", transcript("new")},
      {R"({"pid":0,"sessionId":"gone"})", transcript("new")},
  };
  for (const auto& c : cases) {
    writeFile(mapFile, c.json);
    r = p.AuthoritativeFile(holder.pid(), workDir, transcript("A"));
    EXPECT_TRUE(r.Handled) << c.json;
    EXPECT_EQ(r.Path, c.want) << c.json;
  }
  std::filesystem::remove(mapFile);

  // No open task file and no map: no answer.
  ASSERT_TRUE(holder.close(tasksDir + "/old/1.json"));
  ASSERT_TRUE(holder.close(tasksDir + "/new/1.json"));
  EXPECT_FALSE(p.AuthoritativeFile(holder.pid(), workDir, transcript("A")).Handled);

  // One task session without a transcript: stay.
  w->SetFindSessionIDsFromTasksFunc([](const std::string&) { return std::vector<std::string>{"missing"}; });
  r = p.AuthoritativeFile(holder.pid(), workDir, transcript("A"));
  EXPECT_TRUE(r.Handled);
  EXPECT_EQ(r.Path, "");

  std::vector<std::string> ids;
  for (const auto& c : p.ListCandidates(workDir)) ids.push_back(c.SessionID);
  EXPECT_THAT(ids, ElementsAre("A", "new", "old"));
}

TEST(ClaudeWatcher, LastActivityFallsBackToModificationTime) {
  TempHome home;
  const std::string stamped = home.path("s.jsonl"), plain = home.path("p.jsonl");
  writeFile(stamped, R"({"timestamp":"2025-03-04T05:06:07Z"})" "\n" R"({"type":"x"})" "\n");
  writeFile(plain, R"({"type":"x"})" "\n");
  ageFile(plain, std::chrono::seconds(100));
  EXPECT_EQ(getLastActivityTimeFromJSONL(stamped), *common::ParseRFC3339("2025-03-04T05:06:07Z"));
  auto age = common::Now() - getLastActivityTimeFromJSONL(plain);
  EXPECT_GE(age, std::chrono::seconds(99));
  EXPECT_LE(age, std::chrono::seconds(200));
  EXPECT_EQ(getLastActivityTimeFromJSONL(home.path("none.jsonl")), common::SysTime{});
}

}  // namespace
}  // namespace korvid::watcher

namespace korvid::watcher {
namespace {

TEST(ClaudeWatcher, StopFromAnotherTaskWaitsForARunningCallbackAndNoneStartsAfter) {
  TempHome home;
  const std::string path = home.path("t.jsonl");
  writeFile(path, "");
  std::atomic<bool> entered{false}, release{false}, stopCalled{false}, stopReturned{false};
  std::vector<std::string> got;
  auto w = NewClaudeWatcher(path, [&](ConversationEvent ev) {
    got.push_back(ev.Text);
    entered = true;
    // Held until the test lets go, however long the machine takes to get the stopper going.
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  drivenByTest(*w);
  ASSERT_TRUE(w->Start().ok());
  appendFile(path, userLine("1") + userLine("2"));
  std::thread poller([&] { (void)w->Poll(); });
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread stopper([&] {
    stopCalled = true;
    w->Stop();
    stopReturned = true;
  });
  // A loaded machine may not run the stopper for a while: the second event is only held back
  // once Stop has begun.
  while (!stopCalled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stopReturned) << "Stop returned while a callback was still running";
  release = true;
  stopper.join();
  poller.join();
  EXPECT_THAT(got, ElementsAre("1"));
}

// Both transcript watchers: Claude's and Codex's, each with a line that gives one event.
struct TailKind {
  const char* name;
  std::function<std::shared_ptr<JSONLTailWatcher>(std::string, EventCallback)> make;
  std::function<std::string(const std::string&)> line;
};
const TailKind kTailKinds[] = {
    {"claude", [](std::string p, EventCallback cb) { return NewClaudeWatcher(std::move(p), std::move(cb)); }, userLine},
    {"codex", [](std::string p, EventCallback cb) { return NewCodexWatcher(std::move(p), std::move(cb)); },
     [](const std::string& t) {
       return R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":")" +
              t + "\"}]}}\n";
     }},
};

// Waits for a flag another task sets; false after a bound that only a broken watcher reaches.
bool waitFlag(const std::atomic<bool>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!flag && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return flag;
}

// A clear arriving while a callback delivers an event read before it: ResetOffset returns only
// after that callback, and nothing else read before it follows.
TEST(TranscriptWatchers, ResetOffsetFromAnotherTaskWaitsForTheRunningCallback) {
  for (const auto& kind : kTailKinds) {
    TempHome home;
    const std::string path = home.path("t.jsonl");
    writeFile(path, "");
    std::atomic<bool> entered{false}, resetCalled{false}, resetReturned{false}, returnedEarly{false};
    std::vector<std::string> got;
    auto w = kind.make(path, [&](ConversationEvent ev) {
      got.push_back(ev.Text);
      if (got.size() != 1) return;
      entered = true;
      waitFlag(resetCalled);
      // Time for a ResetOffset that does not wait to come back; one that waits cannot.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      returnedEarly = resetReturned.load();
    });
    drivenByTest(*w);
    ASSERT_TRUE(w->Start().ok()) << kind.name;
    appendFile(path, kind.line("1") + kind.line("2"));
    std::thread poller([&] { (void)w->Poll(); });
    ASSERT_TRUE(waitFlag(entered)) << kind.name;
    std::thread resetter([&] {
      resetCalled = true;
      w->ResetOffset();
      resetReturned = true;
    });
    resetter.join();
    poller.join();
    EXPECT_FALSE(returnedEarly) << kind.name << ": ResetOffset returned while the callback was running";
    appendFile(path, kind.line("3"));
    ASSERT_TRUE(w->Poll().ok()) << kind.name;
    w->Stop();
    EXPECT_THAT(got, ElementsAre("1", "3")) << kind.name;
  }
}

// From inside a callback ResetOffset and Stop return at once (they would wait on themselves).
TEST(TranscriptWatchers, ResetOffsetAndStopFromInsideACallbackReturnAtOnce) {
  for (const auto& kind : kTailKinds) {
    TempHome home;
    const std::string path = home.path("t.jsonl");
    writeFile(path, "");
    std::vector<std::string> got;
    std::shared_ptr<JSONLTailWatcher> w;
    w = kind.make(path, [&](ConversationEvent ev) {
      got.push_back(ev.Text);
      w->ResetOffset();
      w->Stop();
    });
    drivenByTest(*w);
    ASSERT_TRUE(w->Start().ok()) << kind.name;
    appendFile(path, kind.line("1") + kind.line("2"));
    ASSERT_TRUE(w->Poll().ok()) << kind.name;
    appendFile(path, kind.line("3"));
    ASSERT_TRUE(w->Poll().ok()) << kind.name;
    EXPECT_THAT(got, ElementsAre("1")) << kind.name;
  }
}

}  // namespace
}  // namespace korvid::watcher
