#pragma once
// Tells candidate session files of one CLI apart by what its tmux pane shows: short
// fingerprints from the end of each transcript are fuzzy-matched against the cleaned pane text.
// Answers are cached per pane and candidate set; fingerprints per file version.
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "korvid/internal/scanner/session_activity.h"

namespace korvid::scanner {

constexpr size_t kFingerprintTailBytes = 65536;  // fingerprints come from a file's last 64 KiB
constexpr size_t kMaxFingerprints = 20;          // per candidate
constexpr int kPaneHistoryLines = 200;           // capture-pane -S -200
constexpr size_t kMinPaneRunes = 20;             // a shorter cleaned pane proves nothing
constexpr double kMinScore = 2.0;
constexpr double kMinMargin = 0.3;
constexpr double kStrongMargin = 0.5;
constexpr auto kStrongResultTTL = 30s;
constexpr auto kWeakResultTTL = 5s;
constexpr auto kFingerprintTTL = 60s;
constexpr size_t kCacheMaxEntries = 200;  // a full cache is emptied wholesale

using SessionIDSet = std::set<std::string>;

// Lower-cased letters and digits (Unicode classes) separated by single spaces.
std::string cleanTUIText(std::string_view text);

// 0..1: 1.0 for an exact substring, else how much of the fingerprint occurs in order in the
// pane (code points; ASCII letters match regardless of case).
double fuzzyMatchScore(std::string_view paneText, std::string_view fingerprint);

// fuzzyMatchScore for many fingerprints against one pane: the pane is decoded and indexed once.
class PaneScorer {
 public:
  explicit PaneScorer(std::string paneText);
  size_t RuneCount() const;
  double Score(std::string_view fingerprint) const;

 private:
  struct Index;
  std::string pane_;
  std::shared_ptr<const Index> index_;
};

// `tmux [-S socket] capture-pane -t <target> -p -S -200`.
common::Result<std::string> captureTmuxPane(const std::string& tmuxTarget, const std::string& tmuxSocket = {});

// Captures the pane and matches. `forced` candidates are scored in the first stage wherever
// they stand. A pane on a non-default tmux server is named by its socket as well.
std::optional<SessionCandidate> contentMatchSession(const std::string& tmuxTarget,
                                                    const std::vector<SessionCandidate>& candidates,
                                                    const SessionIDSet& forced = {},
                                                    const std::string& tmuxSocket = {});
std::optional<SessionCandidate> contentMatchSessionWithCache(const std::string& tmuxTarget, std::string_view paneText,
                                                             const std::vector<SessionCandidate>& candidates,
                                                             const SessionIDSet& forced = {},
                                                             const std::string& tmuxSocket = {});
// The staged matcher: (answer, strong).
std::pair<std::optional<SessionCandidate>, bool> contentMatchSessionByPaneTextWithStrength(
    std::string_view paneText, const std::vector<SessionCandidate>& candidates, const SessionIDSet& forced = {});

// Forgets every cached answer for the pane target, on whichever tmux server it was asked.
void ClearContentMatchCacheFor(const std::string& tmuxTarget);

// Fingerprints of a transcript or rollout, newest first, at most `max`.
std::vector<std::string> extractFingerprints(const std::string& path, size_t max);
std::vector<std::string> extractFingerprintsUncached(const std::string& path, size_t max);
void appendTokenFingerprints(std::vector<std::string>& list, std::string_view text);
void appendToolUseFingerprints(std::vector<std::string>& list, const common::json::Object& block);
void appendCodexResponseItemFingerprints(std::vector<std::string>& list, const common::json::Object& line, size_t max);

std::string candidateSetHash(const std::vector<SessionCandidate>& candidates);
std::string forcedSetHash(const SessionIDSet& forced);

}  // namespace korvid::scanner
