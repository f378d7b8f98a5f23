#include "korvane/internal/ws/sanitize.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#define KORV_UTF8_BLOCKS 1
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
constexpr size_t kWideChunk = 64;
// Stores kWideChunk bytes at w; returns a mask with a bit set for each byte >= 0x80.
inline uint64_t copyWideChunk(const char* p, char* w) {
  __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
  __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w), a);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 16), b);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 32), c);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 48), d);
  if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0) return 0;
  return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(a))) |
         static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(b))) << 16 |
         static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(c))) << 32 |
         static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(d))) << 48;
}
// Stores kChunk bytes at w; returns a mask with a bit set for each byte >= 0x80.
inline unsigned copyChunk(const char* p, char* w) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
  return static_cast<unsigned>(_mm_movemask_epi8(v));
}
inline size_t firstHigh(unsigned mask) { return static_cast<size_t>(__builtin_ctz(mask)); }
#else
constexpr size_t kChunk = 8;
constexpr size_t kWideChunk = 8;
inline uint64_t copyChunk(const char* p, char* w) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  std::memcpy(w, &word, 8);
  return word & 0x8080808080808080ULL;
}
inline size_t firstHigh(uint64_t mask) { return static_cast<size_t>(__builtin_ctzll(mask)) / 8; }
// A bit per byte, as the wide chunks of SSE2 have it.
inline uint64_t copyWideChunk(const char* p, char* w) {
  uint64_t high = copyChunk(p, w);
  return high == 0 ? 0 : uint64_t{1} << firstHigh(high);
}
#endif

