#include "common/net/http.h"
#include "common/net/query.h"
#include "common/net/socket_table.h"

#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <variant>

#include "common/log.h"
#include "common/memtrim.h"
#include "common/net/ws_conn.h"
#include "common/thread.h"

namespace common::net {

using namespace detail;
namespace http = boost::beast::http;

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

http::response<http::string_body> toBeast(const Response& r, unsigned version, bool keepAlive) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  if (!r.contentType.empty()) res.set(http::field::content_type, r.contentType);
  for (const auto& h : r.headers) res.set(h.name, h.value);
  res.body() = r.body;
  res.keep_alive(keepAlive);
  res.prepare_payload();
  return res;
}

using RequestParser = http::request_parser<http::string_body>;

void limitParser(RequestParser& p, const HttpServerOptions& opts) {
  p.header_limit(static_cast<uint32_t>(opts.maxHeaderBytes));
  p.body_limit(opts.maxBodyBytes);
}

// The answer to a read that failed; 0 for an end or a reset, which closes without one.
RequestFailure readFailure(const beast::error_code& ec) {
  if (ec == http::error::body_limit) return {413, "request body too large\n"};
  if (ec == http::error::header_limit) return {431, "request header fields too large\n"};
  if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
      ec == asio::error::connection_reset || ec == asio::error::bad_descriptor)
    return {};
  return {400, "400 Bad Request"};
}

// A request whose last transfer coding is not chunked has no length a reader could agree on
// (RFC 9112, section 6.3): Beast would take it as bodiless and its body as the next request.
bool badTransferCoding(const RequestParser& p) {
  return p.is_header_done() && !p.chunked() && p.get().find(http::field::transfer_encoding) != p.get().end();
}

RequestFailure badTransferCodingFailure() { return {400, "400 Bad Request: unsupported transfer encoding"}; }

// The key a peer is counted under: an IPv6 peer by its /64 (one host picks addresses from a
// whole /64), a loopback peer by its user (anyone here may take any of 127.0.0.0/8), any other
// by its address; an IPv4 peer of a dual-stack listener is the same peer as on an IPv4 one.
// Empty for this process's own user (the hub link, the user's own tools), which is never bound.
std::string peerKey(const tcp::endpoint& ep, int fd) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if ((a.is_v4() && a.to_v4().is_loopback()) || a == asio::ip::address_v6::loopback()) {
    auto owner = PeerOwner(fd);
    if (!owner.ok()) return a.to_string();
    if (owner->uid == ::geteuid()) return "";
    return fmt::format("uid {}", owner->uid);
  }
  if (a.is_v6()) {
    auto bytes = a.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
  }
  return a.to_string();
}

// Our request made of a parsed one, or the refusal of a request that has no single meaning.
std::variant<Request, RequestFailure> toRequest(const http::request<http::string_body>& req, const std::string& remote) {
  // Two Host headers leave no single answer to which host was meant; the Host guard of the
  // tokenless pages must not pick one (RFC 9112, section 3.2).
  auto hosts = req.equal_range(http::field::host);
  if (std::distance(hosts.first, hosts.second) > 1) return RequestFailure{400, "400 Bad Request: too many Host headers"};
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = r.target.substr(q + 1);
  r.host = std::string(req[http::field::host]);
  r.remoteAddr = remote;
  for (const auto& f : req) r.headers.push_back(Header{std::string(f.name_string()), std::string(f.value())});
  r.body = req.body();
  return r;
}

}  // namespace

