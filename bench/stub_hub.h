#pragma once
// The stub hub's side of the hub link, for benchmarks: the gateway's local WebSocket echo, byte
// pipes over a socket or libssl, and one hub stream served over HTTP/1.1 (chunked) or h2
// (nghttp2's server side) on such a pipe, and our client linked to such a hub.
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "korvane/internal/tunnel/client.h"
#include "korvane/internal/tunnel/frame.h"

namespace stubhub {

namespace tunnel = korvane::tunnel;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// ----------------------------------------------------------------------------- the echo
// The gateway's local endpoint as the hub link sees it: a WebSocket that echoes, any path, any
// number of connections. The raw baseline talks to it with a Beast client.
class EchoServer {
 public:
  EchoServer() : acc_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acc_.local_endpoint().port();
    accepter_ = std::thread([this] {
      for (;;) {
        tcp::socket s(ioc_);
        beast::error_code ec;
        acc_.accept(s, ec);
        if (ec) return;
        std::lock_guard g(mu_);
        conns_.emplace_back([s = std::move(s)]() mutable { serve(std::move(s)); });
      }
    });
  }
  ~EchoServer() {
    beast::error_code ec;
    ::shutdown(acc_.native_handle(), SHUT_RDWR);
    accepter_.join();
    acc_.close(ec);
    for (auto& t : conns_) t.join();
  }
  uint16_t port() const { return port_; }

 private:
  static void serve(tcp::socket s) {
    pthread_setname_np(pthread_self(), "bench-echo");
    s.set_option(tcp::no_delay(true));
    websocket::stream<tcp::socket> ws(std::move(s));
    ws.read_message_max(16u << 20);
    ws.auto_fragment(false);  // one frame per message, as the gateway's own endpoint writes them
    beast::error_code ec;
    ws.accept(ec);
    if (ec) return;
    beast::flat_buffer b;
    for (;;) {
      ws.read(b, ec);
      if (ec) return;
      ws.text(ws.got_text());
      ws.write(b.data(), ec);
      b.consume(b.size());
      if (ec) return;
    }
  }
  asio::io_context ioc_;
  tcp::acceptor acc_;
  uint16_t port_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::thread accepter_;
};

// ----------------------------------------------------------------------------- byte pipes
struct Io {
  virtual ~Io() = default;
  virtual ssize_t Read(void* p, size_t n) = 0;  // 0 or less: the end
  virtual bool Write(const void* p, size_t n) = 0;
};

