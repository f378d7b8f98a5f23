/*
 * Picks the transcript path a watcher should move to, or an empty string to stay where it is.
 * Decide returns at the first stage that settles the matter, so the order of its checks is the
 * policy. Candidates pass through filterCandidates and sortAndFilterByPaneActivity; the ordered
 * list then goes to contentMatchFromCandidates, which scores strings from
 * extractFingerprintsFromJSONL against the output of cleanPaneText. A path is returned only
 * through gate. Between calls Decide carries lastRefreshAt, which it stamps itself, and
 * lastSwitchAt, which it only reads, so the owner has to set that one for the gate to hold.
 */
#include "korvid/internal/watcher/refresher.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "common/fsutil.h"
#include "common/json.h"
#include "common/log.h"
#include "common/utf8.h"
#include "korvid/internal/scanner/content_match.h"
#include "korvid/internal/scanner/fileutil.h"
#include "korvid/internal/scanner/session_activity.h"

namespace korvid::watcher {

namespace {

// Byte limits after trimming, both ends included. The first pair applies to a message whose
// content is a plain string, the second to each line of a text block: "hey" passes as a plain
// message, but a 9-byte block line is dropped.
constexpr size_t kTextFingerprintMinBytes = 3;
constexpr size_t kTextFingerprintMaxBytes = 80;
constexpr size_t kBlockFingerprintMinBytes = 16;
constexpr size_t kBlockFingerprintMaxBytes = 79;

// These glyphs count as white space in cleanPaneText, so text framed or prefixed by them can still
// match a transcript that lacks them.
bool isPaneGlyph(char32_t c) {
  switch (c) {
    case U'─': case U'━': case U'│': case U'┃': case U'┌': case U'┐': case U'└': case U'┘':
    case U'├': case U'┤': case U'┬': case U'┴': case U'┼': case U'╔': case U'╗': case U'╚':
    case U'╝': case U'║': case U'═': case U'⏺': case U'⏵': case U'✻': case U'※': case U'❯':
    case U'⎿':
      return true;
    default:
      return false;
  }
}

bool isPaneSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Returns a view into s, so the bytes behind s must outlive the result.
std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Subtracts the earlier from the later, so the result is never negative and one comparison covers
// both sides of a window.
std::chrono::nanoseconds absDiff(common::SysTime a, common::SysTime b) { return a > b ? a - b : b - a; }

}  // namespace

// The provider is kept as a plain pointer and must outlive the refresher; with a null one Decide
// returns empty. A zero startTime becomes the current time, which anchors the candidate window.
SessionRefresher::SessionRefresher(SessionProvider* provider, common::SysTime startTime, PaneHooks hooks)
    : provider_(provider),
      startTime_(startTime == common::SysTime{} ? common::Now() : startTime),
      hooks_(std::move(hooks)) {}

SessionRefresher NewSessionRefresher(SessionProvider* provider, common::SysTime startTime, PaneHooks hooks) {
  return SessionRefresher(provider, startTime, std::move(hooks));
}

bool SessionRefresher::pidAlive() const {
  // Zero and negative numbers address process groups in kill(), so they must not reach it; the
  // probe function is not asked about them either.
  if (pid_ <= 0) return false;
  if (killFunc_) return killFunc_(pid_);
  // EPERM means someone else's process took the number: not ours to follow.
  return ::kill(pid_, 0) == 0;
}

// Both ends are included: with a start at 12:00:00, activity at 11:55:00 passes and 11:54:59 does
// not. Activity later than now is dropped too.
std::vector<SessionCandidate> SessionRefresher::filterCandidates(const std::vector<SessionCandidate>& candidates,
                                                                 common::SysTime now) const {
  const common::SysTime earliest = startTime_ - kCandidateWindow;
  std::vector<SessionCandidate> out;
  for (const auto& c : candidates) {
    if (c.LastActivity >= earliest && c.LastActivity <= now) out.push_back(c);
  }
  return out;
}

// Holds back a switch that follows the last one too closely: 9s after it the answer is empty, at
// 10s the path passes. A zero lastSwitchAt means no switch so far. A held path is not remembered;
// a later Decide has to arrive at it again.
std::string SessionRefresher::gate(const std::string& path, common::SysTime now) const {
  if (lastSwitchAt == common::SysTime{} || now - lastSwitchAt >= kSwitchGate) return path;
  return {};
}

std::string SessionRefresher::Decide(const std::string& current, common::SysTime now) {
  if (now == common::SysTime{}) now = common::Now();
  if (now - lastRefreshAt < refreshInterval_) return {};
  // Stamped before the checks below, so a call that ends for lack of a pid, directory or provider
  // also uses up the interval.
  lastRefreshAt = now;
  if (pid_ <= 0 || workDir_.empty() || provider_ == nullptr) return {};

  AuthoritativeResult auth = provider_->AuthoritativeFile(pid_, workDir_, current);
  // A handled answer is final, even when its path is empty: candidates are then not looked at.
  if (auth.Handled) {
    if (!auth.Path.empty() && auth.Path != current) return gate(auth.Path, now);
    return {};
  }

  if (!current.empty()) {
    struct stat st{};
    // A current file that cannot be read by stat falls through to the candidates even if the
    // process lives. An existing one is left only when it is stale and the process is gone.
    if (::stat(current.c_str(), &st) == 0) {
      if (now - scanner::modTime(st) < kFreshFileWindow || pidAlive()) return {};
    }
  }

  std::vector<SessionCandidate> candidates = filterCandidates(provider_->ListCandidates(workDir_), now);
  if (candidates.empty()) return {};
  if (candidates.size() == 1) {
    if (candidates[0].JSONLPath == current) return {};
    return gate(candidates[0].JSONLPath, now);
  }
  // Each branch below keeps a current file that is itself a candidate, even when the pane points
  // at another.
  const bool currentBound = std::any_of(candidates.begin(), candidates.end(),
                                        [&](const SessionCandidate& c) { return c.JSONLPath == current; });

  const std::optional<common::SysTime> paneTime =
      hooks_.activity ? hooks_.activity(tmuxTarget_, tmuxSocket_) : scanner::sharedPaneLastActivity(tmuxTarget_, tmuxSocket_);
  std::vector<SessionCandidate> ordered = sortAndFilterByPaneActivity(candidates, paneTime, kPaneActivityWindow);
  if (ordered.size() == 1) {
    if (ordered[0].JSONLPath == current || currentBound) return {};
    return gate(ordered[0].JSONLPath, now);
  }
  if (!tmuxTarget_.empty()) {
    std::string matched = contentMatchFromCandidates(tmuxTarget_, ordered, kPaneMatchCandidates, tmuxSocket_, hooks_);
    if (!matched.empty()) {
      if (matched == current || currentBound) return {};
      return gate(matched, now);
    }
  }
  if (currentBound || ordered.empty() || ordered[0].JSONLPath == current) return {};
  return gate(ordered[0].JSONLPath, now);
}

std::vector<SessionCandidate> sortAndFilterByPaneActivity(std::vector<SessionCandidate>& candidates,
                                                          std::optional<common::SysTime> paneTime,
                                                          std::chrono::nanoseconds window) {
  if (paneTime) {
    std::vector<SessionCandidate> near;
    for (const auto& c : candidates) {
      if (absDiff(c.LastActivity, *paneTime) <= window) near.push_back(c);
    }
    if (!near.empty()) {
      // The sort is stable, so candidates equally far from the pane time keep their incoming
      // order.
      std::stable_sort(near.begin(), near.end(), [&](const SessionCandidate& a, const SessionCandidate& b) {
        return absDiff(a.LastActivity, *paneTime) < absDiff(b.LastActivity, *paneTime);
      });
      return near;
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const SessionCandidate& a, const SessionCandidate& b) { return a.LastActivity > b.LastActivity; });
  return candidates;
}

std::string contentMatchFromCandidates(const std::string& tmuxTarget, const std::vector<SessionCandidate>& candidates,
                                       int limit, const std::string& tmuxSocket, const PaneHooks& hooks) {
  auto pane = hooks.capture ? hooks.capture(tmuxTarget, tmuxSocket) : capturePaneContent(tmuxTarget, tmuxSocket);
  if (!pane.ok()) return {};
  const std::string text = cleanPaneText(*pane);
  if (text.size() < kPaneTextMinBytes) return {};

  // Only the first candidates are scored, so the order given by the caller decides who takes part.
  // A negative limit counts as zero, which avoids a huge value in the cast.
  const size_t n = std::min(candidates.size(), static_cast<size_t>(std::max(limit, 0)));
  double best = 0, runnerUp = 0;
  const SessionCandidate* bestCand = nullptr;
  for (size_t i = 0; i < n; ++i) {
    const SessionCandidate& c = candidates[i];
    double score = 0;
    auto fingerprints = hooks.fingerprints ? hooks.fingerprints(c.JSONLPath, kPaneMatchFingerprints)
                                           : extractFingerprintsFromJSONL(c.JSONLPath, kPaneMatchFingerprints);
    for (const auto& fp : fingerprints) {
      score += scanner::fuzzyMatchScore(text, fp);
    }
    if (score > best) {
      runnerUp = best;
      best = score;
      bestCand = &c;
    } else if (score == best && bestCand != nullptr && c.LastActivity > bestCand->LastActivity) {
      bestCand = &c;
      runnerUp = best;
    } else if (score > runnerUp) {
      runnerUp = score;
    }
  }
  // The lead as a share of the best score: 3 against 1 gives 0.67 and passes, 3 against 2 gives
  // 0.33 and fails. With best at 0 the division is skipped.
  const double margin = best > 0 ? (best - runnerUp) / best : 0;
  if (bestCand != nullptr && best >= kPaneMatchMinScore && margin >= kPaneMatchMinMargin) {
    common::Logf("[ContentMatch] pane {} matched {} (score {:.2f}, runner-up {:.2f}, margin {:.2f})", tmuxTarget,
                 common::fs::Base(bestCand->JSONLPath), best, runnerUp, margin);
    return bestCand->JSONLPath;
  }
  if (best > 0) {
    common::Logf("[ContentMatch] pane {} ambiguous (best {:.2f}, runner-up {:.2f}, margin {:.2f}), skip switch",
                 tmuxTarget, best, runnerUp, margin);
  }
  return {};
}

common::Result<std::string> capturePaneContent(const std::string& tmuxTarget, const std::string& tmuxSocket) {
  return scanner::captureTmuxPane(tmuxTarget, tmuxSocket);
}

std::string cleanPaneText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inSpace = false;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    char32_t c = common::utf8::Next(text, i);
    // The one-byte check keeps a multi-byte character from being judged by its first byte. Other
    // characters are copied as their original bytes, not re-encoded.
    bool space = (i - start == 1 && isPaneSpace(text[start])) || isPaneGlyph(c);
    if (space) {
      if (!inSpace) out.push_back(' ');
      inSpace = true;
      continue;
    }
    inSpace = false;
    out.append(text.substr(start, i - start));
  }
  return std::string(trimSpace(out));
}

