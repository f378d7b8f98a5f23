#include "korvid/internal/pty/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/fsutil.h"

namespace korvid::pty {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

int countFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory stream itself
}

// Everything the child writes until its side is gone.
std::string readAll(Process& p) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto r = p.Read(buf, sizeof buf);
    if (!r.ok()) break;
    out.append(buf, *r);
  }
  return out;
}

void writeScript(const std::string& path, const std::string& body) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvid-pty-XXXXXX";
    dir_ = mkdtemp(tmpl);
    home_ = dir_ + "/home";
    std::filesystem::create_directories(home_);
    const char* h = std::getenv("HOME");
    oldHome_ = h ? h : "";
    oldPath_ = std::getenv("PATH");
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    setenv("HOME", oldHome_.c_str(), 1);
    setenv("PATH", oldPath_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  std::shared_ptr<Process> spawn(const std::string& name, std::vector<std::string> args, bool pty,
                                 std::vector<std::string> env = {}, const std::string& dir = "") {
    auto r = SpawnWithMode(name, args, dir, pty, env);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : nullptr;
  }
  std::string dir_, home_, oldHome_, oldPath_;
};

TEST_F(ProcessTest, HomeToolFolderWinsOverPath) {
  writeScript(dir_ + "/path/fakecli", "echo from-path");
  writeScript(home_ + "/.local/bin/fakecli", "echo from-local-bin");
  writeScript(home_ + "/.npm-global/bin/fakecli", "echo from-npm");
  setenv("PATH", (dir_ + "/path:" + oldPath_).c_str(), 1);

  auto p = spawn("fakecli", {}, false);
  EXPECT_EQ(readAll(*p), "from-local-bin\n");
  EXPECT_FALSE(p->Wait());

  // With the first folder gone, the next one in order is used; with all gone, PATH.
  std::filesystem::remove(home_ + "/.local/bin/fakecli");
  p = spawn("fakecli", {}, false);
  EXPECT_EQ(readAll(*p), "from-npm\n");
  p->Wait();
  std::filesystem::remove(home_ + "/.npm-global/bin/fakecli");
  p = spawn("fakecli", {}, false);
  EXPECT_EQ(readAll(*p), "from-path\n");
  p->Wait();
}

TEST_F(ProcessTest, AbsoluteAndRelativeNamesSkipTheLookup) {
  writeScript(home_ + "/.local/bin/tool", "echo wrong");
  writeScript(dir_ + "/work/tool", "echo abs $PWD");
  writeScript(dir_ + "/work/sub/tool", "echo rel $PWD");

  auto p = spawn(dir_ + "/work/tool", {}, false);
  EXPECT_EQ(readAll(*p), "abs " + std::filesystem::current_path().string() + "\n");
  p->Wait();
  // A relative name with "/" is taken relative to the working directory.
  p = spawn("sub/tool", {}, false, {}, dir_ + "/work");
  EXPECT_EQ(readAll(*p), "rel " + dir_ + "/work\n");
  p->Wait();
}

