/*
 * Follows the path from transcript file to chosen session: pane text is cleaned, fingerprints are
 * drawn from JSONL lines and scored against the pane, and the totals decide a winner and whether
 * it is strong. The matcher tests write transcripts with a known number of hits, so totals and
 * margins can be worked out by hand. They run on a fake clock, which lets cache lifetimes be
 * stepped through without waiting. The caches outlive a single test, so the tests keep to their
 * own pane targets and temporary folders.
 */
#include "korvid/internal/scanner/content_match.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/utf8.h"
#include "korvid/internal/scanner/env.h"
#include "korvid/internal/scanner/scanner_testing.h"

namespace korvid::scanner {
namespace {

using testing::FakeClock;
using testing::LogCapture;
using testing::SetMTime;
using testing::TempDir;
using testing::WriteFile;

TEST(CleanTUIText, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Hello, World!", "hello world"},
      {"  **bold** `code` #tag [x]  ", "bold code tag x"},
      {"│ ❯ run tests ⎿ done ─────", "run tests done"},
      {"⏺ Bash(git status)\n  ⎿  On branch main", "bash git status on branch main"},
      {"ÉCOLE Ça VA", "école ça va"},
      {"你好，世界。这是测试", "你好 世界 这是测试"},
      {"┌──────┐\n│ 日本語 │\n└──────┘", "日本語"},
      {"tab\tnew\nline\rcr\fff", "tab new line cr ff"},
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ"},  // Unicode lower case, letter by letter
      {"١٢٣ digits", "١٢٣ digits"},
      {"***", ""},
  };
  // Symbols act as separators rather than vanishing: "Bash(git" becomes "bash git", and a text of
  // symbols alone cleans to nothing.
  for (const auto& c : cases) EXPECT_EQ(cleanTUIText(c.in), c.want) << c.in;
}

TEST(FuzzyMatchScore, Table) {
  struct Case {
    std::string pane, fp;
    double want;
  } cases[] = {
      {"say hello world now", "hello world", 1.0},
      {"axbxc", "abc", 0.6 + 0.4 * 1 / 3.0},
      {"ab", "abcd", 0},
      {"a--b--", "abc", 0.4 * 2 / 3.0},
      {"xyz", "", 0},
      {"nothing", "qqq", 0},
      {"HELLO there", "hello", 0.6 + 0.4 * 5 / 5.0},  // ASCII case folded in the fuzzy walk
      {"ÉCOLE", "école", 0},                           // non-ASCII is compared exactly
      {"你们好吗世界", "你好世界", 0.6 + 0.4 * 2 / 4.0},  // code points, not bytes
      {"你x好", "你好吗", 0.4 * 2 / 3.0},
  };
  // The wanted values spell out the formula. A fingerprint found whole in order gets 0.6 plus 0.4
  // times its longest unbroken run over its length, so "abc" in "axbxc" gets 0.6 + 0.4 * 1/3. One
  // found in part gets 0.4 times the matched share. A pane shorter than the fingerprint gets 0,
  // even when it is a prefix of it.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(fuzzyMatchScore(c.pane, c.fp), c.want) << c.pane << " / " << c.fp;
}

// Both scorers (the indexed one jumps between matches) agree with the plain in-order walk.
double referenceWalk(const std::u32string& pane, const std::u32string& fp) {
  // j is the next fingerprint code point to look for, and so also the number matched so far.
  size_t n = fp.size(), j = 0, run = 0, longest = 0;
  bool prev = false;
  auto fold = [](char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
  for (char32_t c : pane) {
    // Once j reaches n nothing more matches, so the rest of the pane cannot change the result.
    bool m = j < n && (c == fp[j] || (c < 128 && fp[j] < 128 && fold(c) == fold(fp[j])));
    if (m) {
      // A run grows only while matches are neighbours in the pane. For "abc" in "abxc" the x
      // breaks it, leaving a longest run of 2 and a score of 0.6 + 0.4 * 2/3.
      run = prev ? run + 1 : 1;
      ++j;
      longest = std::max(longest, run);
    }
    prev = m;
  }
  // Returning here also keeps an empty fingerprint away from the divisions below.
  if (j == 0) return 0;
  if (j < n) return 0.4 * j / n;
  return 0.6 + 0.4 * longest / n;
}

TEST(FuzzyMatchScore, AgreesWithThePlainWalk) {
  // A small alphabet makes matches frequent, and its mix covers ASCII case pairs, spaces and
  // characters of two and three bytes.
  const std::u32string alphabet = U"abcABC 测試é";
  // The fixed seed gives the same 3000 cases on every run, so a failure can be repeated.
  uint32_t seed = 12345;
  auto rnd = [&seed](size_t k) {
    seed = seed * 1103515245 + 12345;
    // The low bits of such a generator repeat after short periods, so they are dropped.
    return (seed >> 8) % k;
  };
  for (int iter = 0; iter < 3000; ++iter) {
    std::u32string pane, fp;
    for (size_t i = 0, len = 1 + rnd(30); i < len; ++i) pane += alphabet[rnd(alphabet.size())];
    for (size_t i = 0, len = 1 + rnd(6); i < len; ++i) fp += alphabet[rnd(alphabet.size())];
    std::string p8 = common::utf8::Encode(pane), f8 = common::utf8::Encode(fp);
    // The exact test has to come first, because the greedy walk can miss an adjacent match: for
    // "ab" in "aab" it takes the first a and ends at 0.8, while the substring rule gives 1.0. The
    // length test comes next, since the walk alone would give "abcd" in "ab" 0.2 instead of 0.
    double want = p8.find(f8) != std::string::npos ? 1.0 : (pane.size() < fp.size() ? 0 : referenceWalk(pane, fp));
    ASSERT_DOUBLE_EQ(fuzzyMatchScore(p8, f8), want) << p8 << " / " << f8;
    ASSERT_DOUBLE_EQ(PaneScorer(p8).Score(f8), want) << p8 << " / " << f8;
  }
}

// A transcript whose plain-text user messages each give one fingerprint.
std::string transcript(const std::vector<std::string>& messages) {
  std::string out;
  // Messages go into the JSON unescaped, so they must not contain quotes, backslashes or line
  // breaks.
  for (const auto& m : messages) out += R"({"type":"user","message":{"role":"user","content":")" + m + "\"}}\n";
  return out;
}

const std::string kPane =
    "alpha bravo charlie delta echo golf hotel india kilo lima mike november oscar papa romeo sierra tango";
// Each word is an exact substring of kPane and so worth 1.0. A candidate can ask for at most these
// seven.
const std::vector<std::string> kHits = {"alpha", "bravo", "charlie", "delta", "echo", "golf", "hotel"};

// Builds candidates whose score against kPane equals their hit count, with scanner time under the
// test's control.
class MatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Environment env;
    env.now = clock.fn();
    scoped = std::make_unique<ScopedEnvironment>(env);
  }
  // A candidate scoring `hits` (each hit fingerprint occurs in kPane; misses score 0).
  SessionCandidate candidate(const std::string& id, int hits, int64_t activity = 1000) {
    std::vector<std::string> msgs;
    for (int i = 0; i < hits; ++i) msgs.push_back(kHits[static_cast<size_t>(i)]);
    // No q occurs in kPane, so this message scores 0. It gives even a candidate without hits a
    // fingerprint to score.
    msgs.push_back("qqq zzz");
    std::string path = dir / (id + ".jsonl");
    WriteFile(path, transcript(msgs));
    return {id, path, common::SysTime(std::chrono::seconds(activity))};
  }
  FakeClock clock;
  TempDir dir;
  // Declared last and therefore destroyed first, so the previous environment is back before the
  // clock that env.now reads goes away.
  std::unique_ptr<ScopedEnvironment> scoped;
};

