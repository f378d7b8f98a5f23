#pragma once
// Inside the net layer only: one HTTP connection on its strand. It reads each request, refuses
// at its head what its route's gate refuses, answers plain requests through the worker pool and
// hands stream requests to a thread of their own (http_exchange.cpp).
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/net/http_parse.h"
#include "common/net/http_server_state.h"

namespace common::net::detail {

// A refused request's unread bytes are read and dropped in pieces of this many bytes.
inline constexpr size_t kLingerReadBytes = 4096;
// A file body is read into a buffer of this many bytes at a time...
inline constexpr size_t kFilePieceBytes = 1u << 20;
// ... and after this many bytes sent in one go the I/O thread is given back to its other
// connections, which wait meanwhile.
inline constexpr uint64_t kFileBurstBytes = 8u << 20;

class HttpConn : public std::enable_shared_from_this<HttpConn> {
 public:
  // `peer`: the key the connection is counted under until it passes a gate (see
  // PeerAdmission), or empty.
  HttpConn(std::shared_ptr<HttpServer::Impl> srv, tcp::socket sock, std::string peer);
  ~HttpConn() { releasePeer(); }

  void start();
  // Any thread.
  void close();
  // The connection has shown the token, or ended: its peer's count goes down (once).
  void releasePeer() { srv_->listener.Peers().Release(peer_); }

  tcp::socket& socket() { return sock_; }
  http::request<http::string_body>& beastRequest() { return req_; }
  const std::string& remote() const { return remote_; }
  // The server forgets the connection: it has closed, or become a WebSocket.
  void finished();
  void registerSocket(const std::shared_ptr<WsConn>& ws) { srv_->registry.AddSocket(ws); }
  bool draining() const { return srv_->registry.Draining(); }

  // Strand: writes a response, then reads the next request or closes.
  void writeResponse(const Response& r, bool keepAlive, std::function<void()> after = {});

 private:
  // A file body under way: what is left of the file, and the piece read but not yet sent.
  struct FileSend {
    std::shared_ptr<FileBody> file;
    uint64_t off = 0, left = 0;
    std::vector<char> buf;
    size_t bufOff = 0, bufLen = 0;
  };
  using LingerBuffer = std::array<char, kLingerReadBytes>;

  void readRequest();
  void onHead(const beast::error_code& ec);
  void refuse(const Response& r);
  void linger();
  void drain(std::shared_ptr<LingerBuffer> scratch);
  void written(const beast::error_code& ec, bool keepAlive, const std::function<void()>& after);
  void writeFile(const Response& r, bool keepAlive, std::function<void()> after);
  void sendFile(std::shared_ptr<FileSend> s, bool keepAlive, std::function<void()> after);
  void onRequest(const beast::error_code& ec);
  void servePlain(const PlainHandler& h, Request req, bool keepAlive);
  // Its gate passed on the head already.
  void runStream(const StreamRoute& route, Request req);

  std::shared_ptr<HttpServer::Impl> srv_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  // Strand-only.
  uint64_t readSeq_ = 0;
  bool reading_ = false;
  beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  http::request<http::string_body> req_;
  std::string remote_;
  bool lingerOnClose_ = false;  // strand-only
  std::string peer_;            // under the peers' lock
};

}  // namespace common::net::detail
