#pragma once
// Inside the net layer only: the Beast-backed WebSocket connection.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "common/net/websocket.h"

namespace common::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

void SetCloexec(int fd);
std::string EndpointText(const tcp::endpoint& ep);

class WsConnImpl : public WsConn, public std::enable_shared_from_this<WsConnImpl> {
 public:
  // The socket's executor must be a strand: every operation on the stream runs there.
  WsConnImpl(tcp::socket sock, WsOptions opts, bool client);
  ~WsConnImpl() override;

  Error Send(std::shared_ptr<const std::string> msg) override;
  Error SendWait(std::shared_ptr<const std::string> msg) override;
  Result<std::string> Read() override;
  void Close() override;
  bool Closed() const override;
  std::string RemoteAddr() const override { return remote_; }

  websocket::stream<tcp::socket>& stream() { return ws_; }
  // Runs on the strand once the handshake is done: timers and the first read.
  void Start();

 private:
  using Done = std::shared_ptr<std::promise<Error>>;
  struct Item {
    std::shared_ptr<const std::string> msg;  // null for a ping
    Done done;
  };

  Error enqueue(Item item);
  void fail(Error e);  // any thread
  void closeSocket();  // strand
  void doWrite();      // strand
  void onWritten(const beast::error_code& ec, Item item);
  void startRead();  // strand
  void onRead(const beast::error_code& ec, size_t n);
  void armReadTimer();
  void armPingTimer();
  void armWriteTimer(std::chrono::steady_clock::time_point at);
  Error readError(const beast::error_code& ec);

  websocket::stream<tcp::socket> ws_;
  WsOptions opts_;
  bool client_;
  std::string remote_;
  asio::steady_timer readTimer_;
  asio::steady_timer writeTimer_;
  asio::steady_timer pingTimer_;
  beast::flat_buffer rbuf_;

  // Strand-only.
  std::chrono::steady_clock::time_point readDeadline_;
  std::chrono::steady_clock::time_point writeStartedAt_;
  std::chrono::milliseconds writeBound_{0};
  bool writeInFlight_ = false;
  bool writeTimerArmed_ = false;
  bool writeTimedOut_ = false;
  bool started_ = false;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> outq_;
  size_t outBytes_ = 0;
  bool writing_ = false;
  std::deque<std::string> inq_;
  size_t inqBytes_ = 0;
  bool reading_ = false;
  bool paused_ = false;
  int readWaiters_ = 0;
  bool ended_ = false;
  Error endErr_;
};

// A process-wide pool of I/O threads for client connections.
asio::io_context& ClientIO();

}  // namespace common::net::detail