// The margin is the lead over the second best divided by the best: {5, 3} gives 2/5 = 0.4, enough
// to win but below the 0.5 of a strong answer. Equal best scores skip the margin rule and go to
// the later activity, never as a strong answer.
TEST_F(MatcherTest, Decisions) {
  struct Case {
    const char* name;
    std::vector<int> hits;
    int64_t laterIndex;  // candidate given the later activity, -1 for none
    const char* want;    // "" for no match
    bool strong;
  } cases[] = {
      {"clear winner", {4, 2}, -1, "c0", true},            // margin 0.5
      {"winner not strong", {5, 3}, -1, "c0", false},       // margin 0.4
      {"ambiguous", {4, 3}, -1, "", false},                 // margin 0.25
      {"low confidence", {1, 0}, -1, "", false},            // best below 2.0
      {"nothing scored", {0, 0}, -1, "", false},
      {"tie goes to later activity", {3, 3}, 1, "c1", false},
      {"tie keeps earlier when times equal", {3, 3}, -1, "c0", false},
      {"later strictly higher score ends the tie", {3, 3, 6}, 1, "c2", true},
  };
  for (const auto& c : cases) {
    std::vector<SessionCandidate> cands;
    for (size_t i = 0; i < c.hits.size(); ++i) {
      // The cases reuse the names c0.jsonl, c1.jsonl and so on, so a case comes out right only if
      // the fingerprints follow the rewritten contents.
      cands.push_back(candidate("c" + std::to_string(i), c.hits[i], static_cast<int64_t>(i) == c.laterIndex ? 2000 : 1000));
    }
    auto [got, strong] = contentMatchSessionByPaneTextWithStrength(kPane, cands);
    EXPECT_EQ(got ? got->SessionID : "", c.want) << c.name;
    EXPECT_EQ(strong, c.strong) << c.name;
  }
}

