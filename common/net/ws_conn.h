#pragma once
// Inside the net layer only: the Beast-backed WebSocket connection. Its concerns are in files of
// their own: the queue, the timers and the end (ws_conn.cpp), the direct writer
// (ws_direct_write.cpp), the read side (ws_read.cpp), the dialer (ws_dial.cpp).
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>

#include "common/net/socket_util.h"
#include "common/net/websocket.h"

namespace common::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// Bytes read per step, so that a message's room is asked for before it is read far.
inline constexpr size_t kReadStepBytes = kSmallMessageBytes;
// A client masks what it sends through a buffer of this many bytes, one socket write per
// buffer: Beast's default of 4 KiB would make a 4 MiB message a thousand writes.
inline constexpr size_t kClientWriteBufferBytes = 64 * 1024;
// Larger messages always go through the queue: a direct write is for the small ones whose
// latency counts, and it rarely leaves a rest for the strand.
inline constexpr size_t kDirectWriteBytes = kSmallMessageBytes;
// Client masking keys taken from the system's randomness at once.
inline constexpr size_t kMaskBatch = 64;
// A close frame's reason holds at most this many bytes.
inline constexpr size_t kMaxCloseReasonBytes = 123;
// CloseWhenWritten waits for the write and close bounds and this much more, for a loop that
// has stopped.
inline constexpr auto kCloseWaitSlack = std::chrono::seconds(1);
// Threads of the pool that carries client connections.
inline constexpr int kClientIOThreads = 2;

// Moves what ReadBufferBytes counts for one connection's buffer from `held` bytes to `now`.
void CountReadBuffer(size_t held, size_t now);

// A connection's read buffer, a string underneath: a large message leaves as that string, not
// as a copy of it.
class MessageBuffer {
 public:
  using const_buffers_type = asio::const_buffer;
  using mutable_buffers_type = asio::mutable_buffer;

  size_t size() const { return size_; }
  size_t max_size() const { return s_.max_size(); }
  size_t capacity() const { return s_.capacity(); }
  const_buffers_type data() const { return {s_.data(), size_}; }
  mutable_buffers_type data() { return {s_.data(), size_}; }
  // The string's length is the most ever prepared, so a read step fills no bytes that it had before.
  mutable_buffers_type prepare(size_t n) {
    if (n > max_size() - size_) throw std::length_error("websocket read buffer overflow");
    if (s_.size() < size_ + n) s_.resize(size_ + n);
    return {s_.data() + size_, n};
  }
  void commit(size_t n) { size_ += std::min(n, s_.size() - size_); }
  void consume(size_t n) {
    n = std::min(n, size_);
    s_.erase(0, n);
    size_ -= n;
  }
  void reserve(size_t n) { s_.reserve(n); }
  // What was read, the buffer left empty. A large one takes the storage along; a small one is
  // copied so that its message holds no more memory than it needs, and the buffer is kept.
  std::string take(size_t keepBytes) {
    std::string out;
    if (s_.capacity() > keepBytes) {
      out = std::move(s_);
      out.resize(size_);
      s_ = std::string();
    } else {
      out.assign(s_.data(), size_);
    }
    size_ = 0;
    return out;
  }

 private:
  std::string s_;
  size_t size_ = 0;
};

// What keeps frames whole on a socket that two kinds of writer share: the stream's own writes
// (on the strand: messages, pings, and the pongs and close replies of its reads) and whole small
// frames a sender writes straight from its own thread (WsConnImpl::trySendDirect).
struct WireState {
  std::mutex mu;
  int fd = -1;                 // set once the connection has started
  bool closed = false;         // the socket is being closed: no direct write any more
  bool streamWriting = false;  // a write of the stream is in flight or has bytes left
  bool rest = false;           // a frame written directly has bytes left, written on the strand
  std::function<void()> held;  // the stream's write that waits for `rest`
  // Client masking keys, taken from the system's randomness a batch at a time.
  std::array<uint32_t, kMaskBatch> masks{};
  size_t nextMask = masks.size();
};

