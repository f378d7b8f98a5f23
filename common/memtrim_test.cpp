#include "common/memtrim.h"

#include <gtest/gtest.h>

#include <cstdlib>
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

}  // namespace
}  // namespace common
