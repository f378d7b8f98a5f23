#pragma once
// The hub link's transport seam: a blocking, full-duplex byte stream. Plain TCP, OpenSSL's TLS,
// our own TLS 1.3 client and the REALITY wrapper each provide one, and the HTTP/1.1 and HTTP/2
// request code runs over whichever it is handed.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>

#include "common/error.h"

namespace korvane::tunnel {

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

// Opens a stream to host:port; a stop request ends a dial in progress with an error.
using Dialer = std::function<common::Result<std::unique_ptr<ByteStream>>(
    const std::string& host, uint16_t port, std::stop_token stop)>;

}  // namespace korvane::tunnel
