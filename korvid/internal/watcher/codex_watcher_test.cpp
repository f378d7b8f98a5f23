/*
 * Tests the Codex watcher against rollout files written below a temporary home, and against
 * recorded rollouts. The polling tests set a very long interval and call Poll themselves, so each
 * step reads exactly what was appended before it. Where the open-file lookup is not the subject,
 * SetAuthoritativeFileFunc replaces it; the provider test instead has a helper process hold real
 * files open.
 */
#include "korvid/internal/watcher/codex_watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "korvid/internal/watcher/claude_watcher_testutil.h"

namespace korvid::watcher {
namespace {

using namespace testutil;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Long enough that no timed poll falls within a test; the polls that count are the one inside
// Start and the explicit Poll calls.
constexpr auto kNever = std::chrono::hours(1);

std::string metaLine(const std::string& id, const std::string& cwd) {
  return R"({"type":"session_meta","payload":{"id":")" + id + R"(","cwd":")" + cwd + "\"}}\n";
}
std::string turnContext(const std::string& turn) {
  return R"({"type":"turn_context","payload":{"turn_id":")" + turn + "\"}}\n";
}
std::string assistantLine(const std::string& text) {
  return R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":")" +
         text + "\"}]}}\n";
}

class CodexWatcherTest : public ::testing::Test {
 protected:
  // The path has to lie below .codex/sessions, since both the open-file lookup and the candidate
  // walk start from there.
  std::string rollout(const std::string& name) { return home.path(".codex/sessions/2025/01/02/" + name + ".jsonl"); }
  TempHome home;
  std::string workDir = "/work/proj";
};

// A refresh is held back by lines read, not by events delivered: lines that yield no event still
// count as activity.
TEST_F(CodexWatcherTest, OnlyAPollThatReadsNoLineRefreshes) {
  writeFile(rollout("a"), metaLine("id-a", workDir));
  int asked = 0;
  EventSink sink;
  auto w = NewCodexWatcher(rollout("a"), sink.callback());
  w->SetWorkDir(workDir);
  w->SetPID(1);
  w->SetSkipExisting(true);
  w->SetPollInterval(kNever);
  // With a zero interval a refresh is due at every poll, so whether the poll read a line is all
  // that decides.
  w->SetRefreshInterval(std::chrono::nanoseconds(0));
  w->SetAuthoritativeFileFunc([&](int, const std::string&, const std::string&) {
    ++asked;
    return AuthoritativeResult{true, ""};
  });
  ASSERT_TRUE(w->Start().ok());
  EXPECT_EQ(asked, 0);  // not before the first poll is done

  // Two turn_context lines are read but give no event, so the sink stays empty and the lookup is
  // still not asked.
  appendFile(rollout("a"), turnContext("t1") + turnContext("t2"));
  ASSERT_TRUE(w->Poll().ok());
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(sink.size(), 0u);

  // Nothing was appended since the last poll, so this one reads no line and asks the lookup once.
  ASSERT_TRUE(w->Poll().ok());
  EXPECT_EQ(asked, 1);

  // This line does give an event, and the count of lookups stays at 1 because the poll read
  // something.
  appendFile(rollout("a"), R"({"type":"event_msg","payload":{"type":"task_started"}})" "\n");
  ASSERT_TRUE(w->Poll().ok());
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(sink.size(), 1u);
  w->Stop();
}

// Both files hold an old message before the start. Neither may be delivered, even though the
// second file is first opened by the switch.
TEST_F(CodexWatcherTest, SwitchWithSkipExistingDeliversOnlyNewLines) {
  writeFile(rollout("a"), metaLine("id-a", workDir) + assistantLine("old a"));
  writeFile(rollout("b"), metaLine("id-b", workDir) + assistantLine("old b"));
  EventSink sink;
  std::vector<std::string> switches;
  auto w = NewCodexWatcher(rollout("a"), sink.callback());
  w->SetWorkDir(workDir);
  w->SetPID(1);
  w->SetSkipExisting(true);
  w->SetPollInterval(kNever);
  // Names b until the watcher is on b, then answers with an empty path, so the switch happens
  // once.
  w->SetAuthoritativeFileFunc([&](int, const std::string&, const std::string& current) {
    return AuthoritativeResult{true, current == rollout("b") ? "" : rollout("b")};
  });
  w->OnSessionSwitch([&](const std::string& p) { switches.push_back(p); });
  ASSERT_TRUE(w->Start().ok());
  // The poll finds nothing new in a, which is what lets it refresh and move to b.
  ASSERT_TRUE(w->Poll().ok());
  ASSERT_THAT(switches, ElementsAre(rollout("b")));
  appendFile(rollout("b"), assistantLine("new b"));
  ASSERT_TRUE(w->Poll().ok());
  w->Stop();
  EXPECT_THAT(sink.texts(), ElementsAre("new b"));
}