// The socket under a connection's WebSocket stream: the stream's writes wait while a frame
// written directly is partly out, and direct writes wait while one of the stream's is.
class WireSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;

  explicit WireSocket(tcp::socket s) : sock_(std::move(s)) {}
  executor_type get_executor() noexcept { return sock_.get_executor(); }
  tcp::socket& next_layer() noexcept { return sock_; }
  const tcp::socket& next_layer() const noexcept { return sock_; }
  WireState& wire() noexcept { return wire_; }
  // Ends direct writes before the socket goes.
  void closeForDirect() {
    std::lock_guard lock(wire_.mu);
    wire_.closed = true;
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& b, Token&& token) {
    return sock_.async_read_some(b, std::forward<Token>(token));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& b, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const ConstBuffers& buffers) { startWrite(buffers, std::move(handler)); }, token, b);
  }

 private:
  // Strand.
  template <class ConstBuffers, class Handler>
  void startWrite(const ConstBuffers& buffers, Handler handler) {
    std::unique_lock lock(wire_.mu);
    if (wire_.rest) {
      auto h = std::make_shared<Handler>(std::move(handler));
      wire_.held = [this, buffers, h] { startWrite(buffers, std::move(*h)); };
      return;
    }
    wire_.streamWriting = true;
    lock.unlock();
    const size_t total = asio::buffer_size(buffers);
    sock_.async_write_some(buffers, [this, total, handler = std::move(handler)](const boost::system::error_code& ec,
                                                                                size_t n) mutable {
      // A short write is followed by the write of the rest: the frame is not whole yet.
      if (ec || n >= total) {
        std::lock_guard l(wire_.mu);
        wire_.streamWriting = false;
      }
      std::move(handler)(ec, n);
    });
  }

  tcp::socket sock_;
  WireState wire_;
};

