#pragma once
// The hub link's HTTP client: one POST whose body streams frames out while the response streams
// frames back, over HTTP/1.1 (chunked) or HTTP/2, on a byte stream from a dialer.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "korvane/internal/tunnel/dialers.h"
#include "korvane/internal/tunnel/frame.h"

namespace korvane::tunnel {

using namespace std::chrono_literals;

// A hub that accepted the connection but never answers is given up after this.
inline constexpr auto kResponseHeadTimeout = 30s;
inline constexpr size_t kMaxIdleConnsPerHost = 4;
inline constexpr auto kIdleConnTimeout = 90s;
// Our receive windows: a 4 MiB frame arrives without a round trip per 64 KiB.
inline constexpr uint32_t kH2StreamWindow = 4u << 20;
inline constexpr uint32_t kH2ConnWindow = 1u << 30;
inline constexpr size_t kMaxResponseHeadBytes = 1u << 20;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request in flight. The response body is read by one thread while another writes the
// request body; Close ends both and wakes them.
class HubExchange : public BodyReader {
 public:
  virtual int Status() const = 0;
  // Hands one frame over whole; returns once the transport has taken all of it.
  virtual common::Error WriteBody(std::span<const uint8_t> frame) = 0;
  // The end of the request body.
  virtual void EndBody() = 0;
  virtual void Close() = 0;
  // Close, and the connection under it is never used again (a hub that stopped reading it).
  virtual void Abandon() { Close(); }
  virtual std::string Protocol() const = 0;  // "HTTP/1.1" or "HTTP/2.0"
};

struct TransportOptions {
  Dialer tlsDialer;  // https; null: PlainTLSDialer()
  Dialer tcpDialer;  // http; null: PlainTCPDialer()
  // Whether an "h2" that the TLS handshake settled on is used.
  bool allowH2 = true;
  std::chrono::milliseconds headTimeout = kResponseHeadTimeout;
};

class HubTransport {
 public:
  explicit HubTransport(TransportOptions opts);
  ~HubTransport();
  // Sends the head of a streaming POST and waits for the response head. Errors read like Go's
  // client: `Post "<url>": <cause>`.
  common::Result<std::unique_ptr<HubExchange>> Post(const std::string& url, const HeaderList& headers,
                                                    std::stop_token stop);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The parts of an http(s) URL the transport needs.
struct HubURL {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  uint16_t port = 0;
  std::string authority;  // host[:port] as written, for Host and :authority
  std::string target;     // path and query, "/" at least
};
common::Result<HubURL> ParseHubURL(const std::string& url);

// HTTP/2 over a connected stream (in http2.cpp).
class H2Conn;
common::Result<std::shared_ptr<H2Conn>> NewH2Conn(std::unique_ptr<ByteStream> stream);
common::Result<std::unique_ptr<HubExchange>> H2Post(const std::shared_ptr<H2Conn>& conn, const HubURL& u,
                                                     const HeaderList& headers, std::stop_token stop,
                                                     std::chrono::milliseconds headTimeout);
// Whether the connection can carry another request (no GOAWAY, not broken).
bool H2Usable(const H2Conn& conn);
void H2Close(H2Conn& conn);
// Whether no stream is open on it.
bool H2Idle(const H2Conn& conn);

}  // namespace korvane::tunnel
