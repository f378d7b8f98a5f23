#include "korvane/internal/ws/sanitize.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "common/utf8.h"

namespace korvane::ws {

namespace json = common::json;

namespace {

// Every replaced code point lies in [kFirst, kLast]; a byte per code point names its text.
constexpr char32_t kFirst = 0x2190;
constexpr char32_t kLast = 0x2612;

constexpr std::array<std::string_view, 13> kTexts = {
    "", "-", "|", "=", "+", "<-", "^", "->", "v", "<CR>", "L", "\u25CF", "[X]",
};

constexpr auto kIndex = [] {
  std::array<uint8_t, kLast - kFirst + 1> t{};
  auto set = [&](char32_t cp, uint8_t text) { t[cp - kFirst] = text; };
  for (char32_t cp : {0x2500, 0x2501, 0x2504, 0x2505, 0x2508, 0x2509, 0x254C, 0x254D}) set(cp, 1);
  for (char32_t cp : {0x2502, 0x2503, 0x2506, 0x2507, 0x250A, 0x250B, 0x254E, 0x254F, 0x2551, 0x2553, 0x2556, 0x2559,
                      0x255C, 0x2565, 0x2568}) {
    set(cp, 2);
  }
  for (char32_t cp : {0x2550, 0x2552, 0x2555, 0x2558, 0x255B, 0x2564, 0x2567}) set(cp, 3);
  for (char32_t cp = 0x250C; cp <= 0x254B; ++cp) set(cp, 4);
  for (char32_t cp : {0x2554, 0x2557, 0x255A, 0x255D, 0x2560, 0x2563, 0x2566, 0x2569, 0x256A, 0x256B, 0x256C}) set(cp, 4);
  for (char32_t cp = 0x256D; cp <= 0x2573; ++cp) set(cp, 4);
  set(0x2190, 5);
  set(0x2191, 6);
  set(0x2192, 7);
  set(0x2193, 8);
  set(0x21B5, 9);
  set(0x23BF, 10);
  set(0x23FA, 11);
  set(0x2612, 12);
  return t;
}();

inline uint8_t indexOf(char32_t cp) { return cp >= kFirst && cp <= kLast ? kIndex[cp - kFirst] : 0; }

// Each text padded to four bytes with its length in the fifth, so that writing one is a single
// fixed-size store.
constexpr auto kPadded = [] {
  std::array<std::array<char, 8>, kTexts.size()> t{};
  for (size_t i = 0; i < kTexts.size(); ++i) {
    for (size_t k = 0; k < kTexts[i].size(); ++k) t[i][k] = kTexts[i][k];
    t[i][4] = static_cast<char>(kTexts[i].size());
  }
  return t;
}();

inline char* putText(char* w, uint8_t t) {
  uint64_t packed;
  std::memcpy(&packed, kPadded[t].data(), 8);
  std::memcpy(w, &packed, 4);
  return w + ((packed >> 32) & 0xFF);
}

// Length of the run of bytes below 0x80 at the start of p, eight at a time.
inline size_t asciiRun(const char* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ULL) break;
  }
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

#ifdef __SSE2__
constexpr size_t kChunk = 16;
// Stores 16 bytes at w and returns how many of them, from the start, are below 0x80.
inline size_t copyChunk(const char* p, char* w) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
  auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
  return high == 0 ? kChunk : static_cast<size_t>(__builtin_ctz(high));
}
#else
constexpr size_t kChunk = 8;
inline size_t copyChunk(const char* p, char* w) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  std::memcpy(w, &word, 8);
  uint64_t high = word & 0x8080808080808080ULL;
  return high == 0 ? kChunk : static_cast<size_t>(__builtin_ctzll(high)) / 8;
}
#endif

inline bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

constexpr std::string_view kMessage = "conversation.message";
constexpr std::string_view kMessageUpdate = "conversation.message_update";

}  // namespace

std::optional<std::string_view> statusLineReplacement(char32_t codePoint) {
  uint8_t i = indexOf(codePoint);
  if (i == 0) return std::nullopt;
  return kTexts[i];
}

std::string& appendRune(std::string& bytes, char32_t codePoint) {
  common::utf8::Append(bytes, codePoint);
  return bytes;
}

