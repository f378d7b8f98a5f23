/*
 * Decomposes code points through sorted tables and puts the combining marks that follow a starter
 * (a code point of class 0) into canonical order. A Decomposer buffers marks until the next
 * starter or End shows that none can still move, and Next hands out what is settled. Its indexes
 * keep pos_ <= ready_ <= buf_.size().
 */
#include "common/unicode_nfd.h"

#include <algorithm>
#include <cstdint>

#include "common/utf8.h"

namespace common::utf8 {

namespace {

// Unused slots of to are 0. Lookup is a binary search, so the table must be sorted by cp, and
// entries must be fully decomposed because results are not looked up again.
struct Decomposition {
  char32_t cp;
  char32_t to[4];
};

// Both ends are inclusive; the ranges must ascend without overlapping for the search in
// combiningClass.
struct CombiningRange {
  char32_t first, last;
  uint8_t ccc;
};

#include "common/unicode_nfd_table.inc"

// Hangul syllables decompose by arithmetic, not by table.
constexpr char32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
constexpr char32_t kVCount = 21, kTCount = 28, kNCount = kVCount * kTCount, kSCount = 11172;

uint8_t combiningClass(char32_t cp) {
  const auto* end = std::end(kCombiningClasses);
  const auto* it = std::upper_bound(std::begin(kCombiningClasses), end, cp,
                                    [](char32_t c, const CombiningRange& r) { return c < r.first; });
  if (it == std::begin(kCombiningClasses)) return 0;
  --it;
  return cp <= it->last ? it->ccc : 0;
}

void decomposeOne(char32_t cp, std::u32string& out) {
  if (cp >= kSBase && cp < kSBase + kSCount) {
    // U+D55C gives s = 10588: 10588 / 588 = 18, the rest 4 / 28 = 0, and 10588 % 28 = 4, so
    // U+1112, U+1161, U+11AB. A final remainder of 0 means no trailing consonant.
    const char32_t s = cp - kSBase;
    out.push_back(kLBase + s / kNCount);
    out.push_back(kVBase + (s % kNCount) / kTCount);
    if (s % kTCount != 0) out.push_back(kTBase + s % kTCount);
    return;
  }
  const auto* end = std::end(kDecompositions);
  const auto* it = std::lower_bound(std::begin(kDecompositions), end, cp,
                                    [](const Decomposition& d, char32_t c) { return d.cp < c; });
  if (it == end || it->cp != cp) {
    out.push_back(cp);
    return;
  }
  for (char32_t c : it->to) {
    if (c != 0) out.push_back(c);
  }
}

}  // namespace

void Decomposer::Push(char32_t cp) {
  // Everything was handed out, so the buffer can restart and stays short on long texts.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = ready_ = 0;
  }
  const size_t from = buf_.size();
  decomposeOne(cp, buf_);
  for (size_t k = from; k < buf_.size(); ++k) {
    if (combiningClass(buf_[k]) != 0) continue;
    // Sort before moving ready_, which marks where the pending marks begin. The starter at k is
    // final too, as marks never cross it.
    sortMarks(k);
    ready_ = k + 1;
  }
}

void Decomposer::End() {
  sortMarks(buf_.size());
  ready_ = buf_.size();
}

bool Decomposer::Next(char32_t& out) {
  if (pos_ == ready_) return false;
  out = buf_[pos_++];
  return true;
}

// Canonical order: the combining marks since the last starter, sorted by class, stably.
void Decomposer::sortMarks(size_t end) {
  std::stable_sort(buf_.begin() + static_cast<std::ptrdiff_t>(ready_), buf_.begin() + static_cast<std::ptrdiff_t>(end),
                   [](char32_t a, char32_t b) { return combiningClass(a) < combiningClass(b); });
}

std::string Decompose(std::string_view s) {
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return std::string(s);
  std::string out;
  out.reserve(s.size());
  Decomposer d;
  char32_t c;
  for (size_t i = 0; i < s.size();) {
    d.Push(Next(s, i));
    while (d.Next(c)) Append(out, c);
  }
  d.End();
  while (d.Next(c)) Append(out, c);
  return out;
}

}  // namespace common::utf8
