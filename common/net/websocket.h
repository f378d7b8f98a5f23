#pragma once
// WebSocket connections for both ends (server side from HttpServer, client side from
// DialWebSocket). All writes go through one queue with one write in flight. Messages that
// others produce (events) never block their sender: a peer that lets more of them pile up
// than the bound is closed (close 1013 first). A connection's own replies instead hold up its
// replier, and so the reading of its next requests. A peer that stalls a write past its bound
// is closed. No Asio or Beast here.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace common::net {

using namespace std::chrono_literals;

// Below this a message is read without asking the read budget: requests such as pings are
// never held up by large messages of other connections.
inline constexpr size_t kSmallMessageBytes = 64 * 1024;
// A read buffer that grew past this for one message is given back after it.
inline constexpr size_t kKeepReadBufferBytes = 64 * 1024;
// The read budget of every connection that names no other.
inline constexpr size_t kProcessReadBudgetBytes = 256u << 20;

// What a connection bounds when its options name no other value (see WsOptions).
inline constexpr auto kWsPingWriteTimeout = 5s;
inline constexpr auto kWsWriteTimeout = 10s;
inline constexpr auto kWsCloseTimeout = 5s;
inline constexpr size_t kWsMaxQueuedMessages = 1024;
inline constexpr size_t kWsMaxQueuedBytes = 16u << 20;
inline constexpr size_t kWsMaxQueuedReplies = 64;
inline constexpr size_t kWsMaxQueuedReplyBytes = 16u << 20;
inline constexpr size_t kWsMaxMessageBytes = 64u << 20;
inline constexpr size_t kWsMaxReadAhead = 256;  // messages
inline constexpr size_t kWsMaxReadAheadBytes = 64u << 20;
// A dial's handshake may take this long.
inline constexpr auto kWsDialTimeout = 45s;

// Room for incoming messages, shared by connections. A message that grows past
// kSmallMessageBytes takes room for a whole message (the connection's message limit) before its
// connection reads on; when there is none, that connection stops reading until another's
// message has been taken by its reader. Reserving whole messages means no two connections can
// each hold part of the room and wait for the rest.
class ReadBudget {
 public:
  explicit ReadBudget(size_t bytes) : limit_(bytes) {}
  size_t Limit() const { return limit_; }
  size_t InUse() const;
  // Connections whose reading waits for room.
  size_t Waiting() const;
  // Takes n bytes now (true), or calls `granted` once they have been taken for the caller
  // (false), from the thread that gave them back.
  bool Take(size_t n, std::function<void()> granted);
  void Give(size_t n);

 private:
  const size_t limit_;
  mutable std::mutex mu_;
  size_t used_ = 0;
  std::deque<std::pair<size_t, std::function<void()>>> waiters_;
};
std::shared_ptr<ReadBudget> ProcessReadBudget();

// Bytes that the read buffers of all connections hold now.
size_t ReadBufferBytes();

struct WsOptions {
  // Pings go out this often; zero sends none.
  std::chrono::milliseconds pingInterval{0};
  // A ping that has not gone out this long after its write began breaks the connection.
  std::chrono::milliseconds pingWriteTimeout{kWsPingWriteTimeout};
  // The connection ends when no pong arrived for this long (only pongs renew it); zero: never.
  std::chrono::milliseconds readTimeout{0};
  // A data message that has not gone out this long after its write began breaks the connection.
  std::chrono::milliseconds writeTimeout{kWsWriteTimeout};
  // Bound on queued messages from Send (replies and pings do not count); one message alone may
  // exceed the byte bound.
  size_t maxQueuedMessages = kWsMaxQueuedMessages;
  size_t maxQueuedBytes = kWsMaxQueuedBytes;
  // SendReply waits while this many replies (or bytes of them) are unwritten.
  size_t maxQueuedReplies = kWsMaxQueuedReplies;
  size_t maxQueuedReplyBytes = kWsMaxQueuedReplyBytes;
  // After a close frame has been queued, the socket is closed at the latest this much later.
  std::chrono::milliseconds closeTimeout{kWsCloseTimeout};
  // Null: the process's budget.
  std::shared_ptr<ReadBudget> readBudget;
  // Larger incoming messages close the connection.
  size_t maxMessageBytes = kWsMaxMessageBytes;
  // Dials: runs with the connected socket once the TCP connection is made, before a byte of the
  // handshake is sent; an error ends the dial with it. Tells whether the peer may see the
  // request's headers.
  std::function<Error(int fd)> beforeHandshake;
  // Messages read ahead of the reader; reading pauses beyond this.
  size_t maxReadAhead = kWsMaxReadAhead;
  // ... and at most this many bytes of them (one message may exceed it alone).
  size_t maxReadAheadBytes = kWsMaxReadAheadBytes;
  // false: read only while Read() waits (pings then go unanswered while nobody reads).
  bool readAhead = true;
  // Called once when a ping could not be written; the connection is then closed.
  std::function<void(const Error&)> onPingError;
  // Called on the I/O thread with each whole incoming message, in order, before it is queued
  // for Read; a message it returns true for is its own and never reaches Read. Must not block.
  std::function<bool(const std::string&)> takeMessage;
  // Called on the I/O thread with an incoming message while a reader waits in Read with
  // nothing queued before it and the replies have room, so that answering here keeps the order
  // of replies. A reply it returns is written from the I/O thread at once and the message never
  // reaches Read; null leaves the message to Read. Must be quick and must not block.
  std::function<std::shared_ptr<const std::string>(const std::string&)> answerInline;
};

class WsConn {
 public:
  virtual ~WsConn() = default;
  // Queues one text message and returns at once. Fails when the connection is broken or
  // closed, or when the queue overflows (which closes it with close 1013).
  virtual Error Send(std::shared_ptr<const std::string> msg) = 0;
  // Queues a reply: it never overflows the queue, but waits while the connection's earlier
  // replies are still unwritten (see WsOptions::maxQueuedReplies). Not on an I/O thread.
  virtual Error SendReply(std::shared_ptr<const std::string> msg) = 0;
  // Like SendReply, then waits until the message has been written or the write failed.
  virtual Error SendWait(std::shared_ptr<const std::string> msg) = 0;
  // Waits for the next incoming message (text or binary). Fails once the connection ended.
  virtual Result<std::string> Read() = 0;
  // Read without the wait: nothing when no message is queued and the connection is up.
  virtual std::optional<Result<std::string>> TryRead() = 0;
  // Takes no further messages from the peer: Read still hands out those already read, then
  // fails with "connection draining". A message that completes later is dropped unread, as if
  // it had never been sent.
  virtual void StopReading() = 0;
  // Writes what is queued, then the close frame, and waits until the socket is closed (bounded
  // by the write and close timeouts). Nothing more is queued meanwhile.
  virtual void CloseWhenWritten(uint16_t code, std::string reason) = 0;
  // Ends the connection: pending and later reads and writes fail.
  virtual void Close() = 0;
  virtual bool Closed() const = 0;
  virtual std::string RemoteAddr() const = 0;
};

// Dials ws://host:port/path with extra request headers. The handshake may take `timeout`; a stop
// request on `stop` ends the dial at once with "context canceled".
Result<std::shared_ptr<WsConn>> DialWebSocket(std::string_view url,
                                              const std::vector<std::pair<std::string, std::string>>& headers,
                                              const WsOptions& opts,
                                              std::chrono::milliseconds timeout = kWsDialTimeout, std::stop_token stop = {});

}  // namespace common::net
