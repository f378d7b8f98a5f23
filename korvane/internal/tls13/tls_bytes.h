#pragma once
// Big-endian writing and bounds-checked reading of TLS's length-prefixed structures.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace korvane::tls13::tls {

class Writer {
 public:
  void u8(uint8_t v) { b_.push_back(v); }
  void u16(uint16_t v) {
    b_.push_back(static_cast<uint8_t>(v >> 8));
    b_.push_back(static_cast<uint8_t>(v));
  }
  void u24(uint32_t v) {
    b_.push_back(static_cast<uint8_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  void bytes(std::span<const uint8_t> s) { b_.insert(b_.end(), s.begin(), s.end()); }
  void bytes(std::string_view s) { b_.insert(b_.end(), s.begin(), s.end()); }
  // Opens a length prefix of `width` bytes, filled in by close().
  size_t open(int width) {
    size_t at = b_.size();
    b_.insert(b_.end(), static_cast<size_t>(width), 0);
    return at | static_cast<size_t>(width) << 56;
  }
  void close(size_t mark) {
    size_t width = mark >> 56, at = mark & ((size_t{1} << 56) - 1);
    size_t len = b_.size() - at - width;
    for (size_t i = 0; i < width; i++) b_[at + width - 1 - i] = static_cast<uint8_t>(len >> (8 * i));
  }
  size_t size() const { return b_.size(); }
  std::vector<uint8_t>& data() { return b_; }

 private:
  std::vector<uint8_t> b_;
};

// Reads fail softly: once a read runs past the end, ok() is false and every value is zero.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> s) : s_(s) {}
  bool ok() const { return ok_; }
  bool empty() const { return s_.empty(); }
  size_t left() const { return s_.size(); }
  uint32_t u(int width) {
    if (!need(static_cast<size_t>(width))) return 0;
    uint32_t v = 0;
    for (int i = 0; i < width; i++) v = v << 8 | s_[static_cast<size_t>(i)];
    s_ = s_.subspan(static_cast<size_t>(width));
    return v;
  }
  uint8_t u8() { return static_cast<uint8_t>(u(1)); }
  uint16_t u16() { return static_cast<uint16_t>(u(2)); }
  uint32_t u24() { return u(3); }
  std::span<const uint8_t> take(size_t n) {
    if (!need(n)) return {};
    auto out = s_.first(n);
    s_ = s_.subspan(n);
    return out;
  }
  // A block behind a length prefix of `width` bytes.
  Reader block(int width) {
    size_t n = u(width);
    return Reader(take(n), ok_);
  }

 private:
  Reader(std::span<const uint8_t> s, bool ok) : s_(s), ok_(ok) {}
  bool need(size_t n) {
    if (ok_ && s_.size() >= n) return true;
    ok_ = false;
    s_ = {};
    return false;
  }
  std::span<const uint8_t> s_;
  bool ok_ = true;
};

}  // namespace korvane::tls13::tls
