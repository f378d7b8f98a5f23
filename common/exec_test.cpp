#include "common/exec.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <string>

namespace common::exec {
namespace {

TEST(ExecInput, ChildThatLeavesItsInputUnreadNeitherKillsNorHangsTheCaller) {
  // Far more than a pipe holds, for a child that reads none of it.
  const std::string input(4 << 20, 'x');
  for (auto disposition : {SIG_DFL, SIG_IGN}) {
    SCOPED_TRACE(disposition == SIG_DFL ? "SIGPIPE default" : "SIGPIPE ignored");
    auto old = ::signal(SIGPIPE, disposition);
    auto r = exec::Run({"true"}, {.timeout = std::chrono::seconds(60), .stdinData = input});
    ::signal(SIGPIPE, old);
    EXPECT_FALSE(r.error) << r.error.Message();
    EXPECT_EQ(r.output.exitCode, 0);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  }
}

}  // namespace
}  // namespace common::exec