TEST_F(MatcherTest, PaneTooShort) {
  // Candidate a would win clearly on its three hits, so only the length of the pane can cause the
  // refusal.
  std::vector<SessionCandidate> cands = {candidate("a", 3), candidate("b", 0)};
  LogCapture logs;
  // 19 code points after cleaning ("alpha bravo charlie" is 19).
  EXPECT_FALSE(contentMatchSessionByPaneTextWithStrength("**alpha** │ bravo  charlie", cands).first);
  EXPECT_TRUE(logs.Contains("[ContentMatch] reject: pane text too short (19 runes)"));
  // 20 are enough, also when they are not ASCII.
  WriteFile(dir / "cjk.jsonl", transcript({"你好世界测试一", "二三四五六七八", "九十百千万亿零"}));
  std::vector<SessionCandidate> cjk = {{"cjk", dir / "cjk.jsonl", {}}, candidate("b", 0)};
  // Cleaned, this pane has 7 + 1 + 7 + 1 + 5 = 21 code points. The first two messages occur in it
  // whole; the third is cut off after five of its seven characters.
  auto [got, strong] = contentMatchSessionByPaneTextWithStrength("你好世界测试一 二三四五六七八 九十百千万", cjk);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->SessionID, "cjk");
}

TEST_F(MatcherTest, StagesAndForcedCandidates) {
  // Eight candidates: the stages score 1-5, then 6-8; the third is empty.
  std::vector<SessionCandidate> eight;
  // Only e7 has hits, so the first stage finds nothing and the matcher has to go on to the second.
  for (int i = 0; i < 8; ++i) eight.push_back(candidate("e" + std::to_string(i), i == 7 ? 3 : 0));
  {
    LogCapture logs;
    auto [got, strong] = contentMatchSessionByPaneTextWithStrength(kPane, eight);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->SessionID, "e7");
    EXPECT_TRUE(logs.Contains("candidate_total=8 staged_max=[5 12 8]"));
    EXPECT_TRUE(logs.Contains("stage_max=5 scored_candidates=5"));
    // The count covers newly scored candidates only: 8 in reach less the 5 already done.
    EXPECT_TRUE(logs.Contains("stage_max=8 scored_candidates=3"));
    int stageLines = 0;
    for (const auto& l : logs.lines()) stageLines += l.find("stage_max=") != std::string::npos;
    EXPECT_EQ(stageLines, 2);
  }
  // 25 candidates: 21-25 are never scored unless forced; a forced one is scored first.
  std::vector<SessionCandidate> many;
  // Index 23 lies beyond the first 20, so without forcing its four hits go unseen.
  for (int i = 0; i < 25; ++i) many.push_back(candidate("m" + std::to_string(i), i == 23 ? 4 : 0));
  EXPECT_FALSE(contentMatchSessionByPaneTextWithStrength(kPane, many).first);
  LogCapture logs;
  auto [got, strong] = contentMatchSessionByPaneTextWithStrength(kPane, many, {"m23"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->SessionID, "m23");
  EXPECT_TRUE(strong);
  // The first five plus the forced one.
  EXPECT_TRUE(logs.Contains("stage_max=5 scored_candidates=6"));
  // Five fingerprints are the four hits and the one miss, which adds nothing to the score.
  EXPECT_TRUE(logs.Contains("candidate=m23 fpCount=5 toolFpCount=0 score=4.00 forced=true"));
  // The clear winner of the first stage stops the scoring there.
  EXPECT_FALSE(logs.Contains("stage_max=12"));
}

