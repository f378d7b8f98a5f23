#include "common/memtrim.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace common {
namespace {

long rssKiB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Message-sized buffers that a connection's thread filled and freed leave nothing resident,
// whatever the order of their sizes, and without waiting for a trim: a freed 16 MiB block
// must not make the next 8 MiB ones stay in the thread's arena.
TEST(Allocator, MessageSizedBlocksGoBackWhenFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers bring an allocator of their own";
#endif
  ConfigureAllocator();
  const long before = rssKiB();
  long peak = 0;
  std::thread([&] {
    for (size_t mib : {16, 8, 8, 32, 8, 16, 2}) {
      size_t n = mib << 20;
      char* p = static_cast<char*>(std::malloc(n));
      ASSERT_NE(p, nullptr);
      std::memset(p, 'a', n);
      // The compiler must not drop the block as unused.
      asm volatile("" : : "r"(p) : "memory");
      peak = std::max(peak, rssKiB());
      std::free(p);
    }
  }).join();
  const long after = rssKiB();
  EXPECT_GE(peak - before, 30 * 1024) << "the blocks were never resident";
  EXPECT_LT(after - before, 4 * 1024) << "before " << before << " KiB, after " << after << " KiB";
}

bool trimmerRuns() {
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream f(t.path() / "comm");
    std::string name;
    if (std::getline(f, name) && name == "mem-trim") return true;
  }
  return false;
}

// With no thread to be had (the task limit) a trim request leaves the trim out and the process
// goes on; once threads can be had again, a later request starts the trimmer.
TEST(Allocator, ATrimRequestAtTheTaskLimitLeavesTheTrimOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "a task limit for another user needs root";
  if (trimmerRuns()) GTEST_SKIP() << "an earlier test of this process started the trimmer";
  constexpr uid_t kNobody = 65534;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A user that may start no more tasks: this one already counts.
    rlimit was{};
    if (::getrlimit(RLIMIT_NPROC, &was) != 0) ::_exit(2);
    rlimit none{1, was.rlim_max};
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 || ::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(2);
    ReleaseFreedMemorySoon();
    if (trimmerRuns()) ::_exit(3);
    if (::setrlimit(RLIMIT_NPROC, &was) != 0) ::_exit(4);
    ReleaseFreedMemorySoon();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!trimmerRuns()) {
      if (std::chrono::steady_clock::now() > until) ::_exit(5);
      ::usleep(10000);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // 3: a thread started past the limit; 5: the trimmer never started once it could.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace common
