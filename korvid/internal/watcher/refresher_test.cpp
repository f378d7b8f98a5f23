/*
 * Checks each stage of the session switch decision with a stub provider, injected pane hooks and
 * mostly fixed times, then runs the whole path once against a real tmux server. DecideTest builds
 * a refresher per decision, because Decide is rate limited and a reused one would return empty for
 * the wrong reason. The free functions are tested directly, with scores and byte lengths placed on
 * both sides of their limits.
 */
#include "korvid/internal/watcher/refresher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "common/exec.h"
#include "common/log.h"
#include "common/log_capture.h"
#include "korvid/internal/watcher/claude_watcher_testutil.h"

namespace korvid::watcher {
namespace {

using namespace testutil;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Returns whatever the test stored, ignoring its arguments. The counter shows whether Decide got
// past its rate limit and its pid check.
struct StubProvider : SessionProvider {
  AuthoritativeResult answer;
  std::vector<SessionCandidate> candidates;
  int asked = 0;
  AuthoritativeResult AuthoritativeFile(int, const std::string&, const std::string&) override {
    ++asked;
    return answer;
  }
  std::vector<SessionCandidate> ListCandidates(const std::string&) override { return candidates; }
};

// Must not be zero, since Decide and the refresher's constructor read a zero time as the current
// time.
const common::SysTime kT0 = *common::ParseRFC3339("2025-06-01T12:00:00Z");

class DecideTest : public ::testing::Test {
 protected:
  // Hooks are copied here, so a test has to set them before calling make. The pid only needs to be
  // positive; liveness comes from the injected probe, never from a real process. No tmux target is
  // set, which leaves out the content match.
  SessionRefresher make(bool alive) {
    SessionRefresher r = NewSessionRefresher(&provider, kT0, hooks);
    r.SetPID(4242);
    r.SetWorkDir("/w");
    r.SetKillFunc([alive](int) { return alive; });
    return r;
  }
  // Builds the path without creating the file, so stat fails on it unless the test writes it.
  SessionCandidate cand(const std::string& name, common::SysTime at) { return {name, home.path(name + ".jsonl"), at}; }