TEST_F(MatcherTest, ResultCacheLifetimes) {
  std::vector<SessionCandidate> strongSet = {candidate("s0", 4), candidate("s1", 2)};
  std::vector<SessionCandidate> weakSet = {candidate("w0", 5), candidate("w1", 3)};
  // Long enough to pass the length check, yet it scores 0 for these candidates. A match returned
  // for this text can therefore only come from the cache.
  const std::string other = "zulu zulu zulu zulu zulu zulu zulu";

  // A strong answer stands for 30 s whatever the pane shows meanwhile.
  auto first = contentMatchSessionWithCache("cache:0.0", kPane, strongSet);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->SessionID, "s0");
  clock.t += 29s;
  auto hit = contentMatchSessionWithCache("cache:0.0", other, strongSet);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->SessionID, "s0");
  // Now 31 s after the answer was stored. The hit at 29 s did not extend its life.
  clock.t += 2s;
  EXPECT_FALSE(contentMatchSessionWithCache("cache:0.0", other, strongSet));

  // That "no match" is weak: it lives 5 s.
  clock.t += 4s;
  // kPane would match if it were scored again, so the empty result shows that "no match" is cached
  // too.
  EXPECT_FALSE(contentMatchSessionWithCache("cache:0.0", kPane, strongSet));
  clock.t += 2s;
  EXPECT_TRUE(contentMatchSessionWithCache("cache:0.0", kPane, strongSet));

  // A weaker match lives 5 s as well.
  auto weak = contentMatchSessionWithCache("cache:0.1", kPane, weakSet);
  ASSERT_TRUE(weak);
  EXPECT_EQ(weak->SessionID, "w0");
  clock.t += 4s;
  EXPECT_TRUE(contentMatchSessionWithCache("cache:0.1", other, weakSet));
  // 6 s after storing; here too the hit at 4 s renewed nothing.
  clock.t += 2s;
  EXPECT_FALSE(contentMatchSessionWithCache("cache:0.1", other, weakSet));

  // The same target on another tmux server is another pane.
  EXPECT_FALSE(contentMatchSessionWithCache("cache:0.2", other, strongSet));
  // The line above has just cached "no match" for this target on the default server, and that
  // entry must not answer here.
  auto onOther = contentMatchSessionWithCache("cache:0.2", kPane, strongSet, {}, "/tmp/tmux-0/other");
  ASSERT_TRUE(onOther);
}

