/*
 * Checks the lookups of a process's folder, session and session file against faked surroundings.
 * Each test builds a temporary /proc, a recording command runner or a home folder with a database
 * or rollouts, then compares what the lookups return. A ScopedEnvironment puts the fake /proc and
 * runner in place, so it has to exist before the lookups that depend on them. The OpenCode tests
 * also check that looking up leaves the database unchanged and that scanned processes gain their
 * session from it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "korvid/internal/agent/manager.h"
#include "korvid/internal/agent/manager_testutil.h"
#include "korvid/internal/scanner/env.h"
#include "korvid/internal/scanner/scanner_testing.h"
#include "korvid/internal/watcher/opencode_testdb.h"

namespace korvid::agent {
namespace {

using testutil::ManagerTest;
using testutil::WriteAll;
namespace st = scanner::testing;
namespace db = watcher::testdb;

TEST(ManagerLookup, WorkingDirectoryFromProcThenLsof) {
  // Runs before the fake environment is set, so it reads the real link of the test process itself.
  auto own = getWorkingDirectory(::getpid());
  ASSERT_TRUE(own.ok()) << own.error().Message();
  EXPECT_EQ(*own, std::filesystem::current_path().string());

  st::TempDir proc;
  st::AddProcess(proc.path(), {.pid = 40, .argv = {"codex"}, .cwd = "/home/u/proj"});
  // Without a cwd here, pid 41 has no link to read and must get its folder from lsof.
  st::AddProcess(proc.path(), {.pid = 41, .argv = {"codex"}});
  st::RecordingRunner lsof;
  lsof.answer = [](const std::vector<std::string>& argv) -> std::optional<std::string> {
    if (argv.at(0) != "lsof") return std::nullopt;
    // Index 3 is the pid in "lsof -a -p <pid> -d cwd -Fn"; a change in the order of those
    // arguments has to be followed here.
    std::string pid = argv.at(3);
    if (pid == "41") return std::string("p41\nfcwd\nn/srv/from lsof\n");
    // A path is listed, but under "ftxt" rather than "fcwd", so the parser must end with its own
    // error.
    if (pid == "42") return std::string("p42\nftxt\nn/usr/bin/codex\n");
    // No answer makes the command fail with no output, which is how pid 43 comes to return the
    // runner's "exit status 1".
    return std::nullopt;
  };
  scanner::Environment env;
  env.procRoot = proc.path();
  env.runner = lsof.fn();
  scanner::ScopedEnvironment scoped(env);

  struct Case {
    int pid;
    std::string want, wantErr;
  } cases[] = {
      {40, "/home/u/proj", ""},
      {41, "/srv/from lsof", ""},
      {42, "", "could not determine working directory"},
      {43, "", "exit status 1"},
  };
  for (const auto& c : cases) {
    auto r = getWorkingDirectory(c.pid);
    EXPECT_EQ(r.ok() ? *r : "", c.want) << c.pid;
    EXPECT_EQ(r.ok() ? "" : r.error().Message(), c.wantErr) << c.pid;
  }
  // Pids 41, 42 and 43 make the three calls; pid 40 adds none.
  EXPECT_EQ(lsof.count("cwd"), 3);  // only where the link could not be read
}

class OpenCodeLookupTest : public ManagerTest {};

TEST_F(OpenCodeLookupTest, NewestSessionOfTheProcessFolderReadOnly) {
  st::TempDir proc;
  st::AddProcess(proc.path(), {.pid = 50, .argv = {"opencode"}, .cwd = "/home/dev/proj"});
  st::AddProcess(proc.path(), {.pid = 51, .argv = {"opencode"}, .cwd = "/home/dev/empty"});
  st::RecordingRunner failing;  // lsof and tmux find nothing
  scanner::Environment env;
  env.procRoot = proc.path();
  env.runner = failing.fn();
  scanner::ScopedEnvironment scoped(env);

  // A missing database is an empty answer, not a failure.
  EXPECT_EQ(manager_->findOpenCodeSessionID(50), "");  // no database yet

  const std::string path = Home(".local/share/opencode/opencode.db");
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    // The writer lives in its own block so that it is gone before the snapshot is taken; otherwise
    // its open file would count among the descriptors checked at the end.
    db::Writer w(path);
    w.Exec(
        "CREATE TABLE session (id TEXT PRIMARY KEY, parent_id TEXT, directory TEXT, title TEXT, "
        "time_created INTEGER, time_updated INTEGER)");
    auto add = [&](const char* id, const char* dir, int64_t updated) {
      w.Exec("INSERT INTO session VALUES (?, NULL, ?, 't', 1, ?)", {db::T(id), db::T(dir), db::I(updated)});
    };
    add("ses_old", "/home/dev/proj", 10);
    add("ses_new", "/home/dev/proj", 20);
    add("ses_elsewhere", "/home/dev/other", 30);
    // The newest top-level row of all, at 40, but its directory only begins with the process's
    // folder: the comparison has to be for equality.
    add("ses_quote", "/home/dev/proj' OR '1'='1", 40);
    // A sub-agent's session of the same folder, busier than its parent.
    w.Exec("INSERT INTO session VALUES ('ses_child', 'ses_new', '/home/dev/proj', 't', 2, 50)");
  }
  db::FileState before = db::Snapshot(path);
  // ses_new at 20 wins over ses_old at 10, and over ses_child at 50 because that one has a parent.
  EXPECT_EQ(manager_->findOpenCodeSessionID(50), "ses_new");
  EXPECT_EQ(manager_->findOpenCodeSessionID(51), "");
  EXPECT_EQ(manager_->findOpenCodeSessionID(52), "");  // no working directory to be found
  // The lookups must neither write to the database nor keep it open.
  EXPECT_TRUE(db::Snapshot(path) == before);
  EXPECT_EQ(db::OpenDescriptorsOf(path), 0);
}

// OpenCode 1.18 writes no storage files: a scanned TUI gets its folder's top-level session
// from the database, and with it a writable attach route.
TEST_F(OpenCodeLookupTest, ScannedCLIsTakeTheirSessionFromTheDatabase) {
  const std::string path = Home(".local/share/opencode/opencode.db");
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::copy_file(testutil::RealFixture("opencode-1.18/db/run4-subagent-opencode.db"), path);
  auto proc = [](int pid, const std::string& dir, const std::string& session = "") {
    scanner::ProcessInfo p;
    p.PID = pid;
    p.Provider = "opencode";
    p.WorkDir = dir;
    p.SessionID = session;
    return p;
  };
  // Four cases: a folder with a session, a folder without one, an id already known, and below a
  // codex process in the first one's folder.
  std::vector<scanner::ProcessInfo> list = {proc(1, "/home/dev/work-4/plain"), proc(2, "/home/dev/none"),
                                            proc(3, "/home/dev/work-4/plain", "ses_from_storage")};
  list.push_back(proc(4, "/home/dev/work-4/plain"));
  list.back().Provider = "codex";
  // Read-only until a session id is known; the same call is repeated after the fill to show the
  // change.
  EXPECT_TRUE(list[0].AttachReadOnly());
  addOpenCodeDBSessions(list);
  EXPECT_EQ(list[0].SessionID, "ses_d84a35465ffeCI0obfe0xE22Nx");  // not the sub-agent's ses_d84a30d5...
  EXPECT_FALSE(list[0].AttachReadOnly());
  EXPECT_EQ(list[1].SessionID, "");
  EXPECT_EQ(list[2].SessionID, "ses_from_storage");
  // Sharing the folder is not enough: codex does not keep its sessions in OpenCode's database.
  EXPECT_EQ(list[3].SessionID, "");
}

TEST_F(OpenCodeLookupTest, SessionFilesByProviderAndSession) {
  st::TempDir proc;             // an empty /proc: the full scan finds nothing
  st::RecordingRunner failing;  // lsof and tmux find nothing
  scanner::Environment env;
  env.procRoot = proc.path();
  env.runner = failing.fn();
  scanner::ScopedEnvironment scoped(env);

  // Writes a rollout of a single session_meta line, whose cwd ties the file to a folder, and
  // returns its path.
  auto rollout = [&](const std::string& id, const std::string& cwd) {
    std::string p = Home(".codex/sessions/2026/12/15/rollout-2026-12-15T19-53-21-" + id + ".jsonl");
    WriteAll(p, R"({"timestamp":"2026-12-15T19:53:21.000Z","type":"session_meta","payload":{"id":")" + id +
                    R"(","cwd":")" + cwd + "\"}}\n");
    return p;
  };
  const std::string elsewhere = rollout("01a27b44-0000-7000-8000-000000000001", "/home/dev/other");
  const std::string here = rollout("01a27b44-0000-7000-8000-000000000002", "/home/dev/proj");
  // The session id handed to the lookup is the file name without ".jsonl", not the bare id; the
  // cases append the last digit, "1" for elsewhere and "2" for here.
  const std::string stem = "rollout-2026-12-15T19-53-21-01a27b44-0000-7000-8000-00000000000";

  struct Case {
    std::string name, provider, workDir, sessionID, want;
  } cases[] = {
      {"the session's own file", "codex", "/home/dev/other", stem + "1", elsewhere},
      {"a session of another folder falls back to the process's own", "codex", "/home/dev/proj", stem + "1", here},
      {"no session: the folder's file", "codex", "/home/dev/proj", "", here},
      {"nothing for the folder", "codex", "/home/dev/none", "", ""},
      {"a session id that is no file name", "codex", "/home/dev/proj", "../x", here},
      {"hermes has no session file", "hermes", "/home/dev/proj", "s", ""},
  };
  for (const auto& c : cases) {
    // Pid 4242 exists in no scan, so every path found here comes from the session id or the
    // folder.
    EXPECT_EQ(findSessionFileForProviderSession(c.provider, 4242, c.workDir, c.sessionID), c.want) << c.name;
  }
  EXPECT_EQ(findSessionFileForProvider("hermes", 4242, "/home/dev/proj"), "");
}

}  // namespace
}  // namespace korvid::agent
