/*
 * Drives Run, Start, Spawn, Stream and LineSplitter against real shells and pipes, then checks
 * what the children report about themselves, mostly through /proc. The process tests share gone,
 * which reads a pid's state, and waitGone, which polls it. One test re-executes this binary to run
 * another test as a parent it can kill, the pid of the grandchild passing between them in a file.
 * LineSplitter is fed plain strings and starts no process.
 */
#include "common/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/fsutil.h"
#include "common/lines.h"

namespace common::exec {
namespace {

TEST(ExecInput, ChildThatLeavesItsInputUnreadNeitherKillsNorHangsTheCaller) {
  // Far more than a pipe holds, for a child that reads none of it.
  const std::string input(4 << 20, 'x');
  // Writing to a pipe whose reader has gone raises SIGPIPE by default and fails with EPIPE when
  // the signal is ignored, so both paths are run.
  for (auto disposition : {SIG_DFL, SIG_IGN}) {
    SCOPED_TRACE(disposition == SIG_DFL ? "SIGPIPE default" : "SIGPIPE ignored");
    auto old = ::signal(SIGPIPE, disposition);
    auto r = exec::Run({"true"}, {.timeout = std::chrono::seconds(60), .stdinData = input});
    ::signal(SIGPIPE, old);
    EXPECT_FALSE(r.error) << r.error.Message();
    EXPECT_EQ(r.output.exitCode, 0);
    // A SIGPIPE that was blocked during the write but never consumed would stay pending and strike
    // once unblocked.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  }
}

// The state letter follows the parenthesised program name, which may itself hold spaces or
// parentheses, hence the search from the right: in "123 (sleep) Z 1" it is two past the last ')'.
// A zombie counts as gone, since it has ended and only waits to be reaped.
bool gone(pid_t pid) {
  auto st = fs::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!st.ok()) return true;
  size_t close = st->rfind(')');
  return close != std::string::npos && close + 2 < st->size() && (*st)[close + 2] == 'Z';
}

// Polls for at least 60 seconds (6000 rounds of 10 ms) before giving up, and returns at once when
// the process has already ended.
bool waitGone(pid_t pid) {
  for (int i = 0; i < 6000 && !gone(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return gone(pid);
}

TEST(ExecStart, OwnSessionAndLifeTiedToTheProcessNotTheThread) {
  // Field 6 of stat is the session id, which equals the pid only for a session leader.
  auto r = exec::Run({"sh", "-c", "echo $$; cut -d' ' -f6 /proc/$$/stat"}, {.ownSession = true});
  ASSERT_FALSE(r.error) << r.error.Message();
  auto nl = r.output.out.find('\n');
  // Compares the two lines without their newlines: for "12\n12\n" nl is 2 and the size 6, so the
  // second length is 6 - 2 - 2 = 2.
  EXPECT_EQ(r.output.out.substr(0, nl), r.output.out.substr(nl + 1, r.output.out.size() - nl - 2));

  // Started from a thread that then ends: the child lives on.
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  Result<pid_t> started = Error::New("not run");
  std::thread([&] {
    started = Start({"/bin/sleep", {"sleep", "600"}, CurrentEnv(), devnull, devnull, devnull, "", true, true});
  }).join();
  ::close(devnull);
  ASSERT_TRUE(started.ok()) << started.error().Message();
  // The kernel ties a parent-death signal to the thread that forked, so a wrongly placed fork
  // would kill the child within this pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(::kill(*started, 0), 0);
  // Signal 0 also succeeds on a zombie, so the state has to be checked as well.
  EXPECT_FALSE(gone(*started));
  ::kill(*started, SIGKILL);
  ::waitpid(*started, nullptr, 0);

  auto bad = Start({"/nonexistent/prog", {"prog"}, {}, 0, 1, 2, "", false, true});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "fork/exec /nonexistent/prog: no such file or directory");
}

TEST(ExecSpawn, DescriptorsPlacedEvenWhenTheyCrossAndNothingElseInherited) {
  int a[2], b[2], out[2];
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // Lacks O_CLOEXEC on purpose: a plain fork and exec would pass it on, and it would then turn up
  // in the listing below.
  int leaked = ::open("/dev/null", O_RDONLY);  // inheritable, left by someone else
  // Each write end goes to the other's number, so a naive placement would clobber one.
  const int n = std::max(a[1], b[1]) + 1;
  // With a = {3, 4} and b = {5, 6}, n is 7, fds[4] is 6 and fds[6] is 4. The slots left at -1
  // become /dev/null, so the child has every number below n open.
  std::vector<int> fds(n, -1);
  fds[1] = out[1];
  fds[2] = 2;
  fds[a[1]] = b[1];
  fds[b[1]] = a[1];
  sigset_t usr2, old;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &usr2, &old);
  // A blocked mask and an ignored signal both survive exec, so one of each is set here to show
  // that the child starts without them.
  auto oldUsr1 = ::signal(SIGUSR1, SIG_IGN);
  std::string script = fmt::format(
      "echo to-{0} >&{0}; echo to-{1} >&{1}; for f in /proc/$$/fd/*; do echo ${{f##*/}}; done; "
      "grep -E '^Sig(Blk|Ign)' /proc/$$/status",
      a[1], b[1]);
  auto pid = Spawn({"/bin/sh", {"sh", "-c", script}, CurrentEnv(), fds});
  ::signal(SIGUSR1, oldUsr1);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The parent's write ends must be closed before reading, or readAll would never see the end of
  // the pipes.
  for (int fd : {a[1], b[1], out[1], leaked}) ::close(fd);
  ASSERT_TRUE(pid.ok()) << pid.error().Message();

  auto readAll = [](int fd) {
    std::string s;
    char buf[4096];
    ssize_t got;
    while ((got = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(got));
    ::close(fd);
    return s;
  };
  std::string listing = readAll(out[0]);
  // The child's fd a[1] is b's write end, and the other way round.
  EXPECT_EQ(readAll(b[0]), fmt::format("to-{}\n", a[1]));
  EXPECT_EQ(readAll(a[0]), fmt::format("to-{}\n", b[1]));
  int status = 0;
  ::waitpid(*pid, &status, 0);
  EXPECT_EQ(status, 0);
  // The glob's own directory descriptor, the lowest free one, shows in its listing.
  std::vector<std::string> names;
  // Numbers 0 to n - 1 were placed, and n itself is the glob's descriptor, hence the inclusive
  // bound.
  for (int i = 0; i <= n; ++i) names.push_back(std::to_string(i));
  std::sort(names.begin(), names.end());  // the glob's order
  std::string want;
  for (const auto& name : names) want += name + "\n";
  auto masks = listing.find("SigBlk:");
  ASSERT_NE(masks, std::string::npos) << listing;
  EXPECT_EQ(listing.substr(0, masks), want);
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(listing.c_str() + masks, "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2) << listing;
  EXPECT_EQ(blocked, 0u);
  // Signal s is bit s - 1 in these masks.
  EXPECT_FALSE(ignored & (1ull << (SIGUSR1 - 1))) << listing;

  auto bad = Spawn({"/nonexistent/prog", {"prog"}, {}, {-1, 1, 2}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "fork/exec /nonexistent/prog: no such file or directory");
}

// Run by the next test in a process of its own, which it then kills.
TEST(ExecStart, HelperStartsAChildAndWaits) {
  const char* out = std::getenv("KORV_EXEC_HELPER_OUT");
  if (out == nullptr) GTEST_SKIP() << "helper for ChildDiesWithItsKilledParent";
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  auto started = Start({"/bin/sleep", {"sleep", "600"}, CurrentEnv(), devnull, devnull, devnull, "", true, true});
  ASSERT_TRUE(started.ok());
  // The file appears by rename, so the polling test cannot read half a pid.
  ASSERT_FALSE(fs::WriteFileAtomic(out, std::to_string(*started), 0600));
  ::pause();
}

TEST(ExecStart, ChildDiesWithItsKilledParent) {
  char tmpl[] = "/tmp/korv-exec-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string out = dir + "/pid";
  pid_t helper = ::fork();
  // Exec gives the helper a fresh process image, as a fork carries over only the calling thread.
  if (helper == 0) {
    ::setenv("KORV_EXEC_HELPER_OUT", out.c_str(), 1);
    ::execl("/proc/self/exe", "exec_helper", "--gtest_filter=ExecStart.HelperStartsAChildAndWaits", nullptr);
    ::_exit(127);
  }
  pid_t child = 0;
  for (int i = 0; i < 6000 && child == 0; ++i) {
    if (auto t = fs::ReadFile(out); t.ok() && !t->empty()) child = std::stoi(*t);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(child, 0);
  EXPECT_FALSE(gone(child));
  ::kill(helper, SIGKILL);
  ::waitpid(helper, nullptr, 0);
  EXPECT_TRUE(waitGone(child));
  // Keeps a failed run from leaving the sleep behind for ten minutes.
  if (!gone(child)) ::kill(child, SIGKILL);
  std::system(("rm -rf " + dir).c_str());
}

TEST(ExecStream, HandsOutputOnAsItComesAndBoundsStderr) {
  // The child answers only once it has seen its input, so stdin must be fed while stdout is read;
  // its error output is far larger than the bound and must not block it.
  const char* script =
      "read line; echo \"got $line\"; head -c 300000 /dev/zero | tr '\\0' e >&2; echo done; exit 3";
  std::vector<std::string> chunks;
  auto r = Stream({"sh", "-c", script}, {.stdinData = "hello\n", .maxStderrBytes = 1000},
                  [&](std::string_view d) { chunks.emplace_back(d); });
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.error.Message(), "exit status 3");
  // How the output is cut into pieces depends on timing, so only the joined text is compared.
  std::string all;
  for (const auto& c : chunks) all += c;
  EXPECT_EQ(all, "got hello\ndone\n");
  EXPECT_EQ(r.err, std::string(1000, 'e'));
  EXPECT_TRUE(r.errTruncated);

  auto missing = Stream({"no-such-program-korv"}, {}, nullptr);
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.error.Message(), "exec: \"no-such-program-korv\": executable file not found in $PATH");
}

TEST(LineSplitter, LinesAcrossPiecesCarriageReturnsLastLineAndTooLong) {
  std::vector<std::string> got;
  auto keep = [&](std::string_view l) {
    got.emplace_back(l);
    return l != "stop";
  };
  LineSplitter s;
  // The "\r\n" split over two pieces still ends "a", "b" and "c" join up, and "last" has no
  // newline, so it comes out only at Finish.
  for (std::string_view piece : {"a\r", "\nb", "c\n\n", "last"}) EXPECT_TRUE(s.Feed(piece, keep));
  s.Finish(keep);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "bc", "", "last"}));

  got.clear();
  LineSplitter stopping;
  // Once the callback returns false, the rest of the piece, later pieces and Finish deliver
  // nothing.
  EXPECT_FALSE(stopping.Feed("x\nstop\ny\n", keep));
  EXPECT_FALSE(stopping.Feed("z\n", keep));
  stopping.Finish(keep);
  EXPECT_EQ(got, (std::vector<std::string>{"x", "stop"}));
  EXPECT_FALSE(stopping.TooLong());

  got.clear();
  LineSplitter small(4);
  // Exactly 4 bytes still fit; "12" followed by "345" makes 5 and is refused.
  EXPECT_TRUE(small.Feed("1234\n12", keep));
  EXPECT_FALSE(small.Feed("345", keep));
  EXPECT_TRUE(small.TooLong());
  EXPECT_EQ(got, (std::vector<std::string>{"1234"}));
}

}  // namespace
}  // namespace common::exec