ParsedRequest ParseRequestBytes(std::string_view bytes, const HttpServerOptions& opts) {
  ParsedRequest out;
  RequestParser p;
  limitParser(p, opts);
  beast::error_code ec;
  for (;;) {
    size_t n = p.put(asio::buffer(bytes.data() + out.consumed, bytes.size() - out.consumed), ec);
    out.consumed += n;
    if (ec == http::error::need_more || (!ec && n == 0 && !p.is_done())) {
      ec = {};
      if (n > 0 && out.consumed < bytes.size()) continue;
      // Every byte is taken: the end of the stream comes next, as a read would report it.
      if (!p.got_some()) {
        ec = http::error::end_of_stream;
      } else {
        p.put_eof(ec);
        if (!ec && !p.is_done()) ec = http::error::partial_message;
      }
      break;
    }
    if (ec || p.is_done()) break;
  }
  if (ec) {
    out.result = readFailure(ec);
    return out;
  }
  if (badTransferCoding(p)) {
    out.result = badTransferCodingFailure();
    return out;
  }
  out.keepAlive = p.get().keep_alive();
  auto r = toRequest(p.get(), "127.0.0.1:0");
  if (auto* f = std::get_if<RequestFailure>(&r)) {
    out.result = *f;
  } else {
    out.result = std::move(std::get<Request>(r));
  }
  return out;
}

std::optional<std::string> Request::FindHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::string Request::QueryValue(std::string_view key) const { return net::QueryValue(rawQuery, key); }

namespace {

// Logs a line unless one went out within the last minute: a client that keeps the server at a
// limit must not also fill the log.
class onceAMinute {
 public:
  void operator()(const std::string& line) {
    auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu_);
      if (logged_ && now - last_ < std::chrono::minutes(1)) return;
      logged_ = true;
      last_ = now;
    }
    Logf("{}", line);
  }

 private:
  std::mutex mu_;
  bool logged_ = false;
  std::chrono::steady_clock::time_point last_;
};

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

bool startDetached(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

Response textResponse(int status, std::string body) {
  return Response{status, "text/plain; charset=utf-8", std::move(body), {}, nullptr};
}

}  // namespace

class HttpConn;

struct StreamRoute {
  StreamHandler handler;
  RouteGate gate;
};

struct PlainRoute {
  PlainHandler handler;
  RouteGate gate;
  GateKind kind = GateKind::token;
};

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  HttpServerOptions opts;
  // One single-threaded io_context per I/O thread, each connection pinned to one: a shared
  // multi-threaded io_context wakes a second thread for nearly every completion, which costs
  // more than the work itself on a small request.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  asio::io_context& ioc;
  size_t nextIO = 0;
  tcp::acceptor acceptor{ioc};
  // Acceptor thread only.
  asio::steady_timer acceptRetry{ioc};
  std::chrono::milliseconds acceptDelay{0};
  std::map<std::string, PlainRoute> plain;
  std::map<std::string, StreamRoute> stream;
  uint16_t port = 0;
  std::string listenText;  // the bound address, for log lines
  onceAMinute acceptLog;
  onceAMinute reserveLog;
  onceAMinute threadLog;
  onceAMinute peerLog;

  std::mutex mu;
  std::condition_variable cv;
  bool shuttingDown = false;
  bool listenerClosed = false;
  bool draining = false;
  bool serving = false;
  size_t streamThreads = 0;
  size_t streamPeak = 0;  // since memory was last given back
  std::set<std::shared_ptr<HttpConn>> conns;
  std::vector<std::weak_ptr<WsConn>> sockets;
  // Per peer address: its connections that have not passed a gate yet. Its own lock, taken
  // alone: a connection gives its count back when it is destroyed, also under `mu`.
  std::mutex peerMu;
  std::map<std::string, size_t> unadmitted;

  // Plain requests waiting for a worker.
  std::mutex jobMu;
  std::condition_variable jobCv;
  std::deque<std::function<void()>> jobs;
  bool jobsClosed = false;
  std::vector<std::thread> workers;

  explicit Impl(HttpServerOptions o) : opts(std::move(o)), iocs(makeIOs(opts.threads)), ioc(*iocs[0]) {
    if (!opts.startThread) opts.startThread = startDetached;
    // Each stream thread's allocations live in the allocator's per-thread arenas; once a wave
    // of connections is over they stay mapped unless trimmed.
    if (!opts.releaseMemory) opts.releaseMemory = ReleaseFreedMemorySoon;
  }
  static std::vector<std::unique_ptr<asio::io_context>> makeIOs(int n) {
    std::vector<std::unique_ptr<asio::io_context>> v;
    for (int i = 0; i < std::max(1, n); ++i) v.push_back(std::make_unique<asio::io_context>(1));
    return v;
  }
  void accept();
  void onAcceptError(const beast::error_code& ec);
  bool inReserve(int fd);
  // Counts a new connection of `key`; false when the peer holds its bound already.
  bool admitPeer(const std::string& key) {
    if (key.empty() || opts.maxUnadmittedPerPeer == 0) return true;
    {
      std::lock_guard lock(peerMu);
      size_t& n = unadmitted[key];
      if (n < opts.maxUnadmittedPerPeer) {
        ++n;
        return true;
      }
    }
    peerLog(fmt::format("http: accept tcp {}: {} holds {} connections that have shown no token; closing its new ones",
                        listenText, key, opts.maxUnadmittedPerPeer));
    return false;
  }
  struct RouteRef {
    const StreamRoute* stream = nullptr;
    const PlainRoute* plain = nullptr;
    const RouteGate* gate() const {
      if (stream) return &stream->gate;
      if (plain) return &plain->gate;
      return nullptr;
    }
    bool gateAdmits() const { return plain == nullptr || plain->kind == GateKind::token; }
  };
  // An exact path first; "/", when registered, takes every other path.
  RouteRef route(const std::string& path) const {
    for (const std::string& key : {path, std::string("/")}) {
      if (auto it = stream.find(key); it != stream.end()) return {&it->second, nullptr};
      if (auto it = plain.find(key); it != plain.end()) return {nullptr, &it->second};
    }
    return {};
  }

  // False when the queue is full or closed.
  bool submit(std::function<void()> job) {
    {
      std::lock_guard lock(jobMu);
      if (jobsClosed || jobs.size() >= opts.maxQueuedRequests) return false;
      jobs.push_back(std::move(job));
    }
    jobCv.notify_one();
    return true;
  }
  void runWorker() {
    SetThreadName("http-worker");
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(jobMu);
        jobCv.wait(lock, [&] { return jobsClosed || !jobs.empty(); });
        if (jobsClosed) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }
  void closeJobs() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(jobMu);
      jobsClosed = true;
      dropped.swap(jobs);
    }
    jobCv.notify_all();
  }
};

