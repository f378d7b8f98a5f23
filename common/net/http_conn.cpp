// One connection: read a request under the time bound, refuse at the head what the gate
// refuses and linger so that the refusal is read, answer plain requests from the worker pool,
// and send file bodies a piece at a time.
#include "common/net/http_conn.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include "common/net/socket_util.h"

namespace common::net::detail {

// The timer takes its executor from sock_, so sock_ must be initialised first; that order is set
// by the class declaration, not by this list. A peer that has already gone makes remote_endpoint()
// fail, and remote_ is then not filled in.
HttpConn::HttpConn(std::shared_ptr<HttpServer::Impl> srv, tcp::socket sock, std::string peer)
    : srv_(std::move(srv)), sock_(std::move(sock)), timer_(sock_.get_executor()), peer_(std::move(peer)) {
  beast::error_code ec;
  auto ep = sock_.remote_endpoint(ec);
  if (!ec) remote_ = EndpointText(ep);
}

// shared_from_this() needs an owning shared_ptr, so this cannot be part of the constructor. As in
// the other handlers, `self` keeps the connection alive while work is pending.
void HttpConn::start() { asio::dispatch(sock_.get_executor(), [self = shared_from_this()] { self->readRequest(); }); }

// Posted, so that a caller on another thread never touches the socket directly. A pending read or
// write then completes with an error, and its handler goes on to finished(). A second call finds
// the socket closed.
void HttpConn::close() {
  asio::post(sock_.get_executor(), [self = shared_from_this()] {
    beast::error_code ec;
    self->timer_.cancel();
    if (self->sock_.is_open()) {
      self->sock_.shutdown(tcp::socket::shutdown_both, ec);
      self->sock_.close(ec);
    }
  });
}

// onHead() may have called releasePeer() already, so that has to bear a second call.
void HttpConn::finished() {
  releasePeer();
  srv_->registry.RemoveConn(shared_from_this());
}

void HttpConn::writeResponse(const Response& r, bool keepAlive, std::function<void()> after) {
  if (r.file) {
    writeFile(r, keepAlive, std::move(after));
    return;
  }
  // async_write only refers to the message, so the handler holds `res` until the write is over.
  auto res = std::make_shared<http::response<http::string_body>>(toBeast(r, req_.version(), keepAlive));
  http::async_write(sock_, *res, [self = shared_from_this(), res, keepAlive, after](const beast::error_code& ec, size_t) {
    self->written(ec, keepAlive, after);
  });
}

void HttpConn::readRequest() {
  // A parser serves one message only. buf_ is kept, since it may already hold the start of the
  // next request.
  parser_.emplace();
  limitParser(*parser_, srv_->opts);
  ++readSeq_;
  if (srv_->opts.requestTimeout.count() > 0) {
    timer_.expires_after(srv_->opts.requestTimeout);
    // Closing the socket ends the read with an error, which closes the connection.
    timer_.async_wait([self = shared_from_this(), seq = readSeq_](const beast::error_code& ec) {
      // Cancelling cannot stop a handler that is already queued. If the timer of read 1 runs after
      // read 2 has begun, 1 != 2 and it leaves the socket alone; reading_ covers the time between
      // two reads.
      if (ec || seq != self->readSeq_ || !self->reading_) return;
      beast::error_code ignored;
      self->sock_.shutdown(tcp::socket::shutdown_both, ignored);
      self->sock_.close(ignored);
    });
  }
  reading_ = true;
  http::async_read_header(sock_, buf_, *parser_,
                          [self = shared_from_this()](const beast::error_code& ec, size_t) { self->onHead(ec); });
}

// Strand: the head is in. What can be refused from it is refused before the body is read.
void HttpConn::onHead(const beast::error_code& ec) {
  // Holds a bare `this`; the body read below carries `self` beside it for that reason.
  auto done = [this](const beast::error_code& e) {
    reading_ = false;
    timer_.cancel();
    onRequest(e);
  };
  if (ec) return done(ec);
  if (badTransferCoding(*parser_)) {
    reading_ = false;
    timer_.cancel();
    RequestFailure f = badTransferCodingFailure();
    return refuse(textResponse(f.status, f.body));
  }
  // "/x?a=1" is looked up as "/x". Without a '?' find() gives npos and the whole target is used.
  auto route = srv_->routes.Find(std::string(parser_->get().target().substr(0, parser_->get().target().find('?'))));
  const RouteGate* gate = route.gate();
  // No gate and an empty one both let the request through.
  if (gate != nullptr && *gate) {
    // The gate sees the request without its body, which has not been read yet. An empty optional
    // from it means admitted.
    auto head = toRequest(parser_->get(), remote_);
    std::optional<Response> refused;
    if (auto* f = std::get_if<RequestFailure>(&head)) {
      refused = textResponse(f->status, f->body);
    } else {
      refused = (*gate)(std::get<Request>(head));
    }
    if (refused) {
      // Ends the time bound before the answer is written, or it could close the socket under the
      // refusal.
      reading_ = false;
      timer_.cancel();
      return refuse(*refused);
    }
    if (route.gateAdmits()) releasePeer();
  }
  // A request without a body is complete with its head. Otherwise the timer runs on, so head and
  // body share one bound.
  if (parser_->is_done()) return done({});
  http::async_read(sock_, buf_, *parser_,
                   [self = shared_from_this(), done](const beast::error_code& e, size_t) { done(e); });
}

// Strand: answers and closes a request whose body is left unread.
void HttpConn::refuse(const Response& r) {
  // Set before the write, as written() reads it. The connection cannot be kept: the unread body
  // would be taken for the next request.
  lingerOnClose_ = true;
  writeResponse(r, false);
}

// Strand: after a refusal, our side is done; what the peer still sends is dropped unread
// until it closes or the linger time is up.
void HttpConn::linger() {
  beast::error_code ignored;
  // Only the sending side ends. Closing with unread data would make TCP reset the connection, and
  // the peer could lose the refusal.
  sock_.shutdown(tcp::socket::shutdown_send, ignored);
  timer_.expires_after(kRefusalLinger);
  // When time is up this only closes the socket; the read in drain() then fails and calls
  // finished(), so it is not called here.
  timer_.async_wait([self = shared_from_this()](const beast::error_code& ec) {
    if (ec) return;
    beast::error_code e;
    self->sock_.close(e);
  });
  drain(std::make_shared<LingerBuffer>());
}

// Reads over the same buffer again and again without extending the timer, so a peer that keeps
// sending cannot hold the connection longer.
void HttpConn::drain(std::shared_ptr<LingerBuffer> scratch) {
  sock_.async_read_some(asio::buffer(*scratch), [self = shared_from_this(), scratch](const beast::error_code& ec, size_t) {
    if (!ec) return self->drain(scratch);
    self->timer_.cancel();
    beast::error_code ignored;
    self->sock_.close(ignored);
    self->finished();
  });
}

// The common end of each response. `after` runs first, on failure too; then the connection
// lingers, closes or reads its next request.
void HttpConn::written(const beast::error_code& ec, bool keepAlive, const std::function<void()>& after) {
  if (after) after();
  if (!ec && lingerOnClose_) return linger();
  if (ec || !keepAlive) {
    beast::error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_send, ignored);
    sock_.close(ignored);
    finished();
    return;
  }
  readRequest();
}

