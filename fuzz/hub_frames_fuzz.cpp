// The hub's body as the tunnel client reads it: frames through the buffered reader, the body
// arriving in pieces of any size. The decoder never takes more bytes than the body has, each
// frame it gives is the payload of the bytes it took, and a payload re-encodes to those bytes.
#include <algorithm>
#include <cstring>

#include "fuzz/fuzz_check.h"
#include "korvane/internal/tunnel/frame.h"

namespace tunnel = korvane::tunnel;
using korv::fuzz::Check;

namespace {

// Hands the body out in pieces whose sizes the input chooses.
class PiecewiseBody : public tunnel::BodyReader {
 public:
  PiecewiseBody(std::string_view body, std::string_view pieces) : body_(body), pieces_(pieces) {}
  common::Result<size_t> Read(std::span<uint8_t> buf) override {
    Check(!buf.empty(), "a read asks for at least one byte");
    if (pos_ == body_.size()) return size_t{0};
    size_t piece = 1;
    if (!pieces_.empty()) {
      piece = static_cast<uint8_t>(pieces_[0]) + size_t{1};
      pieces_.remove_prefix(1);
    } else {
      piece = body_.size();
    }
    size_t n = std::min({piece, buf.size(), body_.size() - pos_});
    std::memcpy(buf.data(), body_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  size_t delivered() const { return pos_; }

 private:
  std::string_view body_;
  std::string_view pieces_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korv::fuzz::Input in(data, size);
  // A few bytes of piece sizes ahead of the body, their count first.
  size_t nPieces = in.Byte() % 16;
  std::string_view rest = in.Rest();
  nPieces = std::min(nPieces, rest.size());
  std::string_view pieces = rest.substr(0, nPieces);
  std::string_view body = rest.substr(nPieces);

  PiecewiseBody src(body, pieces);
  tunnel::BufferedReader reader(src);
  size_t pos = 0;  // where the next frame starts in the body
  for (;;) {
    auto frame = tunnel::decodeFrame(reader);
    Check(src.delivered() <= body.size(), "no byte past the body is read");
    if (!frame.ok()) {
      // Only a body that ends inside a frame, or a header over the limit, is an error.
      Check(pos + tunnel::kFrameHeaderBytes > body.size() || frame.error().Message().starts_with("frame too large") ||
                frame.error().Message() == tunnel::kUnexpectedEOF,
            "an error is a cut frame or an oversized one", frame.error().Message());
      return 0;
    }
    if (!*frame) {
      Check(pos == body.size() || static_cast<uint8_t>(body[pos]) == tunnel::kTrailerFlag,
            "the stream ends at the body's end or at a trailer");
      return 0;
    }
    const std::string& payload = **frame;
    Check(payload.size() <= tunnel::kMaxFramePayload, "a payload is within the limit");
    size_t took = tunnel::kFrameHeaderBytes + payload.size();
    Check(pos + took <= body.size(), "a frame lies inside the body");
    std::string wire(body.substr(pos, took));
    wire[0] = 0x00;  // the flag byte is ours to choose on the way out
    Check(tunnel::EncodeFrame(payload) == wire, "a payload re-encodes to the bytes it came from");
    pos += took;
  }
}
