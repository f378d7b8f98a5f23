#pragma once
// HTTP/1.1 server on one io_context run by a few threads, each connection on its own strand.
// Routes match the exact path with any method; other paths get 404. No Asio or Beast here.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/websocket.h"

namespace common::net {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;
  std::string target;    // as sent: path, then "?" and the query
  std::string path;      // the target before "?", as sent
  std::string rawQuery;  // after "?", as sent
  std::string host;      // the Host header
  std::string remoteAddr;
  std::vector<Header> headers;
  std::string body;

  // The first value of a header (name without regard to case), or nothing.
  std::optional<std::string> FindHeader(std::string_view name) const;
  std::string HeaderValue(std::string_view name) const { return FindHeader(name).value_or(""); }
  // The first value of a query parameter, percent-decoded; empty when absent.
  std::string QueryValue(std::string_view key) const;
};

struct Response {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::vector<Header> headers;
};

// Handed to a stream route: it either answers the request or takes the connection over as a
// WebSocket.
class HttpExchange {
 public:
  virtual ~HttpExchange() = default;
  virtual const Request& request() const = 0;
  // Answers the request (once). The connection is then closed.
  virtual void Respond(const Response& r) = 0;
  // Upgrades the connection. On failure the request has been answered with an HTTP error and
  // the error says why.
  virtual Result<std::shared_ptr<WsConn>> UpgradeWebSocket(const WsOptions& opts) = 0;
};

// Runs on an I/O thread: must not block for long.
using PlainHandler = std::function<Response(const Request&)>;
// Runs on a thread of its own and may block for the whole life of the connection.
using StreamHandler = std::function<void(HttpExchange&)>;

struct HttpServerOptions {
  int threads = 2;
  size_t maxHeaderBytes = 64 * 1024;
  size_t maxBodyBytes = 1024 * 1024;
};

class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions opts = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Register before Serve.
  void Handle(std::string path, PlainHandler h);
  void HandleStream(std::string path, StreamHandler h);

  // Binds "host:port" (port 0 picks a free one). Errors read like Go's net errors:
  // "listen tcp 127.0.0.1:7373: bind: address already in use".
  Error Listen(std::string_view addr);
  // The bound port, after Listen.
  uint16_t Port() const;
  // Serves until Shutdown; the calling thread is one of the I/O threads.
  Error Serve();
  Error ListenAndServe(std::string_view addr);
  // Stops accepting, closes every connection and waits for the stream handlers to return.
  void Shutdown();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace common::net
