#pragma once
// HTTP/1.1 server: a few I/O threads, each connection on its own strand, plain handlers on a
// small worker pool and stream handlers (WebSockets) on a thread each. Routes match the exact
// path with any method; a route "/" takes every path that no other route has, and without one
// they get 404. No Asio or Beast here.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/fsutil.h"
#include "common/net/websocket.h"

namespace common::net {

// I/O threads, and threads that run the plain handlers, of a server that names no other number.
inline constexpr int kHttpIOThreads = 2;
inline constexpr int kHttpWorkers = 2;
// A request's head may hold this many bytes, its body this many.
inline constexpr size_t kHttpMaxHeaderBytes = 64 * 1024;
inline constexpr size_t kHttpMaxBodyBytes = 1024 * 1024;
// Plain requests that may wait for a worker.
inline constexpr size_t kHttpMaxQueuedRequests = 64;
// A request (head and body) must have arrived this long after the server began waiting for it;
// connections that send nothing would otherwise hold their descriptors for ever.
inline constexpr auto kRequestTimeout = std::chrono::seconds(20);
// A failing accept (out of descriptors) is retried after a pause that doubles up to the maximum.
inline constexpr auto kAcceptRetryMin = std::chrono::milliseconds(10);
inline constexpr auto kAcceptRetryMax = std::chrono::seconds(1);
// Descriptors that connections leave to the rest of the process (its store, its children's
// pipes, its log): a connection accepted into one of the last of them is closed at once.
inline constexpr size_t kReservedDescriptors = 64;
// A connection refused before its body was read is closed this long after its answer at the
// latest; meanwhile what the peer still sends is read and dropped, so that closing with unread
// bytes (a reset) does not destroy the answer before the peer has read it.
inline constexpr auto kRefusalLinger = std::chrono::seconds(1);
// Fewer ended streams leave too little behind to be worth giving back.
inline constexpr size_t kReleaseStreams = 32;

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

// Bytes of an open file sent as a response body, read as they go out.
struct FileBody {
  fs::UniqueFd fd;
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct Response {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::vector<Header> headers;
  // When set, the body is this part of the file instead of `body`; a HEAD request gets its
  // Content-Length and no bytes.
  std::shared_ptr<FileBody> file;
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
  // The server is handing its connections over (see HttpServer::CloseListener): the upgraded
  // connection reads nothing new and is to be closed once its answers are out.
  virtual bool Draining() const = 0;
};

// Runs on one of the server's worker threads, never on an I/O thread, so a slow answer holds up
// only the requests queued behind it, not the connections the I/O threads carry.
using PlainHandler = std::function<Response(const Request&)>;
// Runs on a thread of its own and may block for the whole life of the connection.
using StreamHandler = std::function<void(HttpExchange&)>;
// A route's token check. Runs on the I/O thread as soon as the request's head is in, before a
// byte of its body is read (Request::body is empty) and before a stream handler gets its
// thread, so it must be cheap. A response answers the request at once and closes the
// connection; nothing is read or started for it. Passing it counts as having shown the token
// (see HttpServerOptions::maxUnadmittedPerPeer).
using StreamGate = std::function<std::optional<Response>(const Request&)>;
using RouteGate = StreamGate;
// What passing a plain route's gate says of the peer: that it showed the token, or only that
// the head asks for nothing the route refuses (a route anyone may use, such as static files).
enum class GateKind { token, headOnly };

// Why `fd` is no listening TCP socket (a bad descriptor included), or no error.
Error CheckTCPListener(int fd);

struct HttpServerOptions {
  int threads = kHttpIOThreads;
  size_t maxHeaderBytes = kHttpMaxHeaderBytes;
  size_t maxBodyBytes = kHttpMaxBodyBytes;
  // Threads that run the plain handlers.
  int workers = kHttpWorkers;
  // Plain requests waiting for a worker beyond this are answered 503.
  size_t maxQueuedRequests = kHttpMaxQueuedRequests;
  // Stream handlers running at once (each has a thread); more are answered 503. 0: no limit.
  size_t maxStreams = 0;
  // See kRequestTimeout; zero waits for ever.
  std::chrono::milliseconds requestTimeout = kRequestTimeout;
  // See kReservedDescriptors; zero lets connections take every descriptor.
  size_t reservedDescriptors = kReservedDescriptors;
  // Connections that one peer may hold before one of its requests has passed a route's gate;
  // more are closed as soon as they are accepted, so that one peer cannot take the room every
  // other client needs. A peer is an IPv4 address, an IPv6 /64, or, over loopback, a user of
  // this machine; this process's own user (the hub link dials "localhost") is never bound.
  // Zero: no bound.
  size_t maxUnadmittedPerPeer = 0;
  // Starts a stream handler's thread; false when no thread could be had (the request is then
  // answered 503). Empty: a detached std::thread.
  std::function<bool(std::function<void()>)> startThread;
  // Called, from a thread that just ended its stream, once the running streams have fallen to
  // half of their peak since the last call, and by at least kReleaseStreams. Empty: the
  // allocator gives its free pages back to the system.
  std::function<void()> releaseMemory;
};

// The answer to bytes that make no request: a status and its body; status 0 closes the
// connection without one (the peer ended or reset it).
struct RequestFailure {
  int status = 0;
  std::string body;
};
// One request read, as the server reads each request of a connection, from a peer that sends
// `bytes` and then ends its side.
struct ParsedRequest {
  std::variant<Request, RequestFailure> result;
  bool keepAlive = false;
  size_t consumed = 0;  // bytes the parser took
};
ParsedRequest ParseRequestBytes(std::string_view bytes, const HttpServerOptions& opts);

// Upgrades a request that has passed its token check and runs `serve` on the connection, then
// closes it (once its answers are written, close 1012, when the server drains). Logs "ws upgrade: %v" when the upgrade fails and "ws ping: %v" when a ping cannot
// be written (which ends the connection).
void ServeWebSocket(HttpExchange& ex, WsOptions opts, const std::function<void(const std::shared_ptr<WsConn>&)>& serve);

class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions opts = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Register before Serve.
  void Handle(std::string path, PlainHandler h, RouteGate gate = {}, GateKind kind = GateKind::token);
  void HandleStream(std::string path, StreamHandler h, StreamGate gate = {});

  // Binds "host:port" (port 0 picks a free one); ":port" binds every address of both families.
  // Errors read like Go's net errors:
  // "listen tcp 127.0.0.1:7373: bind: address already in use".
  Error Listen(std::string_view addr);
  // Takes over a listening TCP socket: `fd` becomes the server's (close-on-exec from now on).
  // Fails, leaving `fd` to the caller, when it is not a listening TCP socket.
  Error ListenFD(int fd);
  // A new close-on-exec descriptor of the listening socket, for handing to another process.
  Result<int> DupListener() const;
  // Stops accepting, for a successor that serves the same socket, and ends Serve with "http:
  // Server closed". With a drain time, the WebSocket connections first stop reading and their
  // stream handlers get up to that long to answer what they have read, write it and return
  // (ServeWebSocket closes such a connection with 1012); the call waits for that. Without one,
  // open connections stay as they are.
  Error CloseListener(std::chrono::milliseconds drain = std::chrono::milliseconds(0));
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