class HttpConn : public std::enable_shared_from_this<HttpConn> {
 public:
  // `peer`: the address the connection is counted under until it passes a gate (see
  // Impl::admitPeer), or empty.
  HttpConn(std::shared_ptr<HttpServer::Impl> srv, tcp::socket sock, std::string peer)
      : srv_(std::move(srv)), sock_(std::move(sock)), timer_(sock_.get_executor()), peer_(std::move(peer)) {
    beast::error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) remote_ = EndpointText(ep);
  }
  ~HttpConn() { releasePeer(); }

  void start() { asio::dispatch(sock_.get_executor(), [self = shared_from_this()] { self->readRequest(); }); }

  void close() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->timer_.cancel();
      if (self->sock_.is_open()) {
        self->sock_.shutdown(tcp::socket::shutdown_both, ec);
        self->sock_.close(ec);
      }
    });
  }

  // The connection has shown the token, or ended: its peer's count goes down (once).
  void releasePeer() {
    std::lock_guard lock(srv_->peerMu);
    if (peer_.empty()) return;
    if (auto it = srv_->unadmitted.find(peer_); it != srv_->unadmitted.end() && --it->second == 0) {
      srv_->unadmitted.erase(it);
    }
    peer_.clear();
  }

  tcp::socket& socket() { return sock_; }
  http::request<http::string_body>& beastRequest() { return req_; }
  const std::string& remote() const { return remote_; }
  void finished();
  void registerSocket(const std::shared_ptr<WsConn>& ws) {
    std::lock_guard lock(srv_->mu);
    // Connections that have ended leave their entries behind; without pruning, a daemon that
    // clients reconnect to for months keeps every connection's memory (the weak references
    // hold the shared allocation).
    std::erase_if(srv_->sockets, [](const std::weak_ptr<WsConn>& w) { return w.expired(); });
    srv_->sockets.push_back(ws);
    // Upgraded after the drain looked at the connections: it drains too.
    if (srv_->draining) ws->StopReading();
  }
  bool draining() const {
    std::lock_guard lock(srv_->mu);
    return srv_->draining;
  }

  // Strand: writes a response, then reads the next request or closes.
  void writeResponse(const Response& r, bool keepAlive, std::function<void()> after = {}) {
    if (r.file) {
      writeFile(r, keepAlive, std::move(after));
      return;
    }
    auto res = std::make_shared<http::response<http::string_body>>(toBeast(r, req_.version(), keepAlive));
    http::async_write(sock_, *res, [self = shared_from_this(), res, keepAlive, after](const beast::error_code& ec, size_t) {
      self->written(ec, keepAlive, after);
    });
  }

 private:
  void readRequest() {
    parser_.emplace();
    limitParser(*parser_, srv_->opts);
    ++readSeq_;
    if (srv_->opts.requestTimeout.count() > 0) {
      timer_.expires_after(srv_->opts.requestTimeout);
      // Closing the socket ends the read with an error, which closes the connection.
      timer_.async_wait([self = shared_from_this(), seq = readSeq_](const beast::error_code& ec) {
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
  void onHead(const beast::error_code& ec) {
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
    auto route = srv_->route(std::string(parser_->get().target().substr(0, parser_->get().target().find('?'))));
    const RouteGate* gate = route.gate();
    if (gate != nullptr && *gate) {
      auto head = toRequest(parser_->get(), remote_);
      std::optional<Response> refused;
      if (auto* f = std::get_if<RequestFailure>(&head)) {
        refused = textResponse(f->status, f->body);
      } else {
        refused = (*gate)(std::get<Request>(head));
      }
      if (refused) {
        reading_ = false;
        timer_.cancel();
        return refuse(*refused);
      }
      if (route.gateAdmits()) releasePeer();
    }
    if (parser_->is_done()) return done({});
    http::async_read(sock_, buf_, *parser_,
                     [self = shared_from_this(), done](const beast::error_code& e, size_t) { done(e); });
  }

  // Strand: answers and closes a request whose body is left unread.
  void refuse(const Response& r) {
    lingerOnClose_ = true;
    writeResponse(r, false);
  }

  // Strand: after a refusal, our side is done; what the peer still sends is dropped unread
  // until it closes or the linger time is up.
  void linger() {
    beast::error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_send, ignored);
    timer_.expires_after(kRefusalLinger);
    timer_.async_wait([self = shared_from_this()](const beast::error_code& ec) {
      if (ec) return;
      beast::error_code e;
      self->sock_.close(e);
    });
    drain(std::make_shared<std::array<char, 4096>>());
  }
  void drain(std::shared_ptr<std::array<char, 4096>> scratch) {
    sock_.async_read_some(asio::buffer(*scratch), [self = shared_from_this(), scratch](const beast::error_code& ec, size_t) {
      if (!ec) return self->drain(scratch);
      self->timer_.cancel();
      beast::error_code ignored;
      self->sock_.close(ignored);
      self->finished();
    });
  }

  void written(const beast::error_code& ec, bool keepAlive, const std::function<void()>& after) {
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

  void writeFile(const Response& r, bool keepAlive, std::function<void()> after) {
    auto res = std::make_shared<http::response<http::empty_body>>(static_cast<http::status>(r.status), req_.version());
    if (!r.contentType.empty()) res->set(http::field::content_type, r.contentType);
    for (const auto& h : r.headers) res->set(h.name, h.value);
    bool noBody = r.status == 304 || r.status == 204 || r.status < 200;
    if (!noBody) res->content_length(r.file->length);
    res->keep_alive(keepAlive);
    noBody = noBody || req_.method() == http::verb::head;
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

  // A file body under way: what is left of the file, and the piece read but not yet sent.
  struct FileSend {
    std::shared_ptr<FileBody> file;
    uint64_t off = 0, left = 0;
    std::vector<char> buf;
    size_t bufOff = 0, bufLen = 0;
  };

  // Strand: the file goes out a piece at a time through a buffer, which on loopback outran
  // sendfile by a fifth; a full socket buffer waits for room.
  void sendFile(std::shared_ptr<FileSend> s, bool keepAlive, std::function<void()> after) {
    constexpr size_t kPiece = 1u << 20;
    // Long runs give the I/O thread back now and then: its other connections wait meanwhile.
    constexpr uint64_t kBurst = 8u << 20;
    beast::error_code ec;
    sock_.native_non_blocking(true, ec);
    if (ec) return written(ec, keepAlive, after);
    uint64_t burst = 0;
    while (s->bufOff < s->bufLen || s->left > 0) {
      if (burst >= kBurst) {
        asio::post(sock_.get_executor(),
                   [self = shared_from_this(), s, keepAlive, after] { self->sendFile(s, keepAlive, after); });
        return;
      }
      if (s->bufOff == s->bufLen) {
        s->buf.resize(static_cast<size_t>(std::min<uint64_t>(s->left, kPiece)));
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

  void onRequest(const beast::error_code& ec);
  void servePlain(const PlainHandler& h, Request req, bool keepAlive);
  void runStream(const StreamRoute& route, Request req);

  std::shared_ptr<HttpServer::Impl> srv_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  // Strand-only.
  uint64_t readSeq_ = 0;
  bool reading_ = false;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> req_;
  std::string remote_;
  bool lingerOnClose_ = false;  // strand-only
  std::string peer_;            // under srv_->peerMu
};

void HttpConn::finished() {
  releasePeer();
  std::lock_guard lock(srv_->mu);
  srv_->conns.erase(shared_from_this());
}

namespace {

class Exchange : public HttpExchange {
 public:
  Exchange(std::shared_ptr<HttpConn> conn, Request req) : conn_(std::move(conn)), req_(std::move(req)) {}

  const Request& request() const override { return req_; }

  void Respond(const Response& r) override {
    if (done_) return;
    done_ = true;
    std::promise<void> p;
    auto f = p.get_future();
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
      ws->stream().async_accept(conn_->beastRequest(), [&, ws](const beast::error_code& ec) {
        if (ec) {
          p.set_value(Errorf("websocket: {}", lowerFirst(ec.message())));
          return;
        }
        ws->Start();
        p.set_value(Error());
      });
    });
    Error e = f.get();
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

void HttpConn::onRequest(const beast::error_code& ec) {
  if (ec) {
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
  req_ = parser_->release();
  auto made = toRequest(req_, remote_);
  if (auto* f = std::get_if<RequestFailure>(&made)) {
    writeResponse(textResponse(f->status, f->body), false);
    return;
  }
  Request r = std::move(std::get<Request>(made));

  bool keepAlive = req_.keep_alive();
  auto route = srv_->route(r.path);
  if (route.stream) return runStream(*route.stream, std::move(r));
  if (route.plain) return servePlain(route.plain->handler, std::move(r), keepAlive);
  writeResponse(textResponse(404, "404 page not found\n"), keepAlive);
}

void HttpConn::servePlain(const PlainHandler& h, Request req, bool keepAlive) {
  auto job = [self = shared_from_this(), &h, req = std::move(req), keepAlive] {
    Response resp;
    try {
      resp = h(req);
    } catch (const std::exception&) {
      resp = textResponse(500, "internal server error\n");
    }
    asio::post(self->sock_.get_executor(),
               [self, resp = std::move(resp), keepAlive] { self->writeResponse(resp, keepAlive); });
  };
  if (!srv_->submit(std::move(job))) writeResponse(textResponse(503, "server busy\n"), false);
}

// Its gate passed on the head already.
void HttpConn::runStream(const StreamRoute& route, Request req) {
  {
    std::lock_guard lock(srv_->mu);
    if (srv_->shuttingDown) {
      beast::error_code ignored;
      sock_.close(ignored);
      return;
    }
    if (srv_->opts.maxStreams > 0 && srv_->streamThreads >= srv_->opts.maxStreams) {
      writeResponse(textResponse(503, "too many connections\n"), false);
      return;
    }
    srv_->streamPeak = std::max(srv_->streamPeak, ++srv_->streamThreads);
  }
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
      if (!ex.done()) ex.Respond(textResponse(500, "no response\n"));
    }
    auto srv = self->srv_;
    self.reset();
    bool release = false;
    {
      std::lock_guard lock(srv->mu);
      --srv->streamThreads;
      if (srv->streamThreads <= srv->streamPeak / 2 && srv->streamPeak - srv->streamThreads >= kReleaseStreams) {
        srv->streamPeak = srv->streamThreads;
        release = true;
      }
    }
    srv->cv.notify_all();
    if (release) srv->opts.releaseMemory();
  };
  if (srv_->opts.startThread(std::move(body))) return;
  {
    std::lock_guard lock(srv_->mu);
    --srv_->streamThreads;
  }
  srv_->cv.notify_all();
  srv_->threadLog(fmt::format("http: cannot start a thread for {}: refusing connections while none can be had",
                              path));
  writeResponse(textResponse(503, "cannot serve the connection now: no thread available\n"), false);
}

void HttpServer::Impl::onAcceptError(const beast::error_code& ec) {
  // Out of descriptors the same accept fails again at once: pause instead of spinning, and
  // resume once connections have closed.
  acceptDelay = acceptDelay.count() == 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(kAcceptRetryMin)
                                         : std::min(acceptDelay * 2, std::chrono::milliseconds(kAcceptRetryMax));
  acceptLog(fmt::format("http: accept error: accept tcp {}: {}; retrying in {}", listenText,
                        lowerFirst(ec.message()), durationText(acceptDelay)));
  acceptRetry.expires_after(acceptDelay);
  acceptRetry.async_wait([self = shared_from_this()](const beast::error_code& e) {
    if (e || !self->acceptor.is_open()) return;
    self->accept();
  });
}

// Descriptors are handed out lowest first, so connections kept only below the last reserved
// numbers leave those to the rest of the process however the others come and go. Running out
// entirely would fail its own work (and the sanitizers' checks, which need a pipe).
bool HttpServer::Impl::inReserve(int fd) {
  if (opts.reservedDescriptors == 0) return false;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return false;
  if (static_cast<rlim_t>(fd) + opts.reservedDescriptors < lim.rlim_cur) return false;
  reserveLog(fmt::format("http: accept tcp {}: connections hold all but the last {} of {} descriptors; closing new "
                         "ones until some end",
                         listenText, opts.reservedDescriptors, lim.rlim_cur));
  return true;
}

void HttpServer::Impl::accept() {
  // Only the acceptor's own thread runs this, so nextIO needs no lock.
  auto& io = *iocs[nextIO++ % iocs.size()];
  acceptor.async_accept(asio::make_strand(io), [self = shared_from_this()](const beast::error_code& ec, tcp::socket s) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
      self->onAcceptError(ec);
      return;
    }
    self->acceptDelay = std::chrono::milliseconds(0);
    if (self->inReserve(s.native_handle())) {
      beast::error_code ignored;
      s.close(ignored);
      self->accept();
      return;
    }
    SetCloexec(s.native_handle());
    beast::error_code ignored;
    std::string peer;
    if (auto ep = s.remote_endpoint(ignored); !ignored && self->opts.maxUnadmittedPerPeer > 0) {
      peer = peerKey(ep, s.native_handle());
    }
    if (!self->admitPeer(peer)) {
      s.close(ignored);
      self->accept();
      return;
    }
    s.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<HttpConn>(self, std::move(s), self->opts.maxUnadmittedPerPeer > 0 ? peer : "");
    {
      std::lock_guard lock(self->mu);
      if (self->shuttingDown) return;
      self->conns.insert(conn);
    }
    conn->start();
    self->accept();
  });
}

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
  if (ex.Draining()) {
    (*conn)->CloseWhenWritten(static_cast<uint16_t>(websocket::close_code::service_restart), "service restart");
  } else {
    (*conn)->Close();
  }
}

HttpServer::HttpServer(HttpServerOptions opts) : impl_(std::make_shared<Impl>(opts)) {}

HttpServer::~HttpServer() {
  Shutdown();
  {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [&] { return !impl_->serving; });
    impl_->conns.clear();
    impl_->sockets.clear();
  }
  // Let the aborted operations finish so that nothing they hold outlives the server.
  for (auto& io : impl_->iocs) {
    io->restart();
    io->run_for(std::chrono::milliseconds(500));
  }
}

void HttpServer::Handle(std::string path, PlainHandler h, RouteGate gate, GateKind kind) {
  impl_->plain[std::move(path)] = PlainRoute{std::move(h), std::move(gate), kind};
}

void HttpServer::HandleStream(std::string path, StreamHandler h, StreamGate gate) {
  impl_->stream[std::move(path)] = StreamRoute{std::move(h), std::move(gate)};
}

Error HttpServer::Listen(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Errorf("listen tcp: address {}: missing port in address", addr);
  std::string host(addr.substr(0, colon));
  std::string portText(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Like Go: a port outside 0..65535 is refused, never wrapped.
  bool digits = !portText.empty() && portText.size() <= 5;
  for (char c : portText) digits = digits && c >= '0' && c <= '9';
  if (!digits || std::stoul(portText) > 65535) return Errorf("listen tcp: address {}: invalid port", portText);
  auto port = static_cast<uint16_t>(std::stoul(portText));

  beast::error_code ec;
  asio::ip::address ip;
  // No host: every interface of both families, on one IPv6 socket that takes IPv4 too.
  bool dualStack = host.empty();
  if (host.empty()) {
    ip = asio::ip::address_v6::any();
  } else {
    ip = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(impl_->ioc);
      auto res = resolver.resolve(host, portText, ec);
      if (ec || res.empty()) return Errorf("listen tcp: lookup {}: no such host", host);
      ip = res.begin()->endpoint().address();
    }
  }
  tcp::endpoint ep(ip, port);
  std::string shown = std::string(addr);
  auto& acc = impl_->acceptor;
  auto openAndBind = [&]() -> std::string_view {
    acc.open(ep.protocol(), ec);
    if (ec) return "socket";
    SetCloexec(acc.native_handle());
    if (dualStack) acc.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) return "";
    beast::error_code ignored;
    acc.close(ignored);
    return "bind";
  };
  std::string_view failed = openAndBind();
  // A machine without IPv6 listens on every IPv4 address alone.
  if (dualStack && (ec == asio::error::address_family_not_supported || ec == boost::system::errc::address_not_available)) {
    dualStack = false;
    ep = tcp::endpoint(asio::ip::address_v4::any(), port);
    failed = openAndBind();
  }
  if (!failed.empty()) return Errorf("listen tcp {}: {}: {}", shown, failed, lowerFirst(ec.message()));
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acc.close(ignored);
    return Errorf("listen tcp {}: listen: {}", shown, lowerFirst(ec.message()));
  }
  impl_->port = acc.local_endpoint().port();
  impl_->listenText = EndpointText(acc.local_endpoint());
  return {};
}

Error CheckTCPListener(int fd) {
  int type = 0, listening = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return Error::New(fs::ErrnoMessage(errno));
  len = sizeof listening;
  if (type != SOCK_STREAM || ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening == 0) {
    return Error::New("not a listening stream socket");
  }
  sockaddr_storage ss{};
  len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Error::New(fs::ErrnoMessage(errno));
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return Error::New("not a TCP socket");
  return {};
}

Error HttpServer::ListenFD(int fd) {
  if (Error e = CheckTCPListener(fd)) return Errorf("inherited listener: {}", e);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Errorf("inherited listener: {}", fs::ErrnoMessage(errno));
  }
  SetCloexec(fd);
  beast::error_code ec;
  impl_->acceptor.assign(ss.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
  if (ec) return Errorf("inherited listener: {}", lowerFirst(ec.message()));
  auto local = impl_->acceptor.local_endpoint(ec);
  impl_->port = local.port();
  impl_->listenText = EndpointText(local);
  return {};
}

Result<int> HttpServer::DupListener() const {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->listenerClosed || impl_->shuttingDown || !impl_->acceptor.is_open()) {
      return Error::New("use of closed network connection");
    }
  }
  int fd = ::fcntl(impl_->acceptor.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Errorf("dup: {}", fs::ErrnoMessage(errno));
  return fd;
}