void HttpConn::writeFile(const Response& r, bool keepAlive, std::function<void()> after) {
  auto res = std::make_shared<http::response<http::empty_body>>(static_cast<http::status>(r.status), req_.version());
  if (!r.contentType.empty()) res->set(http::field::content_type, r.contentType);
  for (const auto& h : r.headers) res->set(h.name, h.value);
  // These statuses carry no body and get no length. HEAD is added only after the length is set,
  // because its answer states the length but sends no bytes.
  bool noBody = r.status == 304 || r.status == 204 || r.status < 200;
  if (!noBody) res->content_length(r.file->length);
  res->keep_alive(keepAlive);
  noBody = noBody || req_.method() == http::verb::head;
  // The serializer refers to *res, so the handler has to hold both. With an empty body type this
  // write sends the head alone.
  auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*res);
  http::async_write(sock_, *sr,
                    [self = shared_from_this(), res, sr, file = r.file, noBody, keepAlive,
                     after = std::move(after)](const beast::error_code& ec, size_t) {
                      if (ec || noBody) return self->written(ec, keepAlive, after);
                      auto send = std::make_shared<FileSend>();
                      send->file = file;
                      send->off = file->offset;
                      send->left = file->length;
                      self->sendFile(send, keepAlive, after);
                    });
}