TEST_F(MatcherTest, ClearCacheForOnePane) {
  std::vector<SessionCandidate> set = {candidate("s0", 4), candidate("s1", 2)};
  const std::string other = "zulu zulu zulu zulu zulu zulu zulu";
  ASSERT_TRUE(contentMatchSessionWithCache("main:0.1", kPane, set));
  ASSERT_TRUE(contentMatchSessionWithCache("main:0.10", kPane, set));
  // "main:0.1" is also the start of "main:0.10", so clearing must compare the whole target and not
  // a prefix. The clock stands still, so no entry expires on its own.
  ClearContentMatchCacheFor("main:0.1");
  EXPECT_FALSE(contentMatchSessionWithCache("main:0.1", other, set));
  EXPECT_TRUE(contentMatchSessionWithCache("main:0.10", other, set));
  ClearContentMatchCacheFor("");  // does nothing
  EXPECT_TRUE(contentMatchSessionWithCache("main:0.10", other, set));
}

TEST(CacheKeys, SetHashes) {
  std::vector<SessionCandidate> a = {{"b", "", {}}, {"a", "", {}}};
  std::vector<SessionCandidate> b = {{"a", "", {}}, {"b", "", {}}};
  // The ids are put in order before hashing, so the order in which candidates were found does not
  // split the cache.
  EXPECT_EQ(candidateSetHash(a), candidateSetHash(b));
  // SHA-1 of "a|b|".
  EXPECT_EQ(candidateSetHash(a), "87bdec0890179291d8ae1e9989e37378668a3460");
  // An empty forced set gives an empty key, not the hash of an empty text.
  EXPECT_EQ(forcedSetHash({}), "");
  EXPECT_EQ(forcedSetHash({"a", "b"}), candidateSetHash(a));
}

TEST(Fingerprints, ClaudeLines) {
  TempDir dir;
  std::string line150(150, 'a');
  std::string path = dir / "s.jsonl";
  WriteFile(path,
            "partial line cut by the window\n"
            "not json\n" +
                std::string(R"({"type":"user","message":{"content":")") + line150 + R"("}})" + "\n" +
                R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + line150 +
                R"("},{"type":"text","text":"first line of the text\nsecond line is here\nok"},)"
                R"({"type":"tool_use","name":"Bash","input":{"command":"git status --short","other":"ignored"}}]}})"
                "\n");
  auto fps = extractFingerprintsUncached(path, 20);
  // The newest line comes first, with its blocks in their own order. The 150-letter assistant text
  // gives nothing, while the same text from the user is cut to 80 bytes. Short pieces such as
  // "ok", "of" and "is" are dropped, as is the input field "other", but the repeated "line" stays.
  std::vector<std::string> want = {"first line of the text", "first", "line", "the",
                                   "second line is here",    "second", "line", "here",
                                   "tool bash",              "bash",  "git",  "status",
                                   "short",                  std::string(80, 'a')};
  EXPECT_EQ(fps, want);
  // Never longer than asked for, fresh or cached.
  EXPECT_EQ(extractFingerprintsUncached(path, 3).size(), 3u);
  EXPECT_EQ(extractFingerprints(path, 20).size(), want.size());
  // The request for 20 cached all 14 entries; a smaller request gets the front of that list.
  EXPECT_EQ(extractFingerprints(path, 5), std::vector<std::string>(want.begin(), want.begin() + 5));
  EXPECT_TRUE(extractFingerprints(dir / "missing.jsonl", 5).empty());
}

