#pragma once
// WebSocket connections for both ends (server side from HttpServer, client side from
// DialWebSocket). All writes go through one bounded queue with one write in flight, so a
// sender never blocks on a slow peer; a peer that overruns the queue or stalls a write past
// its bound is closed. No Asio or Beast here.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace common::net {

using namespace std::chrono_literals;

struct WsOptions {
  // Pings go out this often; zero sends none.
  std::chrono::milliseconds pingInterval{0};
  // A ping that has not gone out this long after its write began breaks the connection.
  std::chrono::milliseconds pingWriteTimeout{5s};
  // The connection ends when no pong arrived for this long (only pongs renew it); zero: never.
  std::chrono::milliseconds readTimeout{0};
  // A data message that has not gone out this long after its write began breaks the connection.
  std::chrono::milliseconds writeTimeout{10s};
  size_t maxQueuedMessages = 1024;
  size_t maxQueuedBytes = 16 * 1024 * 1024;
  // Larger incoming messages close the connection.
  size_t maxMessageBytes = 64 * 1024 * 1024;
  // Messages read ahead of the reader; reading pauses beyond this.
  size_t maxReadAhead = 256;
  // ... and at most this many bytes of them (one message may exceed it alone).
  size_t maxReadAheadBytes = 64 * 1024 * 1024;
  // false: read only while Read() waits (pings then go unanswered while nobody reads).
  bool readAhead = true;
  // Called once when a ping could not be written; the connection is then closed.
  std::function<void(const Error&)> onPingError;
};

class WsConn {
 public:
  virtual ~WsConn() = default;
  // Queues one text message and returns at once. Fails when the connection is broken or
  // closed, or when the queue overflows (which breaks and closes it).
  virtual Error Send(std::shared_ptr<const std::string> msg) = 0;
  // Like Send, then waits until the message has been written or the write failed.
  virtual Error SendWait(std::shared_ptr<const std::string> msg) = 0;
  // Waits for the next incoming message (text or binary). Fails once the connection ended.
  virtual Result<std::string> Read() = 0;
  // Ends the connection: pending and later reads and writes fail.
  virtual void Close() = 0;
  virtual bool Closed() const = 0;
  virtual std::string RemoteAddr() const = 0;
};

// Dials ws://host:port/path with extra request headers. The handshake may take `timeout`.
Result<std::shared_ptr<WsConn>> DialWebSocket(std::string_view url,
                                              const std::vector<std::pair<std::string, std::string>>& headers,
                                              const WsOptions& opts,
                                              std::chrono::milliseconds timeout = 45s);

}  // namespace common::net
