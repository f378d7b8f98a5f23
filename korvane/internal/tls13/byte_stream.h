#pragma once
// A blocking, full-duplex byte stream: what our TLS 1.3 client runs over, and what it is once its
// handshake is done. The hub link's transports (plain TCP, OpenSSL's TLS, this client, the REALITY
// dialer) each provide one, and its HTTP/1.1 and HTTP/2 code runs over whichever it is handed.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"

namespace korvane::tls13 {

// One reader and one writer may use a stream at once, from two threads.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Blocks until at least one byte is read; 0 is a clean end of the peer's data.
  virtual common::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes all of `data` or fails.
  virtual common::Error Write(std::span<const uint8_t> data) = 0;
  // Ends both directions; a Read or Write blocked in another thread returns with an error.
  virtual void Close() = 0;
  // The application protocol the handshake settled on ("h2", "http/1.1"); empty when none.
  virtual std::string NegotiatedProtocol() const { return {}; }
};

}  // namespace korvane::tls13