TEST_F(ProcessTest, StartFailuresCarryTheModePrefixAndLeaveNothingOpen) {
  writeScript(dir_ + "/notexec", "echo never");
  ::chmod((dir_ + "/notexec").c_str(), 0644);
  struct Case {
    std::string name;
    std::string dir;
    bool pty;
    std::string want;
  };
  const Case cases[] = {
      {"korvid-no-such-cli", "", false, "start command: exec: \"korvid-no-such-cli\": executable file not found in $PATH"},
      {"korvid-no-such-cli", "", true, "pty.Start: exec: \"korvid-no-such-cli\": executable file not found in $PATH"},
      {dir_ + "/notexec", "", false, "start command: fork/exec " + dir_ + "/notexec: permission denied"},
      {dir_ + "/notexec", "", true, "pty.Start: fork/exec " + dir_ + "/notexec: permission denied"},
      {"/bin/true", dir_ + "/missing", false, "start command: chdir " + dir_ + "/missing: no such file or directory"},
  };
  int before = countFds();
  for (const auto& c : cases) {
    auto r = SpawnWithMode(c.name, {}, c.dir, c.pty, {});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  EXPECT_EQ(countFds(), before);
  // No child was left behind to reap.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcessTest, EnvironmentLaterEntryWins) {
  setenv("KORVID_TEST_VAR", "1", 1);
  for (bool pty : {false, true}) {
    auto p = spawn("/bin/sh", {"-c", "printf '%s|%s' \"$KORVID_TEST_VAR\" \"$OTHER\""}, pty,
                   {"OTHER=a", "KORVID_TEST_VAR=2", "OTHER=b"});
    EXPECT_EQ(readAll(*p), "2|b") << "pty=" << pty;
    p->Wait();
  }
  unsetenv("KORVID_TEST_VAR");
}

TEST_F(ProcessTest, PipeModeMergesStandardErrorAndClosesStdin) {
  auto p = spawn("/bin/sh", {"-c", "echo out; echo err >&2; cat"}, false);
  EXPECT_FALSE(p->UsePTY());
  ASSERT_TRUE(p->Write("typed").ok());
  EXPECT_FALSE(p->CloseStdin());
  EXPECT_EQ(readAll(*p), "out\nerr\ntyped");
  EXPECT_FALSE(p->Wait());
  // The child is still in our session and process group.
  EXPECT_GT(p->Pid(), 0);
}

TEST_F(ProcessTest, TerminalModeGivesSessionLeaderWithControllingTerminal) {
  // tty names the terminal; /dev/tty opens only with a controlling terminal, whose foreground
  // group is the child's.
  // The terminal has a size: on a zero-size one a full-screen CLI draws nothing.
  auto p = spawn("/bin/sh",
                 {"-c", "tty; exec python3 -c 'import os; open(\"/dev/tty\"); "
                        "print(os.getsid(0) == os.getpid(), os.tcgetpgrp(0) == os.getpgrp(), "
                        "tuple(os.get_terminal_size(0)))'"},
                 true);
  EXPECT_TRUE(p->UsePTY());
  EXPECT_FALSE(p->CloseStdin());  // nothing to do on a terminal
  std::string out = readAll(*p);
  EXPECT_THAT(out, StartsWith("/dev/pts/"));
  EXPECT_THAT(out, HasSubstr("True True (200, 50)"));
  EXPECT_FALSE(p->Wait());
}

TEST_F(ProcessTest, TerminalEndIsAnInputOutputError) {
  auto p = spawn("/bin/echo", {"hi"}, true);
  std::string out;
  char buf[256];
  common::Error end;
  for (;;) {
    auto r = p->Read(buf, sizeof buf);
    if (!r.ok()) {
      end = r.error();
      break;
    }
    out.append(buf, *r);
  }
  EXPECT_EQ(out, "hi\r\n");
  EXPECT_EQ(end.Message(), "read /dev/ptmx: input/output error");
  p->Wait();

  auto q = spawn("/bin/true", {}, false);
  auto r = q->Read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrEOF));
  q->Wait();
}

TEST_F(ProcessTest, ChildGetsOnlyStandardDescriptorsAndCleanSignals) {
  int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaked, 3);
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old);
  auto oldInt = signal(SIGINT, SIG_IGN);

  for (bool pty : {false, true}) {
    // Looked at from outside, once the child runs: a shell listing its own descriptors would
    // also show the pipes it holds for a moment while it sets up a pipeline.
    // The dynamic loader and locale set-up open descriptors for a moment too, so the list is
    // read until it settles; a leaked descriptor never goes away.
    auto p = spawn("/bin/sleep", {"30"}, pty);
    std::vector<int> fds;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      fds.clear();
      for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", p->Pid()))) {
        fds.push_back(std::stoi(e.path().filename().string()));
      }
      std::sort(fds.begin(), fds.end());
      if (fds == std::vector<int>{0, 1, 2}) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(fds, (std::vector<int>{0, 1, 2})) << "pty=" << pty;
    std::string status = common::fs::ReadFile(fmt::format("/proc/{}/status", p->Pid())).value_or("");
    EXPECT_THAT(status, HasSubstr("SigBlk:\t0000000000000000")) << status;
    // Signals 1-31; 32 and up are the C library's own.
    auto at = status.find("SigIgn:\t");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(std::stoull(status.substr(at + 8, 16), nullptr, 16) & 0x7fffffffULL, 0u) << status;
    p->Kill();
    p->Wait();
  }

  signal(SIGINT, oldInt);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaked);
}

