/*
 * Checks where the credential files are looked for and how their contents are accepted or refused.
 * The path test changes HOME and restores it at the end; the reading test writes small files into
 * a temporary folder and loads them.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/fsutil.h"
#include "common/temp_dir_testing.h"
#include "korvane/internal/oauth/local.h"
#include "korvane/internal/oauth/oauth.h"

namespace korvane::oauth {
namespace {

TEST(Credentials, PathsFollowHome) {
  std::string old = common::fs::HomeDir();
  ::setenv("HOME", "/h/u", 1);
  EXPECT_EQ(LocalAuthFilePath(), "/h/u/.korvane/local_auth.json");
  EXPECT_EQ(TokenFilePath(), "/h/u/.korvane/oauth.json");
  ::setenv("HOME", "", 1);
  // An empty HOME counts as no home directory.
  EXPECT_EQ(LocalAuthFilePath(), ".korvane/local_auth.json");
  EXPECT_EQ(TokenFilePath(), ".korvane/oauth.json");
  ::setenv("HOME", old.c_str(), 1);
}

TEST(Credentials, Reading) {
  common::testing::TempDir tmp;
  const std::string& dir = tmp.path();
  auto write = [&](const std::string& name, const std::string& text) {
    std::string p = dir + "/" + name;
    EXPECT_FALSE(common::fs::WriteFileAtomic(p, text, 0600));
    return p;
  };
  // The key USERID still fills UserID, so case does not matter, and the unknown key "extra" is
  // ignored.
  auto a = LoadLocalAuth(write("la.json", "{\"USERID\":\"u1\",\"token\":\"t1\",\"extra\":[1]}\n"));
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->UserID, "u1");
  EXPECT_EQ(a->Token, "t1");
  auto partial = LoadLocalAuth(write("la2.json", "{\"token\":\"t2\"}"));
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->UserID, "");

  auto o = LoadLoginResult(write("o.json", "{\"userId\":\"u\",\"accessToken\":\"at\",\"expiresIn\":3600}\n"));
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(o->AccessToken, "at");
  EXPECT_EQ(o->ExpiresIn, 3600);

  // One input for each way to fail: text that is not JSON, JSON that is not an object, and a known
  // key with a value of the wrong type.
  for (const char* bad : {"not json", "[1]", "{\"token\":7}"}) {
    EXPECT_FALSE(LoadLocalAuth(write("bad.json", bad)).ok()) << bad;
  }
  EXPECT_FALSE(LoadLoginResult(write("bad.json", "{\"accessToken\":true}")).ok());
  EXPECT_FALSE(LoadLocalAuth(dir + "/missing.json").ok());
}

}  // namespace
}  // namespace korvane::oauth