// Walks the tail from its last line backwards, so newer messages come first and the limit drops
// the oldest. Lines inside one text block keep their top-down order. A failed read gives an empty
// list.
std::vector<std::string> extractFingerprintsFromJSONL(const std::string& path, int max) {
  std::vector<std::string> out;
  if (max <= 0) return out;
  auto tail = scanner::readSessionTail(path, kFingerprintTailBytes);
  if (!tail.ok()) return out;
  std::string_view rest = *tail;
  const size_t want = static_cast<size_t>(max);
  while (out.size() < want && !rest.empty()) {
    size_t nl = rest.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
    line = trimSpace(line);
    if (line.empty()) continue;
    auto obj = common::json::ParseObject(line);
    // The tail can begin in the middle of a line; such a remnant that does not parse is skipped
    // here like any other bad line.
    if (!obj.ok()) continue;
    std::string type = common::json::GetString(*obj, "type");
    if (type != "user" && type != "assistant") continue;
    const common::json::Object* msg = common::json::GetObject(*obj, "message");
    if (msg == nullptr) continue;
    const common::json::Value* content = common::json::Get(*msg, "content");
    if (content == nullptr) continue;
    if (content->is_string()) {
      std::string_view t = trimSpace(std::string_view(content->get_string()));
      if (t.size() >= kTextFingerprintMinBytes && t.size() <= kTextFingerprintMaxBytes) out.emplace_back(t);
      continue;
    }
    if (!content->is_array()) continue;
    for (const auto& block : content->get_array()) {
      if (out.size() >= want) break;
      if (!block.is_object()) continue;
      const auto& b = block.get_object();
      if (common::json::GetString(b, "type") != "text") continue;
      std::string text(trimSpace(common::json::GetString(b, "text")));
      // Markup characters go before the length check, so a 79-byte line wrapped in ** still fits.
      // All are ASCII, so no UTF-8 sequence is split.
      std::erase_if(text, [](char c) { return c == '*' || c == '`' || c == '#' || c == '[' || c == ']'; });
      std::string_view pieces = text;
      // The limit is tested for each piece, since one block can yield many.
      while (out.size() < want) {
        size_t e = pieces.find('\n');
        std::string_view piece = trimSpace(pieces.substr(0, e));
        if (piece.size() >= kBlockFingerprintMinBytes && piece.size() <= kBlockFingerprintMaxBytes) {
          out.emplace_back(piece);
        }
        if (e == std::string_view::npos) break;
        pieces.remove_prefix(e + 1);
      }
    }
  }
  return out;
}

}  // namespace korvid::watcher