TEST_F(ProcessTest, WaitFromTwoTasksReapsOnceWithOneResult) {
  struct Case {
    std::string script;
    bool kill;
    std::string want;
  };
  const Case cases[] = {
      {"exit 0", false, ""},
      {"exit 3", false, "exit status 3"},
      {"kill -TERM $$", false, "signal: terminated"},
      {"exec sleep 30", true, "signal: killed"},
  };
  for (const auto& c : cases) {
    auto p = spawn("/bin/sh", {"-c", c.script}, false);
    common::Error a, b;
    std::thread t1([&] { a = p->Wait(); });
    std::thread t2([&] { b = p->Wait(); });
    if (c.kill) {
      EXPECT_FALSE(p->Kill());
    }
    t1.join();
    t2.join();
    EXPECT_EQ(fmt::format("{}", a), c.want.empty() ? "<nil>" : c.want) << c.script;
    EXPECT_EQ(fmt::format("{}", b), fmt::format("{}", a));
    EXPECT_EQ(fmt::format("{}", p->Wait()), fmt::format("{}", a));
    // Reaped: the pid is no child of ours any more, and Kill will not signal it.
    EXPECT_EQ(::waitpid(p->Pid(), nullptr, WNOHANG), -1);
    EXPECT_EQ(p->Kill().Message(), "os: process already finished");
  }
}

TEST_F(ProcessTest, KillWakesAReaderWhoseTerminalStaysOpen) {
  // A grandchild that ignores the hang-up keeps the terminal open after the child dies, so
  // only Kill can end the read.
  auto p = spawn("/bin/sh", {"-c", "trap '' HUP; sleep 60 & echo ready; exec sleep 60"}, true);
  char buf[64];
  auto first = p->Read(buf, sizeof buf);
  ASSERT_TRUE(first.ok());
  common::Error readErr;
  std::thread reader([&] {
    std::string rest;
    for (;;) {
      auto r = p->Read(buf, sizeof buf);
      if (!r.ok()) {
        readErr = r.error();
        return;
      }
    }
  });
  EXPECT_FALSE(p->Kill());
  reader.join();
  EXPECT_TRUE(readErr.Is(ErrClosed)) << readErr.Message();
  EXPECT_EQ(p->Wait().Message(), "signal: killed");
  ::kill(-p->Pid(), SIGKILL);  // the grandchild, still in the child's process group

  // The freed descriptor number may now belong to someone else; the process never touches it.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  auto again = p->Read(buf, sizeof buf);
  EXPECT_TRUE(again.error().Is(ErrClosed));
  EXPECT_TRUE(p->Write("y").error().Is(ErrClosed));
  char c = 0;
  EXPECT_EQ(::read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'x');
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(ProcessTest, WritingToADeadChildFailsWithoutSignal) {
  // The test process keeps SIGPIPE's default action: a raised SIGPIPE would end it.
  ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
  auto p = spawn("/bin/true", {}, false);
  EXPECT_FALSE(p->Wait());
  auto w = p->Write(std::string(100000, 'a'));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Message(), "write |1: broken pipe");
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));

  auto t = spawn("/bin/true", {}, true);
  EXPECT_FALSE(t->Wait());
  readAll(*t);
  t->Write("late");  // a terminal may buffer it; it must only not take the daemon down
}

TEST_F(ProcessTest, LargeWriteToASlowReaderArrivesWhole) {
  // More than a pipe holds: the write must wait for the child instead of failing or dropping.
  std::string data(1 << 20, 'z');
  auto p = spawn("/bin/sh", {"-c", "sleep 0.1; wc -c"}, false);
  auto w = p->Write(data);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_EQ(*w, data.size());
  p->CloseStdin();
  EXPECT_EQ(readAll(*p), "1048576\n");
  p->Wait();
}

TEST_F(ProcessTest, RepeatedCyclesLeakNoDescriptorsOrZombies) {
  int before = countFds();
  for (int i = 0; i < 100; ++i) {
    bool pty = i % 2 == 1;
    auto p = spawn("/bin/sleep", {"30"}, pty);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->Kill());
    EXPECT_EQ(p->Wait().Message(), "signal: killed");
    EXPECT_EQ(::waitpid(p->Pid(), nullptr, WNOHANG), -1);  // reaped, no zombie
  }
  EXPECT_EQ(countFds(), before);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace korvid::pty