  TempHome home;
  StubProvider provider;
  PaneHooks hooks;
};

TEST_F(DecideTest, RateLimitCountsEveryCallThatGetsThrough) {
  SessionRefresher r = make(false);
  r.Decide("", kT0);
  EXPECT_EQ(provider.asked, 1);
  // At 14s the call returns before asking the provider; at exactly 15s the interval has passed and
  // it asks again.
  r.Decide("", kT0 + 14s);
  EXPECT_EQ(provider.asked, 1);
  r.Decide("", kT0 + 15s);
  EXPECT_EQ(provider.asked, 2);
  EXPECT_EQ(r.lastRefreshAt, kT0 + 15s);

  // Without a pid the provider is not asked, yet the call still stamps lastRefreshAt.
  SessionRefresher noPid = NewSessionRefresher(&provider, kT0);
  noPid.SetWorkDir("/w");
  EXPECT_EQ(noPid.Decide("", kT0), "");
  EXPECT_EQ(provider.asked, 2);
  EXPECT_EQ(noPid.lastRefreshAt, kT0);
}

TEST_F(DecideTest, AuthoritativeAnswerIsGated) {
  struct Case {
    std::string answer;
    std::chrono::seconds sinceSwitch;
    std::string want;
  } cases[] = {
      {"/cur.jsonl", 100s, ""},
      {"", 100s, ""},
      {"/other.jsonl", 9s, ""},
      {"/other.jsonl", 10s, "/other.jsonl"},
  };
  provider.candidates = {cand("c", kT0)};  // never consulted once the answer is handled
  for (const auto& c : cases) {
    provider.answer = {true, c.answer};
    SessionRefresher r = make(false);
    // Places the last switch the given time before the moment of the call, so 9s is held back and
    // 10s passes.
    r.lastSwitchAt = kT0 + 100s - c.sinceSwitch;
    EXPECT_EQ(r.Decide("/cur.jsonl", kT0 + 100s), c.want) << c.answer << " " << c.sinceSwitch.count();
  }
}

// The freshness limit is 30s: at 29s the file is kept with a dead process, at 31s only a live
// process keeps it. With neither, the single candidate is returned, as no earlier switch gates it.
TEST_F(DecideTest, CurrentFileStaysWhileFreshOrItsProcessLives) {
  const std::string current = home.path("cur.jsonl");
  writeFile(current, "");
  const common::SysTime now = common::Now();
  provider.candidates = {cand("other", now - 1s)};
  writeFile(provider.candidates[0].JSONLPath, "");
  struct Case {
    std::chrono::seconds age;
    bool alive;
    bool stays;
  } cases[] = {{29s, false, true}, {31s, true, true}, {31s, false, false}};
  for (const auto& c : cases) {
    ageFile(current, c.age);
    // Starts at now rather than kT0, because file ages are real modification times.
    SessionRefresher r = NewSessionRefresher(&provider, now);
    r.SetPID(4242);
    r.SetWorkDir("/w");
    r.SetKillFunc([&](int) { return c.alive; });
    EXPECT_EQ(r.Decide(current, now).empty(), c.stays) << c.age.count() << " alive=" << c.alive;
  }
}

TEST_F(DecideTest, CandidatesDecideWhenTheProcessIsGone) {
  const common::SysTime now = kT0 + 1h;
  SessionCandidate a = cand("a", now - 3min), b = cand("b", now - 1min), c = cand("c", now - 2min);
  // No pane time, so several candidates are ordered by recency alone.
  hooks.activity = [](const std::string&, const std::string&) { return std::optional<common::SysTime>(); };

  provider.candidates = {a};
  EXPECT_EQ(make(false).Decide("/gone.jsonl", now), a.JSONLPath);
  // No file exists at this path, so the stat check does not end the call; the answer is empty
  // because the only candidate is the current file.
  EXPECT_EQ(make(false).Decide(a.JSONLPath, now), "");

  provider.candidates = {a, b, c};
  EXPECT_EQ(make(false).Decide("/gone.jsonl", now), b.JSONLPath);  // newest
  EXPECT_EQ(make(false).Decide(a.JSONLPath, now), "");              // current is among them

  // The pane's last activity outweighs recency: the candidate near it wins over a newer one,
  // alone when the newer one is out of the window, first when both are near.
  struct PaneCase {
    std::chrono::minutes newerAfterPane;
    std::string why;
  } paneCases[] = {{19min, "newer one outside the window"}, {4min, "both near, the older closer"}};
  // The pane time is 1s after the older candidate. A newer one 19min on is 18min59s away and falls
  // outside the 5min window; 4min on it is 3min59s away, inside the window but second to the older
  // one.
  for (const auto& pc : paneCases) {
    SessionCandidate older = cand("older", now - 20min), newer = cand("newer", now - 20min + pc.newerAfterPane);
    hooks.activity = [&](const std::string&, const std::string&) { return std::optional(older.LastActivity + 1s); };
    provider.candidates = {newer, older};
    EXPECT_EQ(make(false).Decide("/gone.jsonl", now), older.JSONLPath) << pc.why;
  }

  provider.candidates = {};
  EXPECT_EQ(make(false).Decide("/gone.jsonl", now), "");
}

// The start is kT0 and the window 300s, so "edge" sits exactly on the lower bound and "now" on the
// upper one; one step beyond either is dropped.
TEST_F(DecideTest, CandidateWindowAroundStartTime) {
  SessionRefresher r = make(false);
  const common::SysTime now = kT0 + 1h;
  auto kept = r.filterCandidates({cand("old", kT0 - 301s), cand("edge", kT0 - 300s), cand("now", now),
                                  cand("future", now + 1ns)},
                                 now);
  std::vector<std::string> ids;
  for (const auto& c : kept) ids.push_back(c.SessionID);
  EXPECT_THAT(ids, ElementsAre("edge", "now"));
}

TEST(SortAndFilterByPaneActivity, NearestFirstElseNewestFirst) {
  std::vector<SessionCandidate> list = {{"a", "a", kT0 - 4min}, {"b", "b", kT0 + 1min}, {"c", "c", kT0 - 10min},
                                        {"d", "d", kT0 + 3min}};
  auto ids = [](const std::vector<SessionCandidate>& v) {
    std::vector<std::string> out;
    for (const auto& c : v) out.push_back(c.SessionID);
    return out;
  };
  // The distances from kT0 are 1, 3 and 4 minutes for b, d and a; c at 10 minutes is outside the
  // window.
  EXPECT_THAT(ids(sortAndFilterByPaneActivity(list, kT0, 5min)), ElementsAre("b", "d", "a"));
  // An hour later none is within 5 minutes, so the whole list comes back, newest first.
  EXPECT_THAT(ids(sortAndFilterByPaneActivity(list, kT0 + 1h, 5min)), ElementsAre("d", "b", "a", "c"));
  EXPECT_THAT(ids(list), ElementsAre("d", "b", "a", "c"));  // the caller's list is reordered
  EXPECT_THAT(ids(sortAndFilterByPaneActivity(list, std::nullopt, 5min)), ElementsAre("d", "b", "a", "c"));
}


TEST(ContentMatchFromCandidates, ScoreAndMargin) {
  PaneHooks hooks;
  const std::string pane = "alpha beta gamma delta epsilon zeta";
  // Captures pane by reference; the string must stay alive as long as the hook is called.
  hooks.capture = [&](const std::string&, const std::string&) { return common::Result<std::string>(pane); };
  // Each exact fingerprint scores 1.0, so a candidate's score is the count of its hits.
  std::map<std::string, int> hits;
  // Repeats one word that the pane contains as often as the path has hits. A path missing from the
  // map is inserted with 0 and yields no fingerprints.
  hooks.fingerprints = [&](const std::string& path, int) {
    return std::vector<std::string>(static_cast<size_t>(hits[path]), "gamma");
  };
  // The cases cover both limits. 5 against 3 gives a margin of exactly 0.40 and passes; 3 against
  // 2 and the tie fail on margin; 1 against 0 has full margin but stays below the minimum score of
  // 2.0. In 1 against 3 the later candidate takes the lead and the first becomes runner-up. With
  // no hits there is neither a match nor a log line.
  struct Case {
    int a, b;
    std::string want;
    std::string log;
  } cases[] = {
      {3, 1, "a", "[ContentMatch] pane main:0.1 matched a (score 3.00, runner-up 1.00, margin 0.67)"},
      {5, 3, "a", "margin 0.40)"},
      {3, 2, "", "[ContentMatch] pane main:0.1 ambiguous (best 3.00, runner-up 2.00, margin 0.33), skip switch"},
      {3, 3, "", "ambiguous (best 3.00, runner-up 3.00, margin 0.00)"},
      {1, 3, "b", "matched b (score 3.00, runner-up 1.00, margin 0.67)"},
      {1, 0, "", "ambiguous (best 1.00, runner-up 0.00, margin 1.00)"},
      {0, 0, "", ""},
  };
  for (const auto& c : cases) {
    hits = {{"a", c.a}, {"b", c.b}};
    // A fresh capture per case, so the count of one line covers this case alone.
    common::LogCapture logs;
    std::vector<SessionCandidate> cands = {{"a", "a", kT0}, {"b", "b", kT0 - 1s}};
    std::string got = contentMatchFromCandidates("main:0.1", cands, 5, {}, hooks);
    EXPECT_EQ(got, c.want) << c.a << "/" << c.b;
    if (c.log.empty()) {
      EXPECT_THAT(logs.lines(), IsEmpty());
    } else {
      ASSERT_EQ(logs.lines().size(), 1u);
      EXPECT_NE(logs.lines()[0].find(c.log), std::string::npos) << logs.lines()[0];
    }
  }

  // The limit: a clear winner past it is never scored.
  hits = {{"a", 0}, {"b", 5}};
  std::vector<SessionCandidate> cands = {{"a", "a", kT0}, {"b", "b", kT0}};
  EXPECT_EQ(contentMatchFromCandidates("main:0.1", cands, 1, {}, hooks), "");

  // A pane that cleans to 19 bytes proves nothing and logs nothing.
  hits = {{"a", 5}, {"b", 0}};
  common::LogCapture logs;
  // Ten digits, one space and eight letters remain, one byte below the 20-byte minimum. The hits
  // set above would otherwise make "a" a clear winner.
  hooks.capture = [](const std::string&, const std::string&) {
    return common::Result<std::string>("│ 0123456789  abcdefgh ❯\n\n");
  };
  EXPECT_EQ(cleanPaneText("│ 0123456789  abcdefgh ❯\n\n").size(), 19u);
  EXPECT_EQ(contentMatchFromCandidates("main:0.1", cands, 5, {}, hooks), "");
  EXPECT_THAT(logs.lines(), IsEmpty());
}

TEST(CleanPaneText, GlyphsAndWhiteSpaceBecomeSingleSpaces) {
  EXPECT_EQ(cleanPaneText("  ⏺ Hello\t\t world ─━│\r\n❯ next ⎿ x  "), "Hello world next x");
  // The arrow is not among the pane glyphs, so it and the accented letter pass through byte for
  // byte.
  EXPECT_EQ(cleanPaneText("née→ ok"), "née→ ok");
}

TEST(ExtractFingerprintsFromJSONL, LengthLimitsAndOrder) {
  TempHome home;
  // Content is pasted into the JSON unescaped, so callers write a line break as an escaped \\n,
  // which becomes a newline only when the line is parsed.
  auto text = [](const std::string& role, const std::string& content) {
    return R"({"type":")" + role + R"(","message":{"role":")" + role + R"(","content":")" + content + "\"}}\n";
  };
  auto blocks = [](const std::string& t) {
    return R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"x"},{"type":"text","text":")" + t +
           "\"}]}}\n";
  };
  const std::string s79(79, 'b'), s80(80, 'c'), s81(81, 'd');
  const std::string path = home.path("t.jsonl");
  // Read from the end: "hey" is trimmed to 3 bytes, the system line is skipped for its type, and
  // the block yields the 79 b's and the 16-byte line but not the 80 c's or "short one". Of the
  // older messages, "ok" is too short at 2 bytes, 81 d's are too long and 80 a's just fit. The
  // first line is not JSON.
  writeFile(path, std::string("cut-off first line\n") + text("user", std::string(80, 'a')) + text("user", s81) +
                      text("assistant", "ok") + blocks("**" + s79 + "**\\n" + s80 + "\\n  short one  \\n#sixteen-bytes-ok") +
                      R"({"type":"system","message":{"content":"system text"}})" "\n" + text("user", "  hey  ") + "\n");
  EXPECT_THAT(extractFingerprintsFromJSONL(path, 20),
              ElementsAre("hey", s79, "sixteen-bytes-ok", std::string(80, 'a')));
  // The limit of two is reached inside the block, so its last line is left out.
  EXPECT_THAT(extractFingerprintsFromJSONL(path, 2), ElementsAre("hey", s79));
  EXPECT_THAT(extractFingerprintsFromJSONL(home.path("missing.jsonl"), 20), IsEmpty());
}

// A private tmux server whose pane shows the text of the older of two transcripts.
TEST(SessionRefresherPane, RealPaneTextPicksItsTranscript) {
  TempHome home;
  const std::string sock = home.path("tmux.sock");
  auto assistant = [](const std::string& t) {
    return R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + t + "\"}]}}\n";
  };
  const std::string shown = home.path("shown.jsonl"), other = home.path("other.jsonl");
  // Two block lines, each found on the pane, bring this candidate to the minimum score of 2.0;
  // losing either one would leave no match.
  writeFile(shown, assistant("the quick brown fox jumps over") + assistant("pack my box with five dozen jugs"));
  writeFile(other, assistant("zzzz qqqq zzzz qqqq zzzz qqqq"));
  // An empty config keeps the user's tmux settings out, 120 columns keep each line unwrapped, and
  // the sleep keeps the pane open after the text is printed.
  auto started = common::exec::Run({"tmux", "-S", sock, "-f", "/dev/null", "new-session", "-d", "-s", "agent", "-x", "120",
                                    "-y", "20", "printf 'the quick brown fox jumps over\\npack my box with five dozen jugs\\n'; sleep 300"});
  ASSERT_TRUE(started.error.ok()) << started.error.Message();
  // Ends the server on every way out, including a failed assertion. It is declared after home, so
  // it is destroyed first, while the socket path still exists.
  struct KillServer {
    std::string sock;
    ~KillServer() { common::exec::Run({"tmux", "-S", sock, "kill-server"}); }
  } killer{sock};
  // Wait until the pane shows the text (a failure deadline, not a timing assertion).
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool visible = false;
  while (!visible && std::chrono::steady_clock::now() < deadline) {
    auto pane = capturePaneContent("agent:0.0", sock);
    // Looks for the end of the second line, so both lines are on the pane once it is found.
    visible = pane.ok() && pane->find("dozen jugs") != std::string::npos;
    if (!visible) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(visible) << "the pane never showed its text";

  const common::SysTime now = common::Now();
  StubProvider provider;
  // The other transcript is the newer one, so recency alone would choose it; only the pane text
  // can lead to the older file.
  provider.candidates = {{"other", other, now - 1min}, {"shown", shown, now - 2min}};
  SessionRefresher r = NewSessionRefresher(&provider, now);
  r.SetPID(4242);
  r.SetWorkDir("/w");
  r.SetTmuxTarget("agent:0.0", sock);
  r.SetKillFunc([](int) { return false; });
  EXPECT_EQ(r.Decide("/gone.jsonl", now), shown);
}

}  // namespace
}  // namespace korvid::watcher
