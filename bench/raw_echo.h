#pragma once
// The baseline of WebSocket benchmarks: a synchronous Beast echo server for one connection on a
// loopback port, nothing of ours in between.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdint>
#include <thread>

class RawEcho {
 public:
  RawEcho() : acc_(ioc_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acc_.local_endpoint().port();
    t_ = std::thread([this] {
      tcp::socket s(ioc_);
      acc_.accept(s);
      s.set_option(tcp::no_delay(true));
      boost::beast::websocket::stream<tcp::socket> ws(std::move(s));
      // Messages as large as the daemon reads (Beast's own bound is 16 MiB).
      ws.read_message_max(64u << 20);
      ws.accept();
      boost::beast::flat_buffer b;
      boost::beast::error_code ec;
      for (;;) {
        ws.read(b, ec);
        if (ec) return;
        ws.text(true);
        ws.write(b.data(), ec);
        b.consume(b.size());
        if (ec) return;
      }
    });
  }
  // Returns once the client has gone.
  ~RawEcho() { t_.join(); }
  uint16_t port() const { return port_; }

 private:
  using tcp = boost::asio::ip::tcp;
  boost::asio::io_context ioc_;
  tcp::acceptor acc_;
  uint16_t port_;
  std::thread t_;
};
