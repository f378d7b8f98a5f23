#include "korvane/internal/tunnel/frame.h"

#include <algorithm>
#include <cstring>

namespace korvane::tunnel {

common::Result<size_t> BufferedReader::ReadFull(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    if (pos_ < end_) {
      size_t n = std::min(end_ - pos_, out.size() - got);
      std::memcpy(out.data() + got, buf_.data() + pos_, n);
      pos_ += n;
      got += n;
      continue;
    }
    size_t want = out.size() - got;
    // A large read skips the buffer: no copy through it for a big payload.
    auto r = want >= buf_.size() ? src_.Read(out.subspan(got)) : src_.Read(buf_);
    if (!r.ok()) return r.error();
    if (*r == 0) break;
    if (want >= buf_.size()) {
      got += *r;
    } else {
      pos_ = 0;
      end_ = *r;
    }
  }
  return got;
}

common::Result<DecodedFrame> decodeFrame(BufferedReader& r) {
  uint8_t head[kFrameHeaderBytes];
  auto n = r.ReadFull(head);
  if (!n.ok()) return n.error();
  if (*n == 0) return DecodedFrame{};
  if (*n < kFrameHeaderBytes) return common::Error::New(std::string(kUnexpectedEOF));
  if (head[0] == kTrailerFlag) return DecodedFrame{};
  uint32_t len = (uint32_t{head[1]} << 24) | (uint32_t{head[2]} << 16) | (uint32_t{head[3]} << 8) | head[4];
  if (len > kMaxFramePayload) return common::Errorf("frame too large: {}", len);
  std::string payload(len, '\0');
  if (len == 0) return DecodedFrame{std::move(payload)};
  auto p = r.ReadFull({reinterpret_cast<uint8_t*>(payload.data()), len});
  if (!p.ok()) return p.error();
  // A header announcing a payload that never comes is a lost frame, not a clean end.
  if (*p < len) return common::Error::New(std::string(kUnexpectedEOF));
  return DecodedFrame{std::move(payload)};
}

std::string EncodeFrame(std::string_view payload) {
  const auto len = static_cast<uint32_t>(payload.size());
  const char head[kFrameHeaderBytes] = {0x00, static_cast<char>(len >> 24), static_cast<char>(len >> 16),
                                        static_cast<char>(len >> 8), static_cast<char>(len)};
  // Reserved, not sized: the payload is copied once and never zeroed first.
  std::string f;
  f.reserve(kFrameHeaderBytes + payload.size());
  f.append(head, kFrameHeaderBytes);
  f.append(payload);
  return f;
}

}  // namespace korvane::tunnel