bool rewriteStatusLine(std::string_view text, std::string& out) {
  const char* p = text.data();
  const size_t n = text.size();
  size_t i = asciiRun(p, n);
  if (i == n) return false;
  // Written through a pointer with room to spare: every step below writes at most
  // kStepBytes, so the capacity is checked once per step instead of once per byte.
  constexpr size_t kStepBytes = kChunk;
  out.clear();
  out.resize(std::max(n + 8, i + 2 * kStepBytes));
  char* w = out.data() + i;
  char* limit = out.data() + out.size() - kStepBytes;
  std::memcpy(out.data(), p, i);
  while (i < n) {
    if (w > limit) {
      size_t at = static_cast<size_t>(w - out.data());
      out.resize(out.size() * 2);
      w = out.data() + at;
      limit = out.data() + out.size() - kStepBytes;
    }
    auto b0 = static_cast<unsigned char>(p[i]);
    if (b0 < 0x80) {
      if (i + kChunk > n) {
        *w++ = p[i++];
        continue;
      }
      // Whole chunks until one holds a high byte; a store may run past the ASCII run's end,
      // which the next write covers.
      size_t run;
      do {
        if (w > limit) break;
        run = copyChunk(p + i, w);
        w += run;
        i += run;
      } while (run == kChunk && i + kChunk <= n);
      continue;
    }
    // Everything the table replaces is a three-byte sequence led by 0xE2; take those directly.
    if (b0 == 0xE2 && i + 2 < n && continuation(static_cast<unsigned char>(p[i + 1])) &&
        continuation(static_cast<unsigned char>(p[i + 2]))) {
      char32_t cp = 0x2000 | (static_cast<char32_t>(p[i + 1] & 0x3F) << 6) | static_cast<char32_t>(p[i + 2] & 0x3F);
      if (uint8_t t = indexOf(cp)) {
        w = putText(w, t);
      } else {
        std::memcpy(w, p + i, 3);
        w += 3;
      }
      i += 3;
      continue;
    }
    // Other well-formed two- and three-byte sequences are copied as they are (none is in the
    // table); the rest go through the full decoder.
    if (b0 >= 0xC2 && b0 <= 0xDF && i + 1 < n && continuation(static_cast<unsigned char>(p[i + 1]))) {
      std::memcpy(w, p + i, 2);
      w += 2;
      i += 2;
      continue;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF && b0 != 0xE2 && i + 2 < n) {
      auto b1 = static_cast<unsigned char>(p[i + 1]);
      bool ok = continuation(b1) && continuation(static_cast<unsigned char>(p[i + 2])) &&
                (b0 != 0xE0 || b1 >= 0xA0) &&  // not overlong
                (b0 != 0xED || b1 < 0xA0);     // not a surrogate
      if (ok) {
        std::memcpy(w, p + i, 3);
        w += 3;
        i += 3;
        continue;
      }
    }
    // An invalid or cut-off sequence decodes to U+FFFD and uses up one byte.
    size_t start = i;
    char32_t cp = common::utf8::Next(text, i);
    size_t len = i - start;
    if (uint8_t t = indexOf(cp)) {
      w = putText(w, t);
    } else if (cp == common::utf8::kReplacement && len == 1) {
      std::memcpy(w, "\xEF\xBF\xBD", 3);
      w += 3;
    } else {
      // A valid sequence: its own bytes are its encoding.
      switch (len) {
        case 2: std::memcpy(w, p + start, 2); break;
        case 3: std::memcpy(w, p + start, 3); break;
        default: std::memcpy(w, p + start, 4); break;
      }
      w += len;
    }
  }
  out.resize(static_cast<size_t>(w - out.data()));
  return true;
}

std::string sanitizeStatusLine(std::string text) {
  std::string out;
  if (!rewriteStatusLine(text, out)) return text;
  return out;
}

void sanitizeEventInPlace(json::Object* event) {
  if (event == nullptr) return;
  auto m = event->find("method");
  if (m == event->end() || !m->value().is_string()) return;
  std::string_view method = m->value().get_string();
  if (method != kMessage && method != kMessageUpdate) return;
  auto params = event->find("params");
  if (params == event->end() || !params->value().is_object()) return;
  auto& obj = params->value().get_object();
  auto text = obj.find("text");
  if (text == obj.end() || !text->value().is_string()) return;
  std::string out;
  if (rewriteStatusLine(text->value().get_string(), out)) text->value().get_string() = out;
}

}  // namespace korvane::ws
