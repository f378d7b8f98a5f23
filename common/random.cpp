/*
 * Fills buffers from the kernel's random source and turns the bytes into text. RandomHex and
 * NewUUID both draw through RandomBytes, which fills the whole buffer or aborts the process, so
 * neither has a failure to report.
 */
#include "common/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

namespace common {

void RandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no entropy source: nothing safe to hand out
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

std::string RandomHex(size_t nbytes) {
  static const char* hex = "0123456789abcdef";
  std::string raw(nbytes, '\0');
  RandomBytes(raw.data(), nbytes);
  std::string out;
  out.reserve(nbytes * 2);
  for (unsigned char c : raw) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0xF]);
  }
  return out;
}

std::string NewUUID() {
  unsigned char b[16];
  RandomBytes(b, sizeof b);
  // Sets the version and variant bits and keeps the rest random: 0xAB in byte 6 becomes 0x4B, and
  // 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  auto be = [&](int from, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | b[from + i];
    return v;
  };
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", be(0, 4), be(4, 2), be(6, 2), be(8, 2), be(10, 6));
}

}  // namespace common
