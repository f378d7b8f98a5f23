#include "korvid/internal/agent/tmux_launch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <sstream>

#include "common/exec.h"
#include "common/tmux.h"
#include "korvid/internal/agent/manager.h"
#include "korvid/internal/agent/manager_testutil.h"
#include "korvid/internal/scanner/env.h"

namespace korvid::agent {
namespace {

using testutil::ManagerTest;
using testutil::ReadAll;
using testutil::WaitFor;

constexpr const char* kSession = "01a27b44-45e5-7b62-b848-f654fb3266d5";

bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

std::string procFile(int pid, const char* leaf) { return ReadAll("/proc/" + std::to_string(pid) + "/" + leaf); }

common::exec::RunResult tmux(const std::string& socket, std::vector<std::string> args) {
  std::vector<std::string> argv = {"tmux", "-S", socket};
  argv.insert(argv.end(), args.begin(), args.end());
  return common::exec::Run(argv);
}

// The fake Codex of tests/fakecli, started the way the daemon starts Codex: in a pane of its
// own tmux server, under a private TMUX_TMPDIR.
class OwnTmuxTest : public ManagerTest {
 protected:
  void SetUp() override {
    if (const char* t = std::getenv("TMUX_TMPDIR")) oldTmux_ = t;
    char tmpl[] = "/tmp/korv-tmux-XXXXXX";
    tmuxDir_ = ::mkdtemp(tmpl);
    ::setenv("TMUX_TMPDIR", tmuxDir_.c_str(), 1);
    scanner::Environment env;
    env.tmuxSocketRoot = tmuxDir_;
    scanEnv_.emplace(env);
    ManagerTest::SetUp();
    // Named codex in its command line, as the process scan knows a Codex.
    testutil::WriteAll(Home("bin/codex"), std::string("#!/bin/bash\nexec -a codex /usr/bin/python3 ") + KORV_SOURCE_DIR +
                                               "/tests/fakecli/codex \"$@\"\n");
    std::filesystem::permissions(Home("bin/codex"), std::filesystem::perms::owner_all);
    ::setenv("PATH", (Home("bin") + ":" + std::getenv("PATH")).c_str(), 1);
  }
  void TearDown() override {
    ManagerTest::TearDown();
    (void)tmux(OwnTmuxSocket(), {"kill-server"});
    scanEnv_.reset();
    if (oldTmux_) {
      ::setenv("TMUX_TMPDIR", oldTmux_->c_str(), 1);
    } else {
      ::unsetenv("TMUX_TMPDIR");
    }
    std::error_code ec;
    std::filesystem::remove_all(tmuxDir_, ec);
  }
  ManagerOptions Options() override {
    ManagerOptions o = ManagerTest::Options();
    o.ownTmuxProviders = ManagerOptions().ownTmuxProviders;
    return o;
  }

  std::shared_ptr<Agent> StartCodex(const std::string& work, const std::vector<std::string>& args = {}) {
    auto [id, err] = manager_->Create("n", "codex", "codex", work, args, {std::string("FAKE_CODEX_SESSION=") + kSession});
    EXPECT_FALSE(err) << err.Message();
    return manager_->Get(id);
  }
  std::string Rollout() const {
    return Home(std::string(".codex/sessions/2026/12/15/rollout-2026-12-15T19-53-21-") + kSession + ".jsonl");
  }
  static void Send(Agent& a, const std::string& text) { ASSERT_FALSE(a.SendText(text, true)); }
  bool RolloutHas(const std::string& text) { return ReadAll(Rollout()).find(text) != std::string::npos; }