void teardown(beast::role_type role, WireSocket& s, boost::system::error_code& ec);
template <class Handler>
void async_teardown(beast::role_type role, WireSocket& s, Handler&& handler) {
  s.closeForDirect();
  beast::websocket::async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

class WsConnImpl : public WsConn, public std::enable_shared_from_this<WsConnImpl> {
 public:
  // The socket's executor must be a strand: every operation on the stream runs there.
  WsConnImpl(tcp::socket sock, WsOptions opts, bool client);
  ~WsConnImpl() override;

  Error Send(std::shared_ptr<const std::string> msg) override;
  Error SendReply(std::shared_ptr<const std::string> msg) override;
  Error SendWait(std::shared_ptr<const std::string> msg) override;
  Result<std::string> Read() override;
  std::optional<Result<std::string>> TryRead() override;
  void StopReading() override;
  void CloseWhenWritten(uint16_t code, std::string reason) override;
  void Close() override;
  bool Closed() const override;
  std::string RemoteAddr() const override { return remote_; }

  websocket::stream<WireSocket>& stream() { return ws_; }
  // Runs on the strand once the handshake is done: timers and the first read.
  void Start();

 private:
  using Done = std::shared_ptr<std::promise<Error>>;
  enum class Kind { event, reply, ping };
  struct Item {
    std::shared_ptr<const std::string> msg;  // null for a ping
    Done done;
    Kind kind = Kind::event;
  };
  // A frame written directly whose rest the strand writes.
  struct DirectFrame {
    std::string head;  // the frame header, with the masked payload on a client
    std::shared_ptr<const std::string> msg;  // the payload a server sends as it is
  };
  struct Incoming {
    std::string msg;
    size_t charge = 0;  // bytes of the read budget it holds until it is read
  };
  // Messages of one kind that wait in the queue or are being written, and their bytes.
  struct QueueCount {
    size_t messages = 0;
    size_t bytes = 0;
    void add(size_t n) {
      ++messages;
      bytes += n;
    }
    void remove(size_t n) {
      --messages;
      bytes -= n;
    }
  };
  // Under mu_: the count a message of `kind` is kept in; pings are counted nowhere.
  QueueCount* countOf(Kind kind) {
    if (kind == Kind::event) return &events_;
    if (kind == Kind::reply) return &replies_;
    return nullptr;
  }

  // Calls `fn` at once when the caller is on the strand, else posts the call there.
  template <class... Args>
  void runOnStrand(bool onStrand, void (WsConnImpl::*fn)(Args...), std::decay_t<Args>... args) {
    if (onStrand) return (this->*fn)(std::move(args)...);
    asio::post(ws_.get_executor(), [self = shared_from_this(), fn, ... args = std::move(args)]() mutable {
      ((*self).*fn)(std::move(args)...);
    });
  }
  // Takes mu_: the error the connection ends with when a write failed for `cause`, which is
  // the end it had already when something else (a close) ended it first. `ended` tells which.
  Error writeFailed(const std::string& cause, bool* ended = nullptr);

  // onStrand: called on the strand, which then starts the write itself; a reply does not wait.
  Error enqueue(Item item, bool onStrand = false);
  // Under no lock: whether answerInline may take the message just read.
  bool mayAnswerInline() const;
  // Writes a small message from the calling thread when nothing else is queued or being
  // written, so that no other thread has to wake for it. Nothing: the queue takes it.
  std::optional<Error> trySendDirect(Item& item, bool onStrand);
  // Hands the claimed write side back, or to the strand when more was queued meanwhile.
  void endDirect(bool onStrand);
  void writeRest(std::shared_ptr<DirectFrame> f, size_t off);  // strand
  // Any thread. A close code sends a close frame first (bounded by closeTimeout).
  void fail(Error e, uint16_t closeCode = 0);
  void closeSocket();  // strand
  void sendClose(uint16_t code, std::string reason);  // strand
  void doWrite();      // strand
  void onWritten(const beast::error_code& ec, Item item);
  void startRead();  // strand
  void readSome();   // strand
  void onReadSome(const beast::error_code& ec, size_t n);
  void onRoomGranted(size_t n);  // strand
  void noteBuffer();             // strand
  bool deadlinePaused() const { return paused_ || roomWait_; }  // under mu_
  void armReadTimer();
  void armPingTimer();
  void armWriteTimer(std::chrono::steady_clock::time_point at);
  Error readError(const beast::error_code& ec);
  // The next queued message, or the end; takes the lock and gives it up.
  Result<std::string> takeIncoming(std::unique_lock<std::mutex>& lock);

  websocket::stream<WireSocket> ws_;
  WsOptions opts_;
  bool client_;
  std::string remote_;
  std::shared_ptr<ReadBudget> budget_;
  asio::steady_timer readTimer_;
  asio::steady_timer writeTimer_;
  asio::steady_timer pingTimer_;
  asio::steady_timer closeTimer_;
  MessageBuffer rbuf_;

  // Strand-only. The write bound: one timer for a run of writes.
  std::chrono::steady_clock::time_point writeStartedAt_;
  std::chrono::milliseconds writeBound_{0};
  bool writeInFlight_ = false;
  bool writeTimerArmed_ = false;
  bool writeTimedOut_ = false;
  // Strand-only, the rest.
  std::chrono::steady_clock::time_point readDeadline_;
  bool started_ = false;
  bool closing_ = false;
  bool pingQueued_ = false;  // a ping waits in outq_ or is being written
  size_t bufHeld_ = 0;  // what ReadBufferBytes counts for this connection
  bool readLarge_ = false;  // a message larger than kKeepReadBufferBytes

  mutable std::mutex mu_;
  std::condition_variable cv_;      // readers
  std::condition_variable sendCv_;  // repliers
  // Under mu_, the write side.
  std::deque<Item> outq_;
  QueueCount events_;
  QueueCount replies_;
  bool writing_ = false;
  bool closeWhenWritten_ = false;
  uint16_t closeCode_ = 0;
  std::string closeReason_;
  // Under mu_, the read side.
  std::deque<Incoming> inq_;
  size_t inqBytes_ = 0;
  size_t reserved_ = 0;  // budget held by the message being read
  bool roomWait_ = false;
  bool reading_ = false;
  bool paused_ = false;
  int readWaiters_ = 0;
  bool draining_ = false;  // StopReading
  // Under mu_, the end.
  bool ended_ = false;
  Error endErr_;
  bool socketClosed_ = false;
};

// A process-wide pool of I/O threads for client connections.
asio::io_context& ClientIO();

}  // namespace common::net::detail
