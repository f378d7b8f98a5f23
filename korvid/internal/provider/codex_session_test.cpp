/*
 * Checks CodexResumeID against recorded rollout file names and against near misses that must pass
 * through untouched.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "korvid/internal/provider/codex_session.h"

namespace korvid::provider {
namespace {

// Every rollout the real CLI wrote: the resume id is the session_meta id, which is also the tail
// of the file name.
TEST(CodexResumeID, RealRolloutStems) {
  // Collects the results so the last check can prove the loop met a known rollout; with no
  // matching files the expectations inside would never run.
  std::set<std::string> seen;
  for (const auto& e : std::filesystem::recursive_directory_iterator(KORV_SOURCE_DIR "/tests/fixtures/real/codex-0.169")) {
    std::string stem = e.path().stem().string();
    if (!e.is_regular_file() || !stem.starts_with("rollout-2")) continue;
    std::string got = CodexResumeID(stem);
    EXPECT_EQ(got.size(), 36u) << stem;
    EXPECT_TRUE(stem.ends_with("-" + got)) << stem;
    EXPECT_EQ(CodexResumeID(got), got) << "a UUID is already a resume id";
    seen.insert(got);
  }
  EXPECT_TRUE(seen.count("01a27b44-895a-7b70-846f-7716e8c1872b"));
}

TEST(CodexResumeID, OtherIdsUnchanged) {
  // In order: empty, prefix only, no prefix, a UUID one digit short, an underscore as separator, a
  // non-hex last digit, and a wrong prefix. The short one fails on the separator, since its last
  // 36 characters begin with the dash and follow an "8".
  for (std::string id : {"", "rollout-", "abc", "rollout-2026-12-15T19-53-38-01a27b44-895a-7b70-846f-7716e8c1872",
                         "rollout-2026-12-15T19-53-38_01a27b44-895a-7b70-846f-7716e8c1872b",
                         "rollout-2026-12-15T19-53-38-01a27b44-895a-7b70-846f-7716e8c1872g",
                         "other-2026-12-15T19-53-38-01a27b44-895a-7b70-846f-7716e8c1872b"}) {
    EXPECT_EQ(CodexResumeID(id), id);
  }
}

}  // namespace
}  // namespace korvid::provider
