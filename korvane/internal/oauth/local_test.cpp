/*
 * Runs the credential files, random tokens, user name lookup and hub endpoints against real files,
 * processes and environment variables. The file tests save records under a temporary home and
 * compare the exact bytes, the modes and what loading gives back, one of them while a saving child
 * process is killed. The user name test changes PATH and USER for the whole process, so nothing
 * that depends on them may run beside it. An Error tests true when it holds a failure, hence
 * ASSERT_FALSE around calls that must succeed.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include "common/fsutil.h"
#include "common/temp_dir_testing.h"
#include "korvane/internal/oauth/local.h"
#include "korvane/internal/oauth/oauth.h"

namespace korvane::oauth {
namespace {

namespace fs = common::fs;

mode_t modeOf(const std::string& path) {
  // Zeroed first, so a path that stat cannot read gives mode 0 and fails the comparison.
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(CredentialFiles, SaveWritesOneEscapedLine) {
  // LocalAuth writes both fields even when empty, while LoginResult leaves out an empty refresh
  // token and a zero expiry; -5 is still written because the condition is non-zero, not positive.
  struct Case {
    std::function<common::Error(const std::string&)> save;
    std::string want;
  } cases[] = {
      {[](const std::string& p) { return Save(LocalAuth{"u<1>", "t&k"}, p); },
       "{\"userId\":\"u\\u003c1\\u003e\",\"token\":\"t\\u0026k\"}\n"},
      {[](const std::string& p) { return Save(LocalAuth{"", ""}, p); }, "{\"userId\":\"\",\"token\":\"\"}\n"},
      {[](const std::string& p) { return Save(LoginResult{"u1", "a", "", 0}, p); },
       "{\"userId\":\"u1\",\"accessToken\":\"a\"}\n"},
      {[](const std::string& p) { return Save(LoginResult{"u1", "a", "r", 3600}, p); },
       "{\"userId\":\"u1\",\"accessToken\":\"a\",\"refreshToken\":\"r\",\"expiresIn\":3600}\n"},
      {[](const std::string& p) { return Save(LoginResult{"u1", "a", "", -5}, p); },
       "{\"userId\":\"u1\",\"accessToken\":\"a\",\"expiresIn\":-5}\n"},
  };
  common::testing::TempDir tmp("save");
  std::string dir = tmp.file("home");
  for (const auto& c : cases) {
    std::string path = dir + "/.korvane/f.json";
    // Without the folder, Save has to create both it and the file, so the modes checked below are
    // those given at creation.
    std::system(("rm -rf '" + dir + "'").c_str());
    ASSERT_FALSE(c.save(path));
    EXPECT_EQ(fs::ReadFile(path).value_or(""), c.want);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(dir + "/.korvane"), 0700u);
  }
  // What is written reads back.
  std::string path = dir + "/.korvane/f.json";
  ASSERT_FALSE(Save(LocalAuth{"u<1>", "t&k"}, path));
  auto a = LoadLocalAuth(path);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->UserID, "u<1>");
  EXPECT_EQ(a->Token, "t&k");

  // An existing file keeps its mode, an existing folder too.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(::chmod((dir + "/.korvane").c_str(), 0755), 0);
  // 0640 and 0755 differ from the creation modes 0600 and 0700, so a Save that applied its own
  // modes again would show here.
  ASSERT_FALSE(Save(LoginResult{"u", "a", "", 0}, path));
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_EQ(modeOf(dir + "/.korvane"), 0755u);

  // A folder that cannot be made is the error as it is.
  ASSERT_FALSE(fs::WriteFileAtomic(dir + "/plain", "x", 0600));
  auto e = Save(LocalAuth{"u", "t"}, dir + "/plain/f.json");
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find(dir + "/plain"), std::string::npos) << e.Message();
}

// A reader (start-up, `qr`) or a kill during a save sees the old file or the new one, never part.
TEST(CredentialFiles, KillDuringSavesNeverLeavesACutFile) {
  common::testing::TempDir tmp("kill");
  std::string dir = tmp.file("home");
  std::string path = dir + "/.korvane/local_auth.json";
  // The lengths and letters differ, so a cut file or a short record written over a long one cannot
  // pass for either.
  const LocalAuth one{"first", std::string(4000, 'a')}, two{"second", std::string(9000, 'b')};
  ASSERT_FALSE(Save(one, path));
  for (int round = 0; round < 20; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      for (long i = 0;; ++i) {
        // Starts with `two`, since `one` is already on disk; exit code 3 lets the parent tell a
        // failed save from its own kill.
        if (Save(i % 2 ? one : two, path)) ::_exit(3);
        // Reports once, after save number `round`, and goes on saving: round 0 is killed at some
        // point after the first save, round 19 after the twentieth.
        if (i == round) (void)!::write(ready[1], "x", 1);
      }
    }
    ::close(ready[1]);
    char c;
    // The parent has closed its write end, so a child that exits early makes this read return 0
    // and fail the test instead of blocking it.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    auto a = LoadLocalAuth(path);
    ASSERT_TRUE(a.ok()) << "round " << round << ": " << a.error().Message();
    EXPECT_TRUE((a->UserID == one.UserID && a->Token == one.Token) || (a->UserID == two.UserID && a->Token == two.Token));
  }
}

TEST(LocalAuth, RandomTokens) {
  std::string a = RandomToken(), b = RandomToken();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{64}"))) << a;
  EXPECT_NE(a, b);
  std::string s = randomState();
  EXPECT_TRUE(std::regex_match(s, std::regex("[0-9a-f]{32}"))) << s;
  EXPECT_NE(s, randomState());
}

TEST(LocalAuth, WhoamiFallsBackToUserThenDefault) {
  common::testing::TempDir tmp("whoami");
  std::string dir = tmp.file("home");
  ASSERT_FALSE(fs::MkdirAll(dir, 0700));
  std::string oldPath = ::getenv("PATH") ? ::getenv("PATH") : "";
  std::string oldUser = ::getenv("USER") ? ::getenv("USER") : "";
  struct Case {
    const char* script;  // nullptr: no whoami on PATH at all
    const char* user;
    std::string want;
  } cases[] = {
      {"echo '  bob  '", "ignored", "bob"},
      {"printf ''", "carol", "carol"},
      {"echo dave; exit 1", "carol", "carol"},
      {nullptr, "carol", "carol"},
      {"printf '\\n'", "", "default"},
  };
  for (const auto& c : cases) {
    std::system(("rm -f '" + dir + "/whoami'").c_str());
    if (c.script != nullptr) {
      // The interpreter has an absolute path and the scripts use nothing but echo, printf and
      // exit, because they run with PATH narrowed to the test directory.
      ASSERT_FALSE(fs::WriteFileAtomic(dir + "/whoami", std::string("#!/bin/sh\n") + c.script + "\n", 0755));
    }
    ::setenv("PATH", dir.c_str(), 1);
    ::setenv("USER", c.user, 1);
    EXPECT_EQ(whoami(), c.want) << (c.script ? c.script : "(none)");
  }
  ::setenv("PATH", oldPath.c_str(), 1);
  ::setenv("USER", oldUser.c_str(), 1);
}

TEST(LocalAuth, HubEndpoints) {
  struct Case {
    std::string hub, reg, unreg;
  } cases[] = {
      {"wss://hub.example/api/x?y=1", "https://hub.example/register", "https://hub.example/api/x/unregister"},
      {"wss://hub.example/tunnel/u", "https://hub.example/tunnel/u/register", "https://hub.example/unregister"},
      {"ws://127.0.0.1:9/api/v?q=1", "http://127.0.0.1:9/register", "http://127.0.0.1:9/api/v/unregister"},
      {"https://hub.example", "https://hub.example/register", "https://hub.example/unregister"},
      // "/api/" is looked for before "?".
      {"https://hub.example/?a=/api/", "https://hub.example//register", "https://hub.example//unregister"},
      {"", "/register", "/unregister"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registerURL(c.hub), c.reg) << c.hub;
    EXPECT_EQ(unregisterURL(c.hub), c.unreg) << c.hub;
  }
}

}  // namespace
}  // namespace korvane::oauth