inline bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The range a well-formed sequence allows for its second byte, by lead byte (an empty one for
// a byte that never leads): no overlong forms, no surrogates, nothing past U+10FFFF.
struct SecondByte {
  unsigned char lo, hi;
};
constexpr auto kSecond = [] {
  std::array<SecondByte, 256> t{};
  t.fill({0xFF, 0x00});
  for (int b = 0xC2; b <= 0xF4; ++b) t[b] = {0x80, 0xBF};
  t[0xE0] = {0xA0, 0xBF};
  t[0xED] = {0x80, 0x9F};
  t[0xF0] = {0x90, 0xBF};
  t[0xF4] = {0x80, 0x8F};
  return t;
}();

// Bytes a step may store at most (a four-byte text or sequence) and the most it can grow the
// output by (one invalid byte becomes three).
constexpr size_t kStepStore = 4;
constexpr size_t kStepGrowth = 2;

// Makes room for at least as much again as `out` holds, keeping what is written up to w (the
// string's size counts only what is set, so that is set first); returns w in the new buffer.
// Out of line: a cursor whose address is passed anywhere cannot keep its fields in registers.
[[gnu::noinline]] char* growOutput(json::bj::string& out, char* w) {
  size_t at = static_cast<size_t>(w - out.data());
  out.grow(at - out.size());
  out.reserve(out.capacity() * 2);
  return out.data() + at;
}

// The rewrite in progress: input left in [s, end), output written up to w, into the spare
// capacity of `out` (its size is set once at the end). ASCII maps byte for byte, so keeping at
// least as much room ahead of w as input is left lets whole chunks be stored unchecked; the
// room is checked once per non-ASCII character. Work on a local copy: stores through a char
// pointer could alias a cursor whose address is known elsewhere, which would keep its fields
// out of registers.
struct Cursor {
  const char* s;
  const char* end;
  json::bj::string* out;
  char* w;
  char* wend;

  [[gnu::always_inline]] void roomForStep() {
    if (static_cast<size_t>(wend - w) >= static_cast<size_t>(end - s) + kStepStore + kStepGrowth) [[likely]] {
      return;
    }
    w = growOutput(*out, w);
    wend = out->data() + out->capacity();
  }
};

// The run of ASCII at c.s, whole chunks until one holds a high byte; a store may run past the
// run's end, which the next write covers.
[[gnu::always_inline]] inline void asciiStep(Cursor& c) {
  const char* s = c.s;
  char* w = c.w;
  const char* const end = c.end;
  while (static_cast<size_t>(end - s) >= kWideChunk) {
    if (uint64_t high = copyWideChunk(s, w)) {
      size_t k = static_cast<size_t>(__builtin_ctzll(high));
      c.s = s + k;
      c.w = w + k;
      return;
    }
    s += kWideChunk;
    w += kWideChunk;
  }
  for (;;) {
    if (static_cast<size_t>(end - s) < kChunk) {
      while (s < end && static_cast<unsigned char>(*s) < 0x80) *w++ = *s++;
      break;
    }
    if (auto high = copyChunk(s, w)) {
      size_t k = firstHigh(high);
      s += k;
      w += k;
      break;
    }
    s += kChunk;
    w += kChunk;
  }
  c.s = s;
  c.w = w;
}

// One character led by a byte >= 0x80: replaced, copied, or one U+FFFD for a byte that starts
// no well-formed sequence.
[[gnu::always_inline]] inline void multiByteStep(Cursor& c) {
  c.roomForStep();
  const char* const s = c.s;
  char* const w = c.w;
  auto b0 = static_cast<unsigned char>(s[0]);
  const size_t left = static_cast<size_t>(c.end - s);
  // Everything the table replaces is a three-byte sequence led by 0xE2: those first.
  if (b0 == 0xE2 && left >= 3 && continuation(static_cast<unsigned char>(s[1])) &&
      continuation(static_cast<unsigned char>(s[2]))) {
    char32_t cp = 0x2000 | (static_cast<char32_t>(s[1] & 0x3F) << 6) | static_cast<char32_t>(s[2] & 0x3F);
    if (uint8_t t = indexOf(cp)) {
      c.w = putText(w, t);
    } else {
      std::memcpy(w, s, 3);
      c.w = w + 3;
    }
    c.s = s + 3;
    return;
  }
  const SecondByte second = kSecond[b0];
  auto b1 = left > 1 ? static_cast<unsigned char>(s[1]) : 0;
  size_t used = 1, wrote = 3;
  if (b1 < second.lo || b1 > second.hi) {
    std::memcpy(w, "\xEF\xBF\xBD", 3);
  } else if (b0 < 0xE0) {
    std::memcpy(w, s, 2);
    used = wrote = 2;
  } else if (left < 3 || !continuation(static_cast<unsigned char>(s[2]))) {
    std::memcpy(w, "\xEF\xBF\xBD", 3);
  } else if (b0 < 0xF0) {
    std::memcpy(w, s, 3);
    used = wrote = 3;
  } else if (left < 4 || !continuation(static_cast<unsigned char>(s[3]))) {
    std::memcpy(w, "\xEF\xBF\xBD", 3);
  } else {
    std::memcpy(w, s, 4);
    used = wrote = 4;
  }
  c.s = s + used;
  c.w = w + wrote;
}

// Steps until c.s reaches `stop` (a step may end past it).
[[gnu::always_inline]] inline void steps(Cursor& c, const char* stop) {
  while (c.s < stop) {
    if (static_cast<unsigned char>(*c.s) < 0x80) {
      asciiStep(c);
    } else {
      multiByteStep(c);
    }
  }
}

#ifdef KORV_UTF8_BLOCKS
// Sixteen bytes at a time: a block that is well-formed UTF-8 and holds nothing the table
// replaces is copied whole; any other block goes through the steps above. Validation after
// Keiser and Lemire's three-table lookup, which flags each bad pair of neighbouring bytes.
constexpr uint8_t kTooShort = 1 << 0;
constexpr uint8_t kTooLong = 1 << 1;
constexpr uint8_t kOverlong3 = 1 << 2;
constexpr uint8_t kTooLarge = 1 << 3;
constexpr uint8_t kSurrogate = 1 << 4;
constexpr uint8_t kOverlong2 = 1 << 5;
constexpr uint8_t kTooLarge1000 = 1 << 6;
constexpr uint8_t kOverlong4 = 1 << 6;
constexpr uint8_t kTwoConts = 1 << 7;
constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

#define KORV_B(x) static_cast<char>(x)
__attribute__((target("ssse3"))) inline __m128i badPairs(__m128i v, __m128i prev) {
  const __m128i low4 = _mm_set1_epi8(0x0F);
  const __m128i byte1High = _mm_setr_epi8(
      KORV_B(kTooLong), KORV_B(kTooLong), KORV_B(kTooLong), KORV_B(kTooLong), KORV_B(kTooLong), KORV_B(kTooLong),
      KORV_B(kTooLong), KORV_B(kTooLong), KORV_B(kTwoConts), KORV_B(kTwoConts), KORV_B(kTwoConts), KORV_B(kTwoConts),
      KORV_B(kTooShort | kOverlong2), KORV_B(kTooShort), KORV_B(kTooShort | kOverlong3 | kSurrogate),
      KORV_B(kTooShort | kTooLarge | kTooLarge1000 | kOverlong4));
  constexpr uint8_t kLarge = kCarry | kTooLarge | kTooLarge1000;
  const __m128i byte1Low = _mm_setr_epi8(
      KORV_B(kCarry | kOverlong3 | kOverlong2 | kOverlong4), KORV_B(kCarry | kOverlong2), KORV_B(kCarry),
      KORV_B(kCarry), KORV_B(kCarry | kTooLarge), KORV_B(kLarge), KORV_B(kLarge), KORV_B(kLarge), KORV_B(kLarge),
      KORV_B(kLarge), KORV_B(kLarge), KORV_B(kLarge), KORV_B(kLarge), KORV_B(kLarge | kSurrogate), KORV_B(kLarge),
      KORV_B(kLarge));
  constexpr uint8_t kCont = kTooLong | kOverlong2 | kTwoConts;
  const __m128i byte2High = _mm_setr_epi8(
      KORV_B(kTooShort), KORV_B(kTooShort), KORV_B(kTooShort), KORV_B(kTooShort), KORV_B(kTooShort),
      KORV_B(kTooShort), KORV_B(kTooShort), KORV_B(kTooShort), KORV_B(kCont | kOverlong3 | kTooLarge1000 | kOverlong4),
      KORV_B(kCont | kOverlong3 | kTooLarge), KORV_B(kCont | kSurrogate | kTooLarge),
      KORV_B(kCont | kSurrogate | kTooLarge), KORV_B(kTooShort), KORV_B(kTooShort), KORV_B(kTooShort),
      KORV_B(kTooShort));
  __m128i prev1 = _mm_alignr_epi8(v, prev, 15);
  __m128i special = _mm_and_si128(
      _mm_shuffle_epi8(byte1High, _mm_and_si128(_mm_srli_epi16(prev1, 4), low4)),
      _mm_and_si128(_mm_shuffle_epi8(byte1Low, _mm_and_si128(prev1, low4)),
                    _mm_shuffle_epi8(byte2High, _mm_and_si128(_mm_srli_epi16(v, 4), low4))));
  // Third and fourth bytes of longer sequences must be continuations, and only they.
  __m128i prev2 = _mm_alignr_epi8(v, prev, 14);
  __m128i prev3 = _mm_alignr_epi8(v, prev, 13);
  __m128i must23 = _mm_or_si128(_mm_subs_epu8(prev2, _mm_set1_epi8(KORV_B(0xE0 - 0x80))),
                                _mm_subs_epu8(prev3, _mm_set1_epi8(KORV_B(0xF0 - 0x80))));
  __m128i bad = _mm_xor_si128(_mm_and_si128(must23, _mm_set1_epi8(KORV_B(0x80))), special);
  // Whatever the table replaces starts 0xE2 0x86..0x98.
  __m128i afterE2 = _mm_cmpeq_epi8(prev1, _mm_set1_epi8(KORV_B(0xE2)));
  __m128i inRange = _mm_cmpeq_epi8(_mm_min_epu8(_mm_max_epu8(v, _mm_set1_epi8(KORV_B(0x86))),
                                                _mm_set1_epi8(KORV_B(0x98))),
                                   v);
  return _mm_or_si128(bad, _mm_and_si128(afterE2, inRange));
}
#undef KORV_B

// The start of a sequence that began before c.s and may not end before it: c.s less its bytes
// already passed (0 to 3).
inline size_t openSequenceBytes(const Cursor& c) {
  for (size_t j = 1; j <= 3; ++j) {
    auto b = static_cast<unsigned char>(c.s[-static_cast<ptrdiff_t>(j)]);
    if (b < 0x80) return 0;
    if (b >= 0xC0) {
      size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      return len > j ? j : 0;
    }
  }
  return 0;
}

// From a point where a character starts. Blocks copied whole are well-formed up to a sequence
// that may continue in the next block, so a block that cannot be copied goes back to that
// sequence's start (its bytes were copied as they are) and steps from there.
__attribute__((target("ssse3"))) Cursor blockSteps(Cursor c) {
  const __m128i zero = _mm_setzero_si128();
  __m128i prev = zero;
  bool prevASCII = true;
  while (static_cast<size_t>(c.end - c.s) >= kChunk) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.s));
    const auto first = static_cast<unsigned char>(*c.s);
    if (prevASCII && (first < 0x80 || first == 0xE2)) {
      // At a character's start: ASCII up to the next high byte; what the table replaces (and
      // the punctuation that shares its lead byte) one character at a time, as it comes in runs.
      if (first < 0x80) {
        asciiStep(c);
      } else {
        while (c.s < c.end && static_cast<unsigned char>(*c.s) >= 0x80) multiByteStep(c);
      }
      prev = zero;
      continue;
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(badPairs(v, prev), zero)) != 0xFFFF) {
      const char* stop = c.s + kChunk;
      if (!prevASCII) {
        size_t back = openSequenceBytes(c);
        c.s -= back;
        c.w -= back;
      }
      steps(c, stop);
      while (c.s < c.end && static_cast<unsigned char>(*c.s) >= 0x80) multiByteStep(c);
      // The steps end where a character starts: the next block begins afresh.
      prev = zero;
      prevASCII = true;
      continue;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(c.w), v);
    c.s += kChunk;
    c.w += kChunk;
    prev = v;
    prevASCII = _mm_movemask_epi8(v) == 0;
  }
  if (!prevASCII) {
    size_t back = openSequenceBytes(c);
    c.s -= back;
    c.w -= back;
  }
  return c;
}

const bool kHaveBlocks = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3") != 0;
}();
#endif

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

bool rewriteStatusLine(std::string_view text, json::bj::string& out) {
  const size_t n = text.size();
  const size_t lead = asciiRun(text.data(), n);
  if (lead == n) return false;
  out.clear();
  out.reserve(n + kChunk + kStepStore + kStepGrowth);
  std::memcpy(out.data(), text.data(), lead);
  Cursor c{text.data() + lead, text.data() + n, &out, out.data() + lead, out.data() + out.capacity()};
#ifdef KORV_UTF8_BLOCKS
  if (kHaveBlocks) c = blockSteps(c);
#endif
  steps(c, c.end);
  out.grow(static_cast<size_t>(c.w - out.data()) - out.size());
  return true;
}

std::string sanitizeStatusLine(std::string text) {
  json::bj::string out;
  if (!rewriteStatusLine(text, out)) return text;
  return std::string(out);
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
  json::bj::string out(text->value().storage());
  if (rewriteStatusLine(text->value().get_string(), out)) text->value().get_string() = std::move(out);
}

}  // namespace korvane::ws