Error HttpServer::CloseListener(std::chrono::milliseconds drain) {
  auto& im = *impl_;
  std::vector<std::weak_ptr<WsConn>> sockets;
  {
    std::lock_guard lock(im.mu);
    if (im.listenerClosed) return Error::New("close: use of closed network connection");
    im.listenerClosed = true;
    im.draining = drain.count() > 0;
    if (im.draining) sockets = im.sockets;
  }
  // On the acceptor's own thread. Before Serve runs, the close waits in the queue.
  asio::post(im.ioc, [&im] {
    beast::error_code ec;
    im.acceptor.close(ec);
    im.acceptRetry.cancel();
  });
  if (im.draining) {
    // A request read is answered before its connection closes; one not yet read is left to
    // the peer to send again, to the successor.
    for (auto& w : sockets) {
      if (auto ws = w.lock()) ws->StopReading();
    }
    std::unique_lock lock(im.mu);
    im.cv.wait_for(lock, drain, [&] { return im.streamThreads == 0; });
  }
  // Stopping the loops ends Serve; before Serve runs, it returns at once.
  asio::post(im.ioc, [&im] {
    for (auto& io : im.iocs) io->stop();
  });
  return {};
}

uint16_t HttpServer::Port() const { return impl_->port; }

Error HttpServer::Serve() {
  if (!impl_->acceptor.is_open()) return Error::New("serve: not listening");
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->shuttingDown) return Error::New("http: Server closed");
  }
  {
    std::lock_guard lock(impl_->mu);
    impl_->serving = true;
  }
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& io : impl_->iocs) guards.push_back(asio::make_work_guard(*io));
  std::vector<std::thread> threads;
  Error startErr;
  try {
    for (int i = 0; i < std::max(1, impl_->opts.workers); ++i) {
      impl_->workers.emplace_back([im = impl_.get()] { im->runWorker(); });
    }
    for (size_t i = 1; i < impl_->iocs.size(); ++i) {
      threads.emplace_back([io = impl_->iocs[i].get()] {
        SetThreadName("http-io");
        io->run();
      });
    }
  } catch (const std::system_error& e) {
    startErr = Errorf("serve: start threads: {}", lowerFirst(e.code().message()));
    for (auto& io : impl_->iocs) io->stop();
  }
  if (!startErr) {
    impl_->accept();
    impl_->ioc.run();
  }
  for (auto& t : threads) t.join();
  impl_->closeJobs();
  for (auto& t : impl_->workers) t.join();
  impl_->workers.clear();
  {
    std::lock_guard lock(impl_->mu);
    impl_->serving = false;
  }
  impl_->cv.notify_all();
  if (startErr) return startErr;
  return Error::New("http: Server closed");
}

Error HttpServer::ListenAndServe(std::string_view addr) {
  if (Error e = Listen(addr)) return e;
  return Serve();
}

void HttpServer::Shutdown() {
  auto& im = *impl_;
  std::set<std::shared_ptr<HttpConn>> conns;
  {
    std::lock_guard lock(im.mu);
    if (im.shuttingDown) return;
    im.shuttingDown = true;
    conns = im.conns;
  }
  im.closeJobs();
  asio::post(im.ioc, [&im] {
    beast::error_code ec;
    im.acceptor.close(ec);
    im.acceptRetry.cancel();
  });
  for (auto& c : conns) c->close();
  std::vector<std::weak_ptr<WsConn>> sockets;
  {
    std::lock_guard lock(im.mu);
    sockets = im.sockets;
  }
  for (auto& w : sockets) {
    if (auto ws = w.lock()) ws->Close();
  }
  {
    std::unique_lock lock(im.mu);
    // Stream handlers end once their WebSocket ends; the owner closes those (its registry).
    im.cv.wait_for(lock, std::chrono::seconds(10), [&] { return im.streamThreads == 0; });
  }
  for (auto& io : im.iocs) io->stop();
}

}  // namespace common::net
