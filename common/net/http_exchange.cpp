// Stream routes: each request on a thread of its own, answered synchronously or upgraded to a
// WebSocket through the exchange, within the server's bound on running streams.
#include <boost/asio.hpp>
#include <boost/beast/websocket.hpp>

#include <future>

#include "common/case_fold.h"
#include "common/log.h"
#include "common/net/http_conn.h"
#include "common/net/socket_util.h"
#include "common/net/ws_conn.h"
#include "common/thread.h"

namespace common::net {

using namespace detail;

namespace {

// Runs on the handler's thread and blocks it while the socket work is done on the connection's
// strand. An exchange answers once: the first of Respond or UpgradeWebSocket sets done_, a later
// Respond is ignored and a later upgrade gets an error. Only the handler's thread touches done_,
// so it needs no lock.
class Exchange : public HttpExchange {
 public:
  Exchange(std::shared_ptr<HttpConn> conn, Request req) : conn_(std::move(conn)), req_(std::move(req)) {}

  const Request& request() const override { return req_; }

  void Respond(const Response& r) override {
    if (done_) return;
    done_ = true;
    std::promise<void> p;
    auto f = p.get_future();
    // The lambdas borrow r and p from this frame, which stays alive because f.wait() returns only
    // once the write's callback has run. The strand itself must not call this: it would wait for
    // work queued behind it.
    asio::post(conn_->socket().get_executor(), [&] { conn_->writeResponse(r, false, [&p] { p.set_value(); }); });
    f.wait();
  }

  Result<std::shared_ptr<WsConn>> UpgradeWebSocket(const WsOptions& opts) override {
    if (done_) return Error::New("response already written");
    done_ = true;
    std::promise<Error> p;
    auto f = p.get_future();
    std::shared_ptr<WsConnImpl> ws;
    asio::post(conn_->socket().get_executor(), [&] {
      // Not make_shared: the server's weak reference would keep the whole connection's memory
      // until it is pruned, not just the control block.
      ws = std::shared_ptr<WsConnImpl>(new WsConnImpl(std::move(conn_->socket()), opts, false));
      // The handler holds its own copy of ws, so the object outlives the asynchronous handshake it
      // runs on. The handshake reads the parsed Beast request, since the head is no longer on the
      // wire.
      ws->stream().async_accept(conn_->beastRequest(), [&, ws](const beast::error_code& ec) {
        if (ec) {
          p.set_value(Errorf("websocket: {}", AsciiLowerFirst(ec.message())));
          return;
        }
        ws->Start();
        p.set_value(Error());
      });
    });
    Error e = f.get();
    // Needed on failure too: the socket was moved out of conn_ before the handshake, so the
    // connection has nothing left to serve.
    conn_->finished();
    if (e) {
      ws->Close();
      return e;
    }
    conn_->registerSocket(ws);
    return std::shared_ptr<WsConn>(ws);
  }

  bool Draining() const override { return conn_->draining(); }

  bool done() const { return done_; }

 private:
  std::shared_ptr<HttpConn> conn_;
  Request req_;
  bool done_ = false;
};

}  // namespace

namespace detail {

void HttpConn::runStream(const StreamRoute& route, Request req) {
  // A started stream is counted and must be paired with one EndStream, here if no thread starts,
  // otherwise at the end of the thread's body.
  switch (srv_->registry.BeginStream(srv_->opts.maxStreams)) {
    case ServerRegistry::StreamStart::started:
      break;
    case ServerRegistry::StreamStart::shuttingDown: {
      beast::error_code ignored;
      sock_.close(ignored);
      return;
    }
    case ServerRegistry::StreamStart::full:
      writeResponse(textResponse(503, "too many connections\n"), false);
      return;
  }
  // Copied before req moves into the lambda; the log line for a failed thread start still needs
  // it.
  std::string path = req.path;
  auto body = [self = shared_from_this(), &h = route.handler, req = std::move(req)]() mutable {
    SetThreadName("http-stream");
    {
      Exchange ex(self, std::move(req));
      // A fault of one connection's handler ends that connection, never the process.
      try {
        h(ex);
      } catch (const std::exception& e) {
        Logf("http: {} {}: {}", ex.request().method, ex.request().path, e.what());
      }
      // Covers a handler that threw as well as one that returned without answering; after an
      // upgrade, even a failed one, done() is true and nothing is written.
      if (!ex.done()) ex.Respond(textResponse(500, "no response\n"));
    }
    // The server must outlive the connection's last use here. The exchange's reference went with
    // the block above and self goes next, so this thread holds no connection when the stream is
    // counted as ended.
    auto srv = self->srv_;
    self.reset();
    if (srv->registry.EndStream(true)) srv->opts.releaseMemory();
  };
  if (srv_->opts.startThread(std::move(body))) return;
  srv_->registry.EndStream(false);
  srv_->threadLog(fmt::format("http: cannot start a thread for {}: refusing connections while none can be had",
                              path));
  writeResponse(textResponse(503, "cannot serve the connection now: no thread available\n"), false);
}

}  // namespace detail

void ServeWebSocket(HttpExchange& ex, WsOptions opts, const std::function<void(const std::shared_ptr<WsConn>&)>& serve) {
  opts.onPingError = [](const Error& e) { Logf("ws ping: {}", e); };
  auto conn = ex.UpgradeWebSocket(opts);
  if (!conn) {
    Logf("ws upgrade: {}", conn.error());
    return;
  }
  // The connection is closed below whatever way serving ends.
  try {
    serve(*conn);
  } catch (const std::exception& e) {
    Logf("ws serve: {}", e.what());
  }
  // Read after serving ends, so a shutdown that began meanwhile is still told to the client, as
  // close code 1012.
  if (ex.Draining()) {
    (*conn)->CloseWhenWritten(static_cast<uint16_t>(websocket::close_code::service_restart), "service restart");
  } else {
    (*conn)->Close();
  }
}

}  // namespace common::net