// Strand: the file goes out a piece at a time through a buffer, which on loopback outran
// sendfile by a fifth; a full socket buffer waits for room.
void HttpConn::sendFile(std::shared_ptr<FileSend> s, bool keepAlive, std::function<void()> after) {
  beast::error_code ec;
  // The raw send() below would otherwise block the thread when the socket buffer is full.
  sock_.native_non_blocking(true, ec);
  if (ec) return written(ec, keepAlive, after);
  uint64_t burst = 0;
  while (s->bufOff < s->bufLen || s->left > 0) {
    // After a burst the rest is queued behind other work, so that one fast client does not keep
    // the thread to itself.
    if (burst >= kFileBurstBytes) {
      asio::post(sock_.get_executor(),
                 [self = shared_from_this(), s, keepAlive, after] { self->sendFile(s, keepAlive, after); });
      return;
    }
    // Refilled only once the piece is sent in full. With 10 bytes left of a promised 100, the
    // first pread gives 10 and the next gives 0, which ends the connection.
    if (s->bufOff == s->bufLen) {
      s->buf.resize(static_cast<size_t>(std::min<uint64_t>(s->left, kFilePieceBytes)));
      ssize_t n = ::pread(s->file->fd.get(), s->buf.data(), s->buf.size(), static_cast<off_t>(s->off));
      if (n < 0 && errno == EINTR) continue;
      // The file ended early or failed: the promised length cannot be kept, so the connection ends.
      if (n <= 0) {
        return written(n == 0 ? beast::error_code(asio::error::eof)
                              : beast::error_code(errno, boost::system::system_category()),
                       keepAlive, after);
      }
      s->off += static_cast<uint64_t>(n);
      s->left -= static_cast<uint64_t>(n);
      s->bufOff = 0;
      s->bufLen = static_cast<size_t>(n);
    }
    // MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE. A partial send
    // only moves bufOff on.
    ssize_t n = ::send(sock_.native_handle(), s->buf.data() + s->bufOff, s->bufLen - s->bufOff, MSG_NOSIGNAL);
    if (n > 0) {
      s->bufOff += static_cast<size_t>(n);
      burst += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      sock_.async_wait(tcp::socket::wait_write, [self = shared_from_this(), s, keepAlive, after](const beast::error_code& ec) {
        if (ec) return self->written(ec, keepAlive, after);
        self->sendFile(s, keepAlive, after);
      });
      return;
    }
    return written(beast::error_code(errno, boost::system::system_category()), keepAlive, after);
  }
  s->buf = {};
  written({}, keepAlive, after);
}

void HttpConn::onRequest(const beast::error_code& ec) {
  if (ec) {
    // Status 0 means that there is nothing to answer. After a timeout the socket is closed
    // already, so no answer is tried either.
    RequestFailure f = readFailure(ec);
    if (f.status == 413) req_ = parser_->release();
    if (f.status != 0 && sock_.is_open()) {
      writeResponse(textResponse(f.status, f.body), false);
      return;
    }
    beast::error_code ignored;
    sock_.close(ignored);
    finished();
    return;
  }
  // Kept as a member because the version and method are needed again when the response is written.
  req_ = parser_->release();
  auto made = toRequest(req_, remote_);
  if (auto* f = std::get_if<RequestFailure>(&made)) {
    writeResponse(textResponse(f->status, f->body), false);
    return;
  }
  Request r = std::move(std::get<Request>(made));

  bool keepAlive = req_.keep_alive();
  auto route = srv_->routes.Find(r.path);
  if (route.stream) return runStream(*route.stream, std::move(r));
  if (route.plain) return servePlain(route.plain->handler, std::move(r), keepAlive);
  writeResponse(textResponse(404, "404 page not found\n"), keepAlive);
}

// No read is started until the response is written, so requests sent ahead are answered in order.
// `h` is held by reference: the route must stay in place while its job runs.
void HttpConn::servePlain(const PlainHandler& h, Request req, bool keepAlive) {
  auto job = [self = shared_from_this(), &h, req = std::move(req), keepAlive] {
    Response resp;
    try {
      resp = h(req);
    } catch (const std::exception&) {
      resp = textResponse(500, "internal server error\n");
    }
    // Back to the socket's executor, since the handler ran on a worker thread.
    asio::post(self->sock_.get_executor(),
               [self, resp = std::move(resp), keepAlive] { self->writeResponse(resp, keepAlive); });
  };
  // A job that was not taken never runs, so this is the only answer to the request.
  if (!srv_->workers.Submit(std::move(job))) writeResponse(textResponse(503, "server busy\n"), false);
}

}  // namespace common::net::detail