  std::optional<std::string> oldTmux_;
  std::string tmuxDir_;
  std::optional<scanner::ScopedEnvironment> scanEnv_;
};

class OwnTmuxBoundTest : public OwnTmuxTest {
 protected:
  ManagerOptions Options() override {
    ManagerOptions o = OwnTmuxTest::Options();
    o.tmuxCallTimeout = 2s;
    return o;
  }
};

// The daemon's server stopped (SIGSTOP) while a CLI is created and another removed: both calls
// end at the bound, and once the server runs again neither leaves a pane behind that runs a
// CLI no agent owns.
TEST_F(OwnTmuxBoundTest, AStoppedServerLeavesNoPaneThatNoAgentOwns) {
  auto kept = StartCodex(Dir("kept"));
  auto gone = StartCodex(Dir("gone"));
  ASSERT_TRUE(kept && gone);
  auto serverPid = tmux(OwnTmuxSocket(), {"display-message", "-p", "#{pid}"});
  ASSERT_FALSE(serverPid.error);
  const int server = std::stoi(serverPid.output.out);
  auto panes = [&] {
    auto r = tmux(OwnTmuxSocket(), {"list-panes", "-a", "-F", "#{pane_pid}"});
    std::set<int> out;
    std::istringstream in(r.output.out);
    for (int pid; in >> pid;) out.insert(pid);
    return out;
  };
  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  auto [id, err] = manager_->Create("n", "codex", "codex", Dir("new"), {}, {});
  EXPECT_TRUE(err.Is(common::tmux::ErrNoAnswer)) << err.Message();
  EXPECT_EQ(err.Message(), "spawn: tmux start: tmux did not answer within 2s");
  EXPECT_FALSE(manager_->Remove(gone->ID));
  ASSERT_EQ(::kill(server, SIGCONT), 0);

  // The started CLI comes up late and is ended; the removed one's pane goes as well.
  EXPECT_TRUE(WaitFor([&] { return panes() == std::set<int>{kept->PID()}; }));
  for (const auto& a : manager_->List()) EXPECT_TRUE(a->ID == kept->ID || a->ID == id) << a->ID;
}

TEST_F(OwnTmuxTest, CodexRunsInAPaneOfTheDaemonsServerWithOurEnvironmentAndFolder) {
  const std::string work = Dir("work");
  auto a = StartCodex(work);
  ASSERT_TRUE(a);
  EXPECT_EQ(OwnTmuxSocket(), tmuxDir_ + "/tmux-" + std::to_string(::geteuid()) + "/korvid");
  EXPECT_EQ(a->AttachMode(), AttachMode::Tmux);
  EXPECT_EQ(a->TmuxSocket(), OwnTmuxSocket());
  EXPECT_EQ(a->TmuxTarget().substr(0, 1), "%");
  EXPECT_FALSE(a->AttachReadOnly());
  EXPECT_EQ(a->Process(), nullptr);
  EXPECT_EQ(a->Status(), Status::Idle);
  const int pid = a->PID();
  ASSERT_TRUE(alive(pid));
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), work);
  // The pane's process is the script's, once its first line has run.
  EXPECT_TRUE(WaitFor([&] { return procFile(pid, "cmdline").find("fakecli/codex") != std::string::npos; }));
  EXPECT_NE(procFile(pid, "environ").find(std::string("FAKE_CODEX_SESSION=") + kSession), std::string::npos);
  EXPECT_NE(procFile(pid, "environ").find("HOME=" + Home() + '\0'), std::string::npos);
  // The variables travel in the client's environment, never on a command line.
  auto listed = tmux(OwnTmuxSocket(), {"list-panes", "-a", "-F", "#{pane_pid} #{pane_start_command}"});
  ASSERT_FALSE(listed.error) << listed.output.out;
  EXPECT_EQ(listed.output.out.find("FAKE_CODEX_SESSION"), std::string::npos) << listed.output.out;
  // The row keeps the process, for a restart of the daemon.
  EXPECT_EQ(store_->ListAgents().rows.at(0).PID, pid);

  // Its rollout is followed; a message goes in as typed, once.
  ASSERT_TRUE(WaitFor([&] { return a->Watcher() != nullptr; }));
  Send(*a, "hello there");
  ASSERT_TRUE(WaitFor([&] { return RolloutHas("echo: hello there"); })) << ReadAll(Rollout());
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& o : rec_.Outputs()) {
      if (common::json::GetString(o.data, "text") == "echo: hello there") return true;
    }
    return false;
  }));
}

// tmux takes an argument that ends in ";" for the end of a command: a Codex session id "x;" ran
// "codex resume x", and a folder ending in ";" failed to start at all.
TEST_F(OwnTmuxTest, ArgumentsEndingInASemicolonReachTheProgramAsTheyAre) {
  const std::string work = Dir("work;");
  const std::string out = Home("argv");
  testutil::WriteAll(Home("bin/show-args"), "#!/bin/sh\npwd -P > \"$ARGS_OUT.tmp\"\n"
                                            "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$ARGS_OUT.tmp\"; done\n"
                                            "mv \"$ARGS_OUT.tmp\" \"$ARGS_OUT\"\n");
  std::filesystem::permissions(Home("bin/show-args"), std::filesystem::perms::owner_all);
  const std::vector<std::string> args = {"resume", "x;", ";", "a\\;", "plain"};
  auto pane = StartInOwnTmux(Home("bin/show-args"), args, work, {"ARGS_OUT=" + out});
  ASSERT_TRUE(pane.ok()) << pane.error().Message();
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(out); }));
  std::string want = std::filesystem::canonical(work).string() + "\n";
  for (const std::string& a : args) want += a + "\n";
  EXPECT_EQ(ReadAll(out), want);
}