TEST(Fingerprints, CodexResponseItems) {
  TempDir dir;
  std::string path = dir / "rollout.jsonl";
  WriteFile(path,
            R"({"type":"session_meta","payload":{"id":"x","cwd":"/w"}})"
            "\n"
            R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"the build passes now"}]}})"
            "\n"
            R"({"type":"response_item","payload":{"type":"function_call","name":" Shell_Command ","arguments":"{\"command\":\"make test\"}"}})"
            "\n"
            R"({"type":"response_item","payload":{"type":"custom_tool_call","name":"apply_patch","arguments":"ab"}})"
            "\n");
  auto fps = extractFingerprintsUncached(path, 20);
  // Tool names are trimmed and lower-cased but keep their underscore, while arguments are cleaned
  // like pane text, so the JSON punctuation disappears. The arguments "ab" and the session_meta
  // line give nothing.
  std::vector<std::string> want = {"apply_patch", "shell_command", "command make test", "the build passes now",
                                   "the", "build", "passes", "now"};
  EXPECT_EQ(fps, want);
}

// An 80-byte cut never leaves half a character, which could never match the pane.
TEST(Fingerprints, CutKeepsWholeCharacters) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 30; ++i) text += "测";  // 90 bytes
  WriteFile(dir / "s.jsonl", transcript({text}));
  auto fps = extractFingerprintsUncached(dir / "s.jsonl", 20);
  ASSERT_EQ(fps.size(), 1u);
  // 80 bytes hold 26 whole three-byte characters, 78 bytes, and the two left over are dropped.
  EXPECT_EQ(fps[0].size(), 78u);
  EXPECT_TRUE(common::utf8::Valid(fps[0]));
  // The same text wrapped on the pane still scores as a whole match in order.
  std::string pane = text.substr(0, 45) + "\n" + text.substr(45);
  // The line break becomes a space after 15 characters, so there is no exact substring. All 26 are
  // still found in order with a longest run of 15, which gives 0.6 + 0.4 * 15/26, about 0.83.
  EXPECT_GT(fuzzyMatchScore(cleanTUIText(pane), fps[0]), 0.6);
}

TEST(Fingerprints, CacheFollowsFileVersion) {
  TempDir dir;
  std::string path = dir / "s.jsonl";
  WriteFile(path, transcript({"first message"}));
  // Setting the times by hand keeps the two versions apart even when both writes fall within one
  // tick of the file system's clock.
  SetMTime(path, 1000);
  EXPECT_EQ(extractFingerprints(path, 20), std::vector<std::string>{"first message"});
  WriteFile(path, transcript({"second message"}));
  SetMTime(path, 2000);
  EXPECT_EQ(extractFingerprints(path, 20), std::vector<std::string>{"second message"});
}

}  // namespace
}  // namespace korvid::scanner

namespace korvid::scanner {
namespace {

// The scanner, the attach paths and the watchers match at once; the caches take that.
TEST(MatcherConcurrency, ParallelMatchesAndClears) {
  TempDir dir;
  std::vector<SessionCandidate> cands;
  for (int i = 0; i < 4; ++i) {
    std::string p = dir / ("p" + std::to_string(i) + ".jsonl");
    WriteFile(p, transcript({"alpha", "bravo", i == 0 ? "charlie" : "qqq"}));
    cands.push_back({"p" + std::to_string(i), p, {}});
  }
  std::vector<std::thread> threads;
  std::atomic<int> matched{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and outlives them thanks to the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Four threads share three targets, so lookups, stores and clears meet on the same
        // entries.
        std::string target = "par:" + std::to_string((t + i) % 3) + ".0";
        if (auto m = contentMatchSessionWithCache(target, kPane, cands)) matched += m->SessionID == "p0";
        if (i % 7 == 0) ClearContentMatchCacheFor(target);
        // Varying the limit from 1 to 5 mixes short and long requests on the shared fingerprint
        // cache while matches read it.
        extractFingerprints(cands[static_cast<size_t>(i) % cands.size()].JSONLPath, 1 + static_cast<size_t>(i % 5));
      }
    });
  }
  // After the joins the total is final: 4 threads times 50 rounds.
  for (auto& th : threads) th.join();
  // p0 scores 3.0, the others 2.0: a margin of 1/3 is enough, every time.
  EXPECT_EQ(matched.load(), 200);
}

}  // namespace
}  // namespace korvid::scanner