// The newest file of all, "other", belongs to another folder, and the stray file matches the
// folder but lies outside the sessions root. The answer must therefore be "new", the later of the
// two that pass both tests.
TEST_F(CodexWatcherTest, ProviderPrefersTheLatestOpenRolloutOfTheWorkDir) {
  writeFile(rollout("old"), metaLine("1", workDir) + R"({"timestamp":"2025-01-01T00:00:00Z","type":"x"})" "\n");
  writeFile(rollout("new"), metaLine("2", workDir) + R"({"timestamp":"2025-02-01T00:00:00Z","type":"x"})" "\n");
  writeFile(rollout("other"), metaLine("3", "/elsewhere") + R"({"timestamp":"2025-03-01T00:00:00Z","type":"x"})" "\n");
  writeFile(home.path("stray.jsonl"), metaLine("4", workDir));

  FileHolder holder;
  ASSERT_GT(holder.pid(), 0);
  auto w = NewCodexWatcher(rollout("old"), [](ConversationEvent) {});
  codexSessionProvider p(w.get());

  // Holding nothing, /proc readable: no answer (and no lsof).
  EXPECT_FALSE(p.AuthoritativeFile(holder.pid(), workDir, rollout("old")).Handled);

  for (const auto& f : {rollout("old"), rollout("new"), rollout("other"), home.path("stray.jsonl")}) {
    ASSERT_TRUE(holder.open(f));
  }
  // Only the sessions root and the suffix filter here, so "other" is still listed; its folder is
  // checked later, in AuthoritativeFile.
  EXPECT_THAT(codexOpenJSONLForPID(holder.pid()), ::testing::UnorderedElementsAre(rollout("old"), rollout("new"), rollout("other")));
  AuthoritativeResult r = p.AuthoritativeFile(holder.pid(), workDir, rollout("old"));
  EXPECT_TRUE(r.Handled);
  EXPECT_EQ(r.Path, rollout("new"));
  // When the current file is already the best one, the result is handled but carries no path.
  r = p.AuthoritativeFile(holder.pid(), workDir, rollout("new"));
  EXPECT_TRUE(r.Handled);
  EXPECT_EQ(r.Path, "");
  EXPECT_FALSE(p.AuthoritativeFile(0, workDir, rollout("old")).Handled);

  std::vector<std::string> ids;
  for (const auto& c : p.ListCandidates(workDir)) ids.push_back(c.SessionID);
  // The listing ignores which files are open and follows name order, hence "new" before "old";
  // "other" drops out by its folder.
  EXPECT_THAT(ids, ElementsAre("new", "old"));
}

// The first line that is not blank must be a session_meta with an id. A missing cwd or an empty
// wanted directory then matches, a trailing slash makes no difference, and a meta line padded by
// 65536 bytes is refused.
TEST_F(CodexWatcherTest, SessionMetaDecidesTheWorkDir) {
  struct Case {
    std::string name, content, workDir;
    bool want;
  } cases[] = {
      {"trailing-slash", metaLine("x", "/a/b/"), "/a/b", true},
      {"other-dir", metaLine("x", "/a/c"), "/a/b", false},
      {"blank-first", "\n  \n" + metaLine("x", "/a/b"), "/a/b", true},
      {"empty-id", metaLine("", "/a/b"), "/a/b", false},
      {"no-cwd", R"({"type":"session_meta","payload":{"id":"x"}})" "\n", "/a/b", true},
      {"empty-workdir", metaLine("x", "/a/c"), "", true},
      {"not-meta", turnContext("t") + metaLine("x", "/a/b"), "/a/b", false},
      {"too-long", R"({"type":"session_meta","payload":{"id":"x","cwd":"/a/b","pad":")" + std::string(65536, 'p') +
                       "\"}}\n", "/a/b", false},
  };
  for (const auto& c : cases) {
    writeFile(home.path(c.name + ".jsonl"), c.content);
    EXPECT_EQ(codexSessionMatchesWorkDir(home.path(c.name + ".jsonl"), c.workDir), c.want) << c.name;
  }
  // An empty directory matches any valid meta line, but a missing file has none.
  EXPECT_FALSE(codexSessionMatchesWorkDir(home.path("missing.jsonl"), ""));
}

// Every rollout the real CLI wrote gives the watcher the events the history loader gives.
TEST_F(CodexWatcherTest, RealRolloutsAreFollowedAsTheirHistoryAndMatchTheirWorkDir) {
  std::vector<std::string> files = realFiles({"/codex-rollout/", "/codex-0.169/exec/sessions/", "/rollout-while"});
  EXPECT_GE(files.size(), 6u);
  for (const std::string& p : files) {
    HistoryLoad want = LoadCodexJSONLHistory(p);
    ASSERT_FALSE(want.Events.empty()) << p;
    std::vector<ConversationEvent> got;  // the first poll runs within Start
    auto w = NewCodexWatcher(p, [&](ConversationEvent ev) { got.push_back(std::move(ev)); });
    w->SetPollInterval(kNever);
    ASSERT_TRUE(w->Start().ok());
    w->Stop();
    // Compares whole rows, so a difference in order or content between following a file and
    // loading its history shows up here.
    EXPECT_EQ(fullRows(got), fullRows(want.Events)) << p;
    EXPECT_TRUE(codexSessionMatchesWorkDir(p, "")) << p;
    EXPECT_FALSE(codexSessionMatchesWorkDir(p, "/surely/not/its/dir")) << p;
  }
}

}  // namespace
}  // namespace korvid::watcher
