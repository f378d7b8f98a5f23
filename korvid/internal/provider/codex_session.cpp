/*
 * Cuts a rollout file stem down to its trailing UUID by checking prefix, length, separator and
 * UUID shape in turn; an id failing one of these checks is returned as it came.
 */
#include "korvid/internal/provider/codex_session.h"

namespace korvid::provider {

namespace {

constexpr std::string_view kRolloutPrefix = "rollout-";
constexpr size_t kUUIDLen = 36;

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isUUID(std::string_view s) {
  if (s.size() != kUUIDLen) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // Dashes separate groups of 8, 4, 4, 4 and 12 hex digits: 32 digits and 4 dashes make 36.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !isHex(s[i])) return false;
  }
  return true;
}

}  // namespace

std::string CodexResumeID(std::string_view id) {
  // The minimum is 8 + 36 + 1 = 45, so "rollout-" directly followed by a UUID (44) stays
  // unchanged. It also keeps the subtractions below from wrapping around.
  if (!id.starts_with(kRolloutPrefix) || id.size() < kRolloutPrefix.size() + kUUIDLen + 1) return std::string(id);
  std::string_view tail = id.substr(id.size() - kUUIDLen);
  if (id[id.size() - kUUIDLen - 1] != '-' || !isUUID(tail)) return std::string(id);
  return std::string(tail);
}

}  // namespace korvid::provider