struct FdIo : Io {
  explicit FdIo(int f) : fd(f) {}
  ~FdIo() override { ::close(fd); }
  ssize_t Read(void* p, size_t n) override { return ::read(fd, p, n); }
  bool Write(const void* p, size_t n) override {
    for (size_t off = 0; off < n;) {
      ssize_t w = ::send(fd, static_cast<const char*>(p) + off, n - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    return true;
  }
  int fd;
};

struct SslIo : Io {
  SslIo(SSL* s, int f) : ssl(s), fd(f) {}
  ~SslIo() override {
    SSL_free(ssl);
    ::close(fd);
  }
  ssize_t Read(void* p, size_t n) override { return SSL_read(ssl, p, static_cast<int>(std::min<size_t>(n, 1u << 30))); }
  bool Write(const void* p, size_t n) override {
    for (size_t off = 0; off < n;) {
      int w = SSL_write(ssl, static_cast<const char*>(p) + off, static_cast<int>(std::min<size_t>(n - off, 1u << 20)));
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    return true;
  }
  SSL* ssl;
  int fd;
};

inline bool readAll(Io& io, uint8_t* p, size_t n) {
  for (size_t got = 0; got < n;) {
    ssize_t r = io.Read(p + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// ----------------------------------------------------------------------------- the stub hub
// One hub stream: frames out, frames back. A frame's bytes are counted, not kept.
class HubConn {
 public:
  virtual ~HubConn() = default;
  virtual bool Send(const std::string& frame) = 0;
  // Waits for a whole frame of `payload` bytes from the client.
  virtual bool Receive(size_t payload) = 0;
};

// HTTP/1.1: the request head, our chunked answer, a chunk per frame each way.
class H1Hub : public HubConn {
 public:
  explicit H1Hub(std::unique_ptr<Io> io) : io_(std::move(io)), buf_(64u << 10) {}
  bool Open() {
    for (;;) {
      std::string_view have(reinterpret_cast<char*>(buf_.data()), end_);
      if (auto at = have.find("\r\n\r\n"); at != std::string_view::npos) {
        pos_ = at + 4;
        break;
      }
      if (!fill()) return false;
    }
    static const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/grpc-web+proto\r\nTransfer-Encoding: chunked\r\n\r\n";
    return io_->Write(head.data(), head.size());
  }
  bool Send(const std::string& frame) override {
    char line[16];
    int n = std::snprintf(line, sizeof line, "%zx\r\n", frame.size());
    out_.assign(line, static_cast<size_t>(n));
    out_ += frame;
    out_ += "\r\n";
    return io_->Write(out_.data(), out_.size());
  }
  bool Receive(size_t payload) override {
    for (size_t want = tunnel::kFrameHeaderBytes + payload; want > 0;) {
      if (chunkLeft_ == 0) {
        // The CRLF that ends the previous chunk, then a size line.
        if (!line()) return false;
        if (lineText_.empty() && !line()) return false;
        chunkLeft_ = std::strtoull(lineText_.c_str(), nullptr, 16);
        if (chunkLeft_ == 0) return false;
        continue;
      }
      if (pos_ == end_ && !fill()) return false;
      const size_t take = std::min({chunkLeft_, end_ - pos_, want});
      pos_ += take;
      chunkLeft_ -= take;
      want -= take;
    }
    return true;
  }

 private:
  bool fill() {
    if (pos_ == end_) pos_ = end_ = 0;
    if (end_ == buf_.size()) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    ssize_t r = io_->Read(buf_.data() + end_, buf_.size() - end_);
    if (r <= 0) return false;
    end_ += static_cast<size_t>(r);
    return true;
  }
  bool line() {
    for (;;) {
      std::string_view have(reinterpret_cast<char*>(buf_.data()) + pos_, end_ - pos_);
      if (auto at = have.find("\r\n"); at != std::string_view::npos) {
        lineText_.assign(have.substr(0, at));
        pos_ += at + 2;
        return true;
      }
      if (!fill()) return false;
    }
  }
  std::unique_ptr<Io> io_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
  size_t chunkLeft_ = 0;
  std::string lineText_, out_;
};

// HTTP/2 through nghttp2's server side, blocking on the connection: a 200 whose body is fed by a
// deferred data source, DATA from the client counted as it comes.
class H2Hub : public HubConn {
 public:
  explicit H2Hub(std::unique_ptr<Io> io) : io_(std::move(io)) {}
  ~H2Hub() override {
    if (s_) nghttp2_session_del(s_);
  }
  bool Open() {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_send_callback(cb, [](nghttp2_session*, const uint8_t* d, size_t n, int, void* u) -> ssize_t {
      return static_cast<H2Hub*>(u)->io_->Write(d, n) ? static_cast<ssize_t>(n) : static_cast<ssize_t>(NGHTTP2_ERR_CALLBACK_FAILURE);
    });
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
      auto* h = static_cast<H2Hub*>(u);
      if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) h->stream_ = f->hd.stream_id;
      return 0;
    });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cb, [](nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t n, void* u) {
          static_cast<H2Hub*>(u)->received_ += n;
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, [](nghttp2_session*, int32_t, uint32_t, void* u) {
      static_cast<H2Hub*>(u)->closed_ = true;
      return 0;
    });
    nghttp2_session_server_new(&s_, cb, this);
    nghttp2_session_callbacks_del(cb);
    // Windows wide enough that a 4 MiB frame from the client needs no round trip per 64 KiB.
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 16u << 20}};
    nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, iv, 1);
    nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, 1 << 30);
    while (stream_ < 0)
      if (!pump()) return false;
    nghttp2_nv nva[] = {nv(":status", "200"), nv("content-type", "application/grpc-web+proto")};
    nghttp2_data_provider prd;
    prd.source.ptr = this;
    prd.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t*, nghttp2_data_source*,
                           void* u) -> ssize_t {
      auto* h = static_cast<H2Hub*>(u);
      if (h->outOff_ == h->out_.size()) return NGHTTP2_ERR_DEFERRED;
      const size_t n = std::min(length, h->out_.size() - h->outOff_);
      std::memcpy(buf, h->out_.data() + h->outOff_, n);
      h->outOff_ += n;
      return static_cast<ssize_t>(n);
    };
    nghttp2_submit_response(s_, stream_, nva, 2, &prd);
    return nghttp2_session_send(s_) == 0;
  }
  bool Send(const std::string& frame) override {
    out_ = frame;
    outOff_ = 0;
    nghttp2_session_resume_data(s_, stream_);
    for (;;) {
      if (nghttp2_session_send(s_) != 0) return false;
      if (outOff_ == out_.size()) return true;
      // The client's window is spent: its WINDOW_UPDATE comes as it reads.
      if (!pump()) return false;
    }
  }
  bool Receive(size_t payload) override {
    const size_t want = tunnel::kFrameHeaderBytes + payload;
    while (received_ < want)
      if (!pump()) return false;
    received_ -= want;
    // Our WINDOW_UPDATEs for what came.
    return nghttp2_session_send(s_) == 0;
  }

 private:
  static nghttp2_nv nv(const char* k, const char* v) {
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(k)), reinterpret_cast<uint8_t*>(const_cast<char*>(v)),
            std::strlen(k), std::strlen(v), NGHTTP2_NV_FLAG_NONE};
  }
  bool pump() {
    if (closed_) return false;
    if (nghttp2_session_send(s_) != 0) return false;
    ssize_t r = io_->Read(in_, sizeof in_);
    if (r <= 0) return false;
    return nghttp2_session_mem_recv(s_, in_, static_cast<size_t>(r)) == r;
  }
  std::unique_ptr<Io> io_;
  nghttp2_session* s_ = nullptr;
  int32_t stream_ = -1;
  std::string out_;
  size_t outOff_ = 0;
  size_t received_ = 0;
  bool closed_ = false;
  uint8_t in_[64u << 10];
};

