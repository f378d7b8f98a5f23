#pragma once
// Hub frames (gRPC-Web message framing): a flag byte, a 4-byte big-endian length, the payload.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace korvane::tunnel {

// The largest payload accepted from the hub.
inline constexpr size_t kMaxFramePayload = 4u << 20;
inline constexpr size_t kFrameHeaderBytes = 5;
inline constexpr uint8_t kTrailerFlag = 0x80;
// The buffered reader over the hub's body.
inline constexpr size_t kHubReadBufferBytes = 4096;

// A source of body bytes: Read blocks until at least one byte came; 0 is the end.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual common::Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

// The Go text of a body that ended inside a frame.
inline constexpr std::string_view kUnexpectedEOF = "unexpected EOF";

// A buffered reader over a body; reads as large as its buffer go straight to the caller.
class BufferedReader {
 public:
  explicit BufferedReader(BodyReader& src, size_t size = kHubReadBufferBytes) : src_(src), buf_(size) {}
  // Fills all of `out`. Returns the bytes read before the end: fewer than asked means the body
  // ended there.
  common::Result<size_t> ReadFull(std::span<uint8_t> out);
  // Bytes read from the body and not yet taken.
  size_t Buffered() const { return end_ - pos_; }

 private:
  BodyReader& src_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
};

// One read from the hub: a payload, or the end of the stream (nullopt).
using DecodedFrame = std::optional<std::string>;

// Reads one frame. The end of the stream is the trailer, or a body that ends at a frame
// boundary; a body that ends anywhere inside a frame is "unexpected EOF".
common::Result<DecodedFrame> decodeFrame(BufferedReader& r);

// A frame of ours (flag 0x00) holding `payload`, header and payload in one buffer.
std::string EncodeFrame(std::string_view payload);

}  // namespace korvane::tunnel
