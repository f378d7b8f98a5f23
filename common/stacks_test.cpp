#include "common/stacks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/thread.h"

namespace common {
namespace {

TEST(Stacks, EveryThreadNamedWithFramesAndCut) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  int ready = 0;
  auto worker = [&](const char* name) {
    SetThreadName(name);
    std::unique_lock l(m);
    ++ready;
    cv.notify_all();
    cv.wait(l, [&] { return done; });
  };
  uint64_t before = ThreadsCreated();
  std::thread a(worker, "stack-a"), b(worker, "stack-b");
  {
    std::unique_lock l(m);
    cv.wait(l, [&] { return ready == 2; });
  }
  EXPECT_GE(LiveThreadCount(), 3);
  EXPECT_GE(ThreadsCreated(), before + 2);
  std::string dump = CaptureAllStacks(1 << 20);
  for (const char* name : {"[stack-a]:\n", "[stack-b]:\n"}) {
    size_t at = dump.find(name);
    ASSERT_NE(at, std::string::npos) << dump;
    // A blocked thread still answers with real frames.
    EXPECT_EQ(dump.compare(at + std::strlen(name), 1, "\t"), 0);
    EXPECT_EQ(dump.find("(no stack captured)", at), dump.find("(no stack captured)")) << dump;
  }
  EXPECT_EQ(dump.find("(no stack captured)"), std::string::npos) << dump;
  // Frames of the program's own functions carry their names, though it exports no symbols: the
  // dumping thread's (this test) and a blocked thread's (the worker, defined in this test).
  size_t self = dump.find(fmt::format("thread {} [", ::syscall(SYS_gettid)));
  ASSERT_NE(self, std::string::npos) << dump;
  size_t selfEnd = dump.find("\n\n", self);
  EXPECT_NE(dump.substr(self, selfEnd - self).find("Stacks_EveryThreadNamedWithFramesAndCut_Test::TestBody()+0x"),
            std::string::npos)
      << dump;
  size_t atA = dump.find("[stack-a]:\n");
  EXPECT_NE(dump.substr(atA, dump.find("\n\n", atA) - atA).find("TestBody()::{lambda"), std::string::npos) << dump;
  EXPECT_EQ(CaptureAllStacks(100).size(), 100u);
  {
    std::lock_guard l(m);
    done = true;
  }
  cv.notify_all();
  a.join();
  b.join();
}

}  // namespace
}  // namespace common