// A hub stream on `io`: h2 or HTTP/1.1, its response head sent; null when the client's request
// did not come.
inline std::unique_ptr<HubConn> OpenHubConn(std::unique_ptr<Io> io, bool h2) {
  if (!h2) {
    auto h = std::make_unique<H1Hub>(std::move(io));
    return h->Open() ? std::move(h) : nullptr;
  }
  auto h = std::make_unique<H2Hub>(std::move(io));
  return h->Open() ? std::move(h) : nullptr;
}

// Our client linked to `hub` (anything with URL() and an Accept() that serves one stream), with
// its stream accepted; through REALITY when settings are given.
struct Link {
  static constexpr const char* kGatewayToken = "0123456789abcdef0123456789abcdef";
  std::shared_ptr<tunnel::Client> client;
  std::jthread loop;
  std::unique_ptr<HubConn> conn;
  template <class Hub>
  Link(Hub& hub, uint16_t echoPort, const std::optional<tunnel::RealityConfig>& reality = std::nullopt) {
    client = tunnel::NewClient(hub.URL(), "bench-hub-token", fmt::format("127.0.0.1:{}", echoPort), kGatewayToken);
    if (reality) client->SetReality(*reality);
    loop = std::jthread([c = client] { c->Start(); });
    conn = hub.Accept();
  }
  ~Link() {
    client->Stop();
    loop.join();
  }
  // `n` frames of `payload` bytes, each there and back.
  bool Rounds(const std::string& frame, size_t payload, int n) {
    if (!conn) return false;
    for (int i = 0; i < n; i++)
      if (!conn->Send(frame) || !conn->Receive(payload)) return false;
    return true;
  }
};

}  // namespace stubhub
