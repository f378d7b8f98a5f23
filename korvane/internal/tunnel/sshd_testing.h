#pragma once
// For tests: the sshd harness as a GoogleTest environment, and the processes a test started.
#include <dirent.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/fsutil.h"
#include "common/wait_testing.h"
#include "korvane/internal/tunnel/sshd_harness.h"

namespace korvane::testutil {

using common::testutil::WaitFor;

inline std::string& SSHHomeProblem() {
  static std::string problem = "private ssh home not set up";
  return problem;
}

// Moves the process into its own mount namespace with a temporary ~/.ssh before any test (and
// before threads) runs; harness failures become test failures.
class PrivateSSHHome : public ::testing::Environment {
 public:
  void SetUp() override {
    HarnessFailure() = [](const std::string& m) { ADD_FAILURE() << m; };
    SSHHomeProblem() = SetUpPrivateSSHHome(&owner_);
  }
  void TearDown() override {
    if (owner_) std::system(("rm -rf '" + SSHHome() + "'").c_str());
  }

 private:
  bool owner_ = false;
};

#define KORV_SKIP_WITHOUT_SSH_HOME()                                                   \
  do {                                                                                 \
    if (!::korvane::testutil::SSHHomeProblem().empty())                                \
      GTEST_SKIP() << "no private ssh home: " << ::korvane::testutil::SSHHomeProblem(); \
  } while (0)

// Tests of hosts of their own skip where none can be made.
#define KORV_SKIP_WITHOUT_NODE_NETWORK()                                                        \
  do {                                                                                          \
    KORV_SKIP_WITHOUT_SSH_HOME();                                                               \
    if (std::string why = ::korvane::testutil::NodeNetworkUnavailable(); !why.empty())          \
      GTEST_SKIP() << "no test host of its own (network namespace and veth pair): " << why;     \
  } while (0)

struct ChildProcess {
  pid_t pid;
  char state;  // 'Z' for a zombie
  std::string comm;
};
// The processes whose parent is us.
inline std::vector<ChildProcess> OurChildren() {
  std::vector<ChildProcess> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    auto st = common::fs::ReadFile(std::string("/proc/") + e->d_name + "/stat");
    if (!st.ok()) continue;
    size_t open = st->find('('), close = st->rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(st->c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != ::getpid()) continue;
    out.push_back({std::atoi(e->d_name), state, st->substr(open + 1, close - open - 1)});
  }
  ::closedir(d);
  return out;
}

inline int CountChildren(const std::string& comm) {
  int n = 0;
  for (const auto& c : OurChildren()) n += c.comm == comm || c.state == 'Z';
  return n;
}

}  // namespace korvane::testutil