TEST_F(OwnTmuxTest, RestartReplacesThePaneStopEndsItAndOtherServersAreLeftAlone) {
  const std::string work = Dir("work");
  auto a = StartCodex(work);
  ASSERT_TRUE(a);
  const int first = a->PID();

  ASSERT_FALSE(manager_->RestartInPlace(a->ID, "codex", "codex", {"resume", kSession}, {}));
  const int second = a->PID();
  EXPECT_NE(second, first);
  EXPECT_EQ(a->TmuxSocket(), OwnTmuxSocket());
  EXPECT_TRUE(alive(second));
  EXPECT_TRUE(WaitFor([&] { return !alive(first); }));
  EXPECT_NE(procFile(second, "cmdline").find(std::string("resume") + '\0' + kSession), std::string::npos);
  EXPECT_EQ(store_->ListAgents().rows.at(0).PID, second);

  // A pane with the same id on a server of the user's is not ours to end.
  const std::string userSocket = tmuxDir_ + "/user.sock";
  auto user = tmux(userSocket, {"-f", "/dev/null", "new-session", "-d", "-P", "-F", "#{pane_id} #{pane_pid}", "sleep",
                                "600"});
  ASSERT_FALSE(user.error) << user.output.out;
  const std::string userPane = user.output.out.substr(0, user.output.out.find(' '));
  const int userPid = std::stoi(user.output.out.substr(user.output.out.find(' ') + 1));
  EXPECT_FALSE(KillIfOwnPane({userPane, userSocket}));
  EXPECT_FALSE(KillIfOwnPane({userPane, ""}));

  ASSERT_FALSE(manager_->Stop(a->ID));
  EXPECT_EQ(a->Status(), Status::Stopped);
  EXPECT_TRUE(WaitFor([&] { return !alive(second); }));
  EXPECT_TRUE(alive(userPid));
  (void)tmux(userSocket, {"kill-server"});
}

TEST_F(OwnTmuxTest, ARestartedDaemonFindsItsPaneAgainAndTypesIntoIt) {
  const std::string work = Dir("work");
  auto a = StartCodex(work);
  ASSERT_TRUE(a);
  const int pid = a->PID();
  ASSERT_TRUE(WaitFor([&] { return a->Watcher() != nullptr; }));
  ASSERT_FALSE(manager_->UpdateResumeSessionID(a->ID, kSession));

  // The daemon goes away without ending its agents (as on SIGTERM); a new one reads the store.
  const std::string id = a->ID;
  if (auto w = a->Watcher()) w->Stop();
  a.reset();
  manager_->SetOnOutput(nullptr);
  manager_->SetOnStatusChange(nullptr);
  EXPECT_TRUE(manager_->WaitForBackgroundTasks(testutil::kWaitBound));
  manager_ = NewManager(store_, dataDir_, Options());
  Listen();
  ASSERT_FALSE(manager_->LoadFromStore());

  auto restored = manager_->Get(id);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->PID(), pid);
  EXPECT_EQ(restored->AttachMode(), AttachMode::Tmux);
  EXPECT_EQ(restored->TmuxSocket(), OwnTmuxSocket());
  Send(*restored, "after the restart");
  ASSERT_TRUE(WaitFor([&] { return RolloutHas("echo: after the restart"); })) << ReadAll(Rollout());

  // Still the daemon's own pane: a stop ends it.
  ASSERT_FALSE(manager_->Stop(id));
  EXPECT_TRUE(WaitFor([&] { return !alive(pid); }));
}

TEST_F(OwnTmuxTest, ACodexWhoseCLIExitsIsStoppedAndKept) {
  auto a = StartCodex(Dir("work"));
  ASSERT_TRUE(a);
  const int pid = a->PID();
  ASSERT_TRUE(WaitFor([&] { return a->Watcher() != nullptr; }));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return !alive(pid); }));

  manager_->CleanupDeadAgents();
  ASSERT_EQ(manager_->Get(a->ID), a) << "a launched agent is not cleaned up like an attached one";
  EXPECT_EQ(a->Status(), Status::Stopped);
  EXPECT_EQ(manager_->DeriveAgentState(a->ID).runtimeState, "stopped");
  ASSERT_EQ(store_->ListAgents().rows.size(), 1u) << "its row stays for a restart";
  manager_->CleanupDeadAgents();
  EXPECT_EQ(log_.Count("[PeriodicScan] Launched agent " + a->ID), 1u) << "reported once";

  // It can be started again.
  ASSERT_FALSE(manager_->RestartInPlace(a->ID, "codex", "codex", {}, {}));
  EXPECT_TRUE(alive(a->PID()));
  EXPECT_EQ(a->Status(), Status::Idle);
}

}  // namespace
}  // namespace korvid::agent
