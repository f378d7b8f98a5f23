/*
 * Picks the session whose recent text is visible in a tmux pane. The pane is captured and cleaned,
 * fingerprints are taken from the tail of each candidate's file, and their scores against the pane
 * are summed per candidate. The best total wins if it is high enough and either clear of the
 * runner-up or exactly tied, when the latest activity decides. Two process-wide caches, each under
 * its own mutex, hold fingerprints per file state and results per target and candidate set.
 * Neither mutex is held while files are read or text is scored, so two threads may do the same
 * work and the later store stays.
 */
#include "korvid/internal/scanner/content_match.h"

#include <fcntl.h>
// SHA-1's own calls: EVP (and SHA1(), which goes through it) would link every algorithm
// OpenSSL's providers hold.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>

#include "common/fsutil.h"
#include "common/log.h"
#include "common/tmux.h"
#include "common/utf8.h"
#include "korvid/internal/scanner/env.h"
#include "korvid/internal/scanner/fileutil.h"

namespace korvid::scanner {

namespace json = common::json;

namespace {

// Upper bounds on how many leading candidates have been considered after each stage: with 30
// candidates, the first 5, then 12, then 20. Candidates past the twentieth are scored only if
// forced.
constexpr size_t kStageSizes[] = {5, 12, 20};
constexpr size_t kFingerprintCutBytes = 80;
// Lengths are bytes of cleaned text, not characters, so one three-byte character already meets
// this minimum.
constexpr size_t kMinTokenBytes = 3;
constexpr size_t kMinArgumentBytes = 8;
constexpr size_t kMinLineBytes = 8;
constexpr size_t kMaxLineBytes = 120;
constexpr size_t kWordsPerLine = 4;

// Compiled once, on first use; the initialisation of a local static is thread-safe, and so is
// matching with a const RE2.
const RE2& nonWordRun() {
  static const RE2 re(R"([^\p{L}\p{N}]+)");
  return re;
}

// Expects lower-cased input: an upper-case letter would count as a separator.
bool isASCIIWordByte(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string trimSpaces(std::string s) {
  size_t b = s.find_first_not_of(' ');
  // Text of spaces alone must leave here, since substr throws when it starts at npos.
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

// A cut that keeps the fingerprint valid UTF-8: a half character would never match the pane.
std::string cut(std::string_view s, size_t maxBytes) { return std::string(common::utf8::TruncateBytes(s, maxBytes)); }

// maxFPs is the limit the list was made with, not its length, so a list cut short for a small
// request is not served to a larger one.
struct FingerprintsEntry {
  std::vector<std::string> fps;
  size_t maxFPs = 0;
  common::SysTime expiry;
};

// An empty result is stored too, so a rejected match is not worked out again until it expires.
struct MatchEntry {
  std::optional<SessionCandidate> result;
  common::SysTime expiry;
};

// Guards fpCache(). The map is left on the heap so that a thread still running during static
// destruction finds it intact.
std::mutex fpMu;
std::map<std::string, FingerprintsEntry>& fpCache() {
  static auto& m = *new std::map<std::string, FingerprintsEntry>;  // never destroyed
  return m;
}

std::mutex matchMu;
std::map<std::string, MatchEntry>& matchCache() {
  static auto& m = *new std::map<std::string, MatchEntry>;  // never destroyed
  return m;
}

// Sorting makes the hash independent of the order of the ids. The bar after each id keeps sets
// apart that would otherwise join to the same text: "ab", "c" gives "ab|c|" and "a", "bc" gives
// "a|bc|".
std::string sha1Hex(const std::vector<std::string>& ids) {
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  std::string data;
  for (const auto& id : sorted) {
    data += id;
    data += '|';
  }
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA_CTX ctx;
  SHA1_Init(&ctx);
  SHA1_Update(&ctx, data.data(), data.size());
  SHA1_Final(md, &ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : md) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// The fingerprints of a line of message text and its first words.
void appendTextLines(std::vector<std::string>& list, std::string_view text, size_t max) {
  // For "Fix the login bug now\nok" the list gains "fix the login bug now", "fix", "the", "login"
  // and "bug"; "ok" is below the line minimum. The last line needs no newline, because a missing
  // one is taken to be at the end of the text.
  size_t i = 0;
  while (i <= text.size() && list.size() < max) {
    size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) nl = text.size();
    std::string line = cleanTUIText(text.substr(i, nl - i));
    i = nl + 1;
    if (line.size() < kMinLineBytes || line.size() > kMaxLineBytes) continue;
    list.push_back(line);
    if (list.size() >= max) return;
    size_t words = 0, w = 0;
    while (w <= line.size() && words < kWordsPerLine) {
      size_t sp = line.find(' ', w);
      if (sp == std::string::npos) sp = line.size();
      std::string word = line.substr(w, sp - w);
      w = sp + 1;
      // Short words use up the count as well: "it is an old bug" yields the whole line and "old",
      // but not "bug".
      ++words;
      if (word.size() >= kMinTokenBytes) {
        list.push_back(std::move(word));
        if (list.size() >= max) return;
      }
    }
  }
}

void truncateList(std::vector<std::string>& list, size_t max) {
  if (list.size() > max) list.resize(max);
}

// The target and its bar must stay at the front, because ClearContentMatchCacheFor finds entries
// by that prefix.
std::string matchKey(const std::string& target, const std::vector<SessionCandidate>& candidates,
                     const SessionIDSet& forced, const std::string& socket) {
  std::string key = target + "|" + candidateSetHash(candidates) + "|" + forcedSetHash(forced);
  // The same target names another pane on another server.
  if (!socket.empty()) key += "|" + socket;
  return key;
}

char32_t foldASCII(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Where each character occurs in a pane, ASCII letters folded to lower case, so that scoring a
// fingerprint jumps from match to match instead of walking the whole pane for each one.
class PaneIndex {
 public:
  // Indexes are added in rising order, which leaves each list sorted as next() needs for its
  // binary search. Positions count characters and are held in 32 bits.
  explicit PaneIndex(const std::u32string& pane) : size_(pane.size()) {
    for (uint32_t i = 0; i < pane.size(); ++i) {
      char32_t c = pane[i];
      if (c < 128) {
        ascii_[foldASCII(c)].push_back(i);
      } else {
        other_[c].push_back(i);
      }
    }
  }
  size_t size() const { return size_; }
  // The first position at or after `from` holding a character that matches `f`; size() if none.
  size_t next(char32_t f, size_t from) const {
    // ASCII characters look only in the folded lists and others only in the map, where case is not
    // folded.
    const std::vector<uint32_t>* list;
    if (f < 128) {
      list = &ascii_[foldASCII(f)];
    } else {
      auto it = other_.find(f);
      if (it == other_.end()) return size_;
      list = &it->second;
    }
    auto pos = std::lower_bound(list->begin(), list->end(), static_cast<uint32_t>(from));
    return pos == list->end() ? size_ : *pos;
  }

 private:
  size_t size_;
  std::vector<uint32_t> ascii_[128];
  std::unordered_map<char32_t, std::vector<uint32_t>> other_;
};

// The in-order walk of the fingerprint over the pane: each fingerprint character is matched
// at its first occurrence after the previous match; a run counts matches on adjacent pane
// characters.
double indexedScore(std::string_view paneBytes, const PaneIndex& pane, std::string_view fpBytes) {
  if (fpBytes.empty()) return 0;
  // A verbatim hit scores full marks and spares the decoding and the walk.
  if (paneBytes.find(fpBytes) != std::string_view::npos) return 1.0;
  std::u32string fp = common::utf8::Decode(fpBytes);
  size_t n = fp.size();
  if (pane.size() < n) return 0;
  size_t j = 0, run = 0, longest = 0, from = 0, last = 0;
  while (j < n) {
    size_t at = pane.next(fp[j], from);
    if (at >= pane.size()) break;
    // Adjacent means the very next pane position; a gap starts a new run of 1, while longest keeps
    // the best so far.
    run = (j > 0 && at == last + 1) ? run + 1 : 1;
    longest = std::max(longest, run);
    last = at;
    from = at + 1;
    ++j;
  }
  if (j == 0) return 0;
  // With fingerprint "abcd", pane "ab xy" matches two of four characters and gives 0.4 * 2/4 =
  // 0.2. Pane "ab cd" matches all four with a longest run of 2 and gives 0.6 + 0.4 * 2/4 = 0.8. A
  // partial match thus stays below 0.4 and a complete one above 0.6.
  if (j < n) return 0.4 * static_cast<double>(j) / static_cast<double>(n);
  return 0.6 + 0.4 * static_cast<double>(longest) / static_cast<double>(n);
}


// The same walk, one pane character at a time: cheaper for a single fingerprint.
double plainScore(std::string_view paneBytes, std::string_view fpBytes) {
  // The steps and weights have to stay equal to those of indexedScore, or one fingerprint would
  // score differently depending on the entry point.
  if (fpBytes.empty()) return 0;
  if (paneBytes.find(fpBytes) != std::string_view::npos) return 1.0;
  std::u32string fp = common::utf8::Decode(fpBytes);
  size_t n = fp.size();
  if (common::utf8::RuneCount(paneBytes) < n) return 0;
  size_t j = 0, run = 0, longest = 0;
  bool prevMatched = false;
  for (size_t i = 0; i < paneBytes.size() && j < n;) {
    char32_t c = common::utf8::Next(paneBytes, i);
    char32_t f = fp[j];
    bool match = c == f || (c < 128 && f < 128 && foldASCII(c) == foldASCII(f));
    if (match) {
      run = prevMatched ? run + 1 : 1;
      ++j;
      longest = std::max(longest, run);
    }
    // A pane character that does not match ends the run, which is the same test as the adjacent
    // positions in indexedScore.
    prevMatched = match;
  }
  if (j == 0) return 0;
  if (j < n) return 0.4 * static_cast<double>(j) / static_cast<double>(n);
  return 0.6 + 0.4 * static_cast<double>(longest) / static_cast<double>(n);
}

}  // namespace

// Gives the nested type the behaviour of PaneIndex, which is local to this source; the inherited
// constructor takes the decoded pane.
struct PaneScorer::Index : PaneIndex {
  using PaneIndex::PaneIndex;
};

// The index is built from pane_, not from the moved-from argument. Members are initialised in the
// order the class declares them, so pane_ has to be declared before index_. Copies of a scorer
// share the one constant index.
PaneScorer::PaneScorer(std::string paneText)
    : pane_(std::move(paneText)), index_(std::make_shared<const Index>(common::utf8::Decode(pane_))) {}

size_t PaneScorer::RuneCount() const { return index_->size(); }

double PaneScorer::Score(std::string_view fingerprint) const { return indexedScore(pane_, *index_, fingerprint); }

// Lower-cases the text and turns each run of characters other than letters and digits into one
// space, with none at the ends: "> Run: make_test (2)" becomes "run make test 2". Frames, prompts
// and line breaks of the pane vanish this way, so text wrapped on screen can still match. Pure
// ASCII takes a direct loop; other text goes through the regular expression with the same outcome.
std::string cleanTUIText(std::string_view text) {
  std::string lower = common::utf8::ToLower(text);
  bool ascii = std::all_of(lower.begin(), lower.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string out;
    out.reserve(lower.size());
    bool gap = false;
    for (char c : lower) {
      if (isASCIIWordByte(static_cast<unsigned char>(c))) {
        // The space is written only when another word follows, so separators at either end leave
        // nothing behind.
        if (gap && !out.empty()) out += ' ';
        gap = false;
        out += c;
      } else {
        gap = true;
      }
    }
    return out;
  }
  RE2::GlobalReplace(&lower, nonWordRun(), " ");
  return trimSpaces(std::move(lower));
}

// Scores the text as given: nothing is cleaned here, so punctuation and line breaks count as
// characters.
double fuzzyMatchScore(std::string_view paneText, std::string_view fingerprint) {
  return plainScore(paneText, fingerprint);
}

// With -p tmux prints the pane to standard output, and the negative -S starts the capture in the
// scrollback, kPaneHistoryLines lines above the visible screen.
common::Result<std::string> captureTmuxPane(const std::string& tmuxTarget, const std::string& tmuxSocket) {
  auto r = RunTmux(tmuxSocket, {"capture-pane", "-t", common::tmux::ExactTarget(tmuxTarget), "-p", "-S",
                                "-" + std::to_string(kPaneHistoryLines)});
  if (r.error) return r.error;
  return std::move(r.output.out);
}

// The pane is captured before the result cache is consulted, so a cache hit saves the scoring but
// not the tmux call. A failed capture is logged and not cached, which lets the next call try
// again.
std::optional<SessionCandidate> contentMatchSession(const std::string& tmuxTarget,
                                                    const std::vector<SessionCandidate>& candidates,
                                                    const SessionIDSet& forced, const std::string& tmuxSocket) {
  if (tmuxTarget.empty() || candidates.empty()) return std::nullopt;
  auto pane = captureTmuxPane(tmuxTarget, tmuxSocket);
  if (!pane) {
    common::Logf("[ContentMatch] capture-pane failed for {}: {}", tmuxTarget, pane.error());
    return std::nullopt;
  }
  return contentMatchSessionWithCache(tmuxTarget, *pane, candidates, forced, tmuxSocket);
}

std::optional<SessionCandidate> contentMatchSessionWithCache(const std::string& tmuxTarget, std::string_view paneText,
                                                             const std::vector<SessionCandidate>& candidates,
                                                             const SessionIDSet& forced,
                                                             const std::string& tmuxSocket) {
  if (candidates.empty()) return std::nullopt;
  // The pane text is not part of the key: until the entry expires or is cleared, the same target
  // and sets get the earlier answer even if the screen has changed.
  std::string key = matchKey(tmuxTarget, candidates, forced, tmuxSocket);
  common::SysTime now = Now();
  {
    std::unique_lock lk(matchMu);
    auto it = matchCache().find(key);
    if (it != matchCache().end() && now < it->second.expiry) {
      // Copied while the lock is held, because another thread may clear the map and invalidate the
      // iterator once it is released.
      auto result = it->second.result;
      lk.unlock();
      common::Logf("[ContentMatch] cache hit key={}", key);
      return result;
    }
  }
  auto [result, strong] = contentMatchSessionByPaneTextWithStrength(paneText, candidates, forced);
  {
    std::lock_guard lk(matchMu);
    auto& cache = matchCache();
    // At the limit the whole map is dropped instead of single entries, which bounds its size
    // without tracking age or use.
    if (cache.size() >= kCacheMaxEntries) cache.clear();
    // Rejections and ties come back with strong false and so take the weak lifetime.
    auto ttl = strong ? std::chrono::nanoseconds(kStrongResultTTL) : std::chrono::nanoseconds(kWeakResultTTL);
    cache[key] = MatchEntry{result, now + ttl};
  }
  return result;
}

// The bool tells whether the winner's lead is strong; it is false whenever no session is returned.
// Candidate order matters, since the stages take them from the front.
std::pair<std::optional<SessionCandidate>, bool> contentMatchSessionByPaneTextWithStrength(
    std::string_view paneText, const std::vector<SessionCandidate>& candidates, const SessionIDSet& forced) {
  if (candidates.empty()) return {std::nullopt, false};
  PaneScorer pane(cleanTUIText(paneText));
  if (pane.RuneCount() < kMinPaneRunes) {
    common::Logf("[ContentMatch] reject: pane text too short ({} runes)", pane.RuneCount());
    return {std::nullopt, false};
  }
  size_t stages[3] = {kStageSizes[0], kStageSizes[1], kStageSizes[2]};
  // With 8 candidates the stages become 5, 12 and 8, which the limit below turns into 5, 8 and 8;
  // the last finds nothing new and is skipped.
  if (candidates.size() < kStageSizes[2]) stages[2] = candidates.size();
  common::Logf("[ContentMatch] candidate_total={} staged_max=[{} {} {}]", candidates.size(), stages[0], stages[1],
               stages[2]);

  // Keyed by session ID, so an ID listed twice is scored once, by its first entry, and later
  // stages score only newcomers.
  std::set<std::string> scored;
  // Points into the caller's vector, not into a stage's list, and so stays valid from stage to
  // stage.
  const SessionCandidate* best = nullptr;
  double bestScore = 0, secondScore = 0;
  bool tied = false;
  // The lead as a share of the best score: 10 against 8 gives 0.2. A lone scoring candidate has a
  // margin of 1, and the guard avoids dividing by zero.
  auto margin = [&] { return bestScore > 0 ? (bestScore - secondScore) / bestScore : 0.0; };

  for (size_t stage : stages) {
    size_t limit = std::min(stage, candidates.size());
    std::vector<const SessionCandidate*> list;
    std::set<std::string> inList;
    for (size_t i = 0; i < limit; ++i) {
      const auto& c = candidates[i];
      if (scored.count(c.SessionID) || inList.count(c.SessionID)) continue;
      list.push_back(&c);
      inList.insert(c.SessionID);
    }
    // Forced sessions join the first stage whatever their position, so an early stop cannot pass
    // them over.
    for (const auto& c : candidates) {
      if (!forced.count(c.SessionID) || scored.count(c.SessionID) || inList.count(c.SessionID)) continue;
      list.push_back(&c);
      inList.insert(c.SessionID);
    }
    if (list.empty()) continue;
    common::Logf("[ContentMatch] stage_max={} scored_candidates={}", limit, list.size());
    for (const SessionCandidate* c : list) {
      scored.insert(c->SessionID);
      auto fps = extractFingerprints(c->JSONLPath, kMaxFingerprints);
      double score = 0;
      size_t toolFps = 0;
      for (const auto& fp : fps) {
        score += pane.Score(fp);
        // Counted for the log only; tool fingerprints weigh the same as others in the score.
        if (fp.rfind("tool ", 0) == 0) ++toolFps;
      }
      common::Logf("[ContentMatch] candidate={} fpCount={} toolFpCount={} score={:.2f} forced={}", c->SessionID,
                   fps.size(), toolFps, score, forced.count(c->SessionID) > 0);
      // The comparison is strict and starts from 0, so a candidate that matches nothing never
      // becomes best. The old best has to move to second place before it is overwritten.
      if (score > bestScore) {
        secondScore = bestScore;
        best = c;
        bestScore = score;
        tied = false;
      } else if (best != nullptr && score == bestScore) {
        // Equal totals set the margin to 0 and the later activity wins. A higher score in a later
        // step clears the tie again.
        tied = true;
        secondScore = bestScore;
        if (c->LastActivity > best->LastActivity) best = c;
      } else {
        secondScore = std::max(secondScore, score);
      }
    }
    // Further files are not read once the leader is clear. The margin covers only the candidates
    // scored so far.
    if (bestScore >= kMinScore && margin() >= kMinMargin) break;
  }

  if (best == nullptr) {
    common::Logf("[ContentMatch] reject: no candidate scored > 0 among {} candidates", candidates.size());
    return {std::nullopt, false};
  }
  if (bestScore < kMinScore) {
    common::Logf("[ContentMatch] reject: low confidence bestScore={:.2f} minScore={:.2f}", bestScore, kMinScore);
    return {std::nullopt, false};
  }
  double m = margin();
  // A tie passes in spite of its zero margin, since the activity time has already chosen between
  // the equals, but it is never called strong.
  if (m >= kMinMargin || tied) {
    bool strong = m >= kStrongMargin && !tied;
    common::Logf(
        "[ContentMatch] pane match success session={} bestScore={:.2f} secondBest={:.2f} marginRatio={:.2f} "
        "strong={} tied={}",
        best->SessionID, bestScore, secondScore, m, strong, tied);
    return {*best, strong};
  }
  common::Logf("[ContentMatch] reject: ambiguous bestScore={:.2f} secondBest={:.2f} marginRatio={:.2f}", bestScore,
               secondScore, m);
  return {std::nullopt, false};
}

void ClearContentMatchCacheFor(const std::string& tmuxTarget) {
  if (tmuxTarget.empty()) return;
  // The bar keeps "work:1" from also clearing "work:10". Keys sharing the prefix lie next to each
  // other in the ordered map, so the loop stops at the first other key. Entries for the target on
  // every socket go; fingerprints stay.
  std::string prefix = tmuxTarget + "|";
  std::lock_guard lk(matchMu);
  auto& cache = matchCache();
  for (auto it = cache.lower_bound(prefix); it != cache.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
    it = cache.erase(it);
  }
}

// Modification time and size are in the key, so a session file that grows gets a new entry and is
// read afresh. If stat fails the result is empty and nothing is cached.
std::vector<std::string> extractFingerprints(const std::string& path, size_t max) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {};
  std::string key = path + "|" + common::FormatRFC3339Nano(modTime(st), true) + "|" + std::to_string(st.st_size);
  common::SysTime now = Now();
  {
    std::lock_guard lk(fpMu);
    auto it = fpCache().find(key);
    if (it != fpCache().end() && now < it->second.expiry && it->second.maxFPs >= max) {
      const auto& fps = it->second.fps;
      // The first max entries of a longer list are what a smaller request would have collected;
      // min covers a file that yielded fewer.
      return std::vector<std::string>(fps.begin(), fps.begin() + static_cast<ptrdiff_t>(std::min(max, fps.size())));
    }
  }
  auto fps = extractFingerprintsUncached(path, max);
  {
    std::lock_guard lk(fpMu);
    auto& cache = fpCache();
    if (cache.size() >= kCacheMaxEntries) cache.clear();
    cache[key] = FingerprintsEntry{fps, max, now + std::chrono::nanoseconds(kFingerprintTTL)};
  }
  return fps;
}

// Walks the tail from its last line to its first, so the newest messages fill the list and older
// ones are dropped once max is reached.
std::vector<std::string> extractFingerprintsUncached(const std::string& path, size_t max) {
  std::vector<std::string> list;
  auto tail = readSessionTail(path, kFingerprintTailBytes);
  if (!tail) return list;
  std::string_view rest(*tail);
  while (!rest.empty() && list.size() < max) {
    size_t nl = rest.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    // For "a\nb" the first pass takes "b" and leaves "a"; the second takes "a" and leaves nothing,
    // which ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
    line = common::utf8::TrimSpace(line);
    // The cheap test for an opening brace comes before the parse. A line that is not a whole
    // object is skipped by itself, so a half-written last line does not lose the rest.
    if (line.empty() || line.front() != '{') continue;
    auto obj = json::ParseObject(line);
    if (!obj) continue;
    std::string type = json::GetString(*obj, "type");
    if (type == "response_item") {
      appendCodexResponseItemFingerprints(list, *obj, max);
      continue;
    }
    if (type != "user" && type != "assistant") continue;
    const json::Object* msg = json::GetObject(*obj, "message");
    if (msg == nullptr) continue;
    const json::Value* content = json::Get(*msg, "content");
    if (content == nullptr) continue;
    // Plain string content becomes a single fingerprint of its first bytes, without the split into
    // lines and words that text blocks get.
    if (content->is_string()) {
      std::string cleaned = cleanTUIText(std::string_view(content->as_string()));
      if (cleaned.size() >= kMinTokenBytes) list.push_back(cut(cleaned, kFingerprintCutBytes));
    } else if (content->is_array()) {
      for (const auto& el : content->as_array()) {
        if (list.size() >= max) break;
        if (!el.is_object()) continue;
        const auto& block = el.as_object();
        std::string btype = json::GetString(block, "type");
        if (btype == "text") {
          appendTextLines(list, json::GetString(block, "text"), max);
        } else if (btype == "tool_use") {
          appendToolUseFingerprints(list, block);
          // The tool helper knows no limit and can add up to 34 entries, 2 for the name and 4
          // words for each of 8 keys, so the list is cut back here.
          truncateList(list, max);
        }
      }
    }
  }
  truncateList(list, max);
  return list;
}

// The minimum is tested after cleaning, so a token of punctuation alone adds nothing.
void appendTokenFingerprints(std::vector<std::string>& list, std::string_view text) {
  std::string cleaned = cleanTUIText(text);
  if (cleaned.size() < kMinTokenBytes) return;
  list.push_back(cut(cleaned, kFingerprintCutBytes));
}

void appendToolUseFingerprints(std::vector<std::string>& list, const json::Object& block) {
  std::string name = json::GetString(block, "name");
  if (!name.empty()) {
    // "Bash" adds "tool bash" and "bash"; "LS" adds only "tool ls", since "ls" alone is too short.
    appendTokenFingerprints(list, "tool " + name);
    appendTokenFingerprints(list, name);
  }
  const json::Object* input = json::GetObject(block, "input");
  if (input == nullptr) return;
  // The order counts: when the list is cut to its limit, words from the later keys are lost first.
  static const char* const kKeys[] = {"command", "description", "prompt", "query",
                                      "url",     "pattern",     "path",   "file_path"};
  for (const char* k : kKeys) {
    std::string v = json::GetString(*input, k);
    if (common::utf8::TrimSpace(v).empty()) continue;
    std::string cleaned = cleanTUIText(v);
    size_t words = 0, w = 0;
    // Only the first four words of each value are tried, and short ones count too: "go test ./..."
    // cleans to "go test" and adds just "test".
    while (w < cleaned.size() && words < kWordsPerLine) {
      size_t sp = cleaned.find(' ', w);
      if (sp == std::string::npos) sp = cleaned.size();
      appendTokenFingerprints(list, std::string_view(cleaned).substr(w, sp - w));
      w = sp + 1;
      ++words;
    }
  }
}

// Handles lines whose content sits under "payload": messages are split like other text, and tool
// calls add their name and arguments. Other payload types add nothing.
void appendCodexResponseItemFingerprints(std::vector<std::string>& list, const json::Object& line, size_t max) {
  const json::Object* payload = json::GetObject(line, "payload");
  if (payload == nullptr) return;
  std::string type = json::GetString(*payload, "type");
  if (type == "message") {
    if (const json::Array* content = json::GetArray(*payload, "content")) {
      for (const auto& el : *content) {
        if (list.size() >= max) break;
        if (!el.is_object()) continue;
        appendTextLines(list, json::GetString(el.as_object(), "text"), max);
      }
    }
  } else if (type == "function_call" || type == "custom_tool_call") {
    std::string name = json::GetString(*payload, "name");
    if (!name.empty()) {
      std::string trimmed(common::utf8::TrimSpace(name));
      list.push_back(common::utf8::ToLower(trimmed));
    }
    if (auto args = json::GetStringOpt(*payload, "arguments")) {
      // The argument string is cleaned as a whole, not parsed, so its key names stay in:
      // {"command":"ls -la"} becomes "command ls la". An empty {} cleans to nothing and is dropped
      // by the minimum.
      std::string cleaned = cut(cleanTUIText(*args), kFingerprintCutBytes);
      if (cleaned.size() >= kMinArgumentBytes) list.push_back(std::move(cleaned));
    }
  }
  truncateList(list, max);
}

// Only the IDs count, so new activity or a changed order leaves the match key as it was.
std::string candidateSetHash(const std::vector<SessionCandidate>& candidates) {
  std::vector<std::string> ids;
  ids.reserve(candidates.size());
  for (const auto& c : candidates) ids.push_back(c.SessionID);
  return sha1Hex(ids);
}

std::string forcedSetHash(const SessionIDSet& forced) {
  // No forced sessions gives an empty field in the match key instead of the hash of empty data.
  if (forced.empty()) return {};
  return sha1Hex(std::vector<std::string>(forced.begin(), forced.end()));
}

}  // namespace korvid::scanner
