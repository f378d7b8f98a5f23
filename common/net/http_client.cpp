/*
 * Performs an HTTP or HTTPS request synchronously and returns the final response, following
 * redirects on the way. HttpDo drives a loop in which each hop parses the URL into a Target and
 * runs one Exchange on a fresh connection, then followsRedirect decides whether the response is
 * the answer or leads to another hop. Inside an Exchange, lookup, connect, optional TLS handshake,
 * write and read form a chain of asynchronous steps on the calling thread, and finish() ends the
 * chain. The total timeout is shared by all hops, while the idle bound restarts after a completed
 * step.
 */
#include "common/net/http_client.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <memory>
#include <optional>

#include "common/case_fold.h"
#include "common/gofmt.h"
#include "common/net/ws_conn.h"

namespace common::net {

using namespace detail;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;

namespace {

// Serves both as the room reserved in the read buffer and as the size of the piece handed to a
// body sink, so one sink call gets at most 65536 bytes.
constexpr size_t kReadBytes = 64 * 1024;

// Other 3xx answers, such as 304, are returned to the caller as they are.
bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Takes the first match without regard to case. An absent header and an empty one both give "", so
// a redirect with an empty Location counts as having none.
std::string headerValue(const ClientResponse& r, std::string_view name) {
  for (const auto& h : r.headers) {
    if (boost::beast::iequals(h.name, name)) return h.value;
  }
  return "";
}

// Scheme, host and port: what a browser compares before it lets a request's secrets go on.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

Origin originOf(const boost::urls::url_view& u) {
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  Origin o{lower(std::string(u.scheme())), lower(u.host_address()), std::string(u.port())};
  if (o.port.empty()) o.port = o.scheme == "https" ? "443" : o.scheme == "http" ? "80" : "";
  return o;
}

std::optional<Origin> originOf(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return std::nullopt;
  return originOf(*u);
}

// 307 and 308 repeat the request as it was, body included; the others fetch the new place.
bool repeatsBody(int status, const ClientRequest& req) {
  return (status == 307 || status == 308) && req.method != "GET" && req.method != "HEAD" && !req.body.empty();
}

// A repeated body (a client secret, a code, a token) goes only where it was meant to go: a
// redirect that would carry it to another origin is the answer itself.
bool carriesBodyAway(const ClientRequest& req, const ClientResponse& r) {
  if (!repeatsBody(r.status, req)) return false;
  const std::string location = headerValue(r, "Location");
  auto base = boost::urls::parse_uri(req.url);
  auto ref = boost::urls::parse_uri_reference(location);
  boost::urls::url next;
  if (!base || !ref || !boost::urls::resolve(*base, *ref, next)) return false;  // fails as unparsable
  return originOf(*base) != originOf(boost::urls::url_view(next));
}

// Whether the request goes on to the response's Location instead of ending with it.
bool followsRedirect(const ClientRequest& req, const ClientResponse& r, int maxRedirects) {
  // Asked twice about the same response: by Exchange once the head is in, to choose between sink
  // and result_.body, and by HttpDo afterwards. Both must get the same answer, or the body of a
  // redirect that is followed would reach the caller's sink. With maxRedirects at 0 the redirect
  // response itself is the result.
  return isRedirect(r.status) && maxRedirects > 0 && !headerValue(r, "Location").empty() && !carriesBodyAway(req, r);
}

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;
  std::string path;
};

Result<Target> parseTarget(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Errorf("parse url: {}", u.error().message());
  Target t;
  std::string scheme(u->scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    return Errorf("unsupported protocol scheme \"{}\"", scheme);
  }
  t.host = u->host_address();
  if (t.host.empty()) return Error::New("http: no Host in request URL");
  t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
  t.hostHeader = std::string(u->encoded_host_and_port());
  t.path = std::string(u->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  return t;
}

// Runs one exchange on a private io_context; the deadline timer closes the socket, which ends
// whichever operation is waiting.
class Exchange {
 public:
  // Keeps references only, so the target, request and options must outlive run().
  Exchange(const Target& t, const ClientRequest& r, const ClientOptions& o)
      : t_(t), r_(r), o_(o), ctx_(ssl::context::tls_client) {}

  // Starts the chain and blocks until the io_context has no work left, which needs both timers
  // cancelled; finish() sees to that. The response is moved out at the end, so an Exchange is good
  // for one run.
  Result<ClientResponse> run() {
    if (o_.timeout.count() > 0) {
      deadline_.expires_after(o_.timeout);
      deadline_.async_wait([this](const beast::error_code& ec) {
        if (ec) return;
        timedOut_ = true;
        beast::error_code ignored;
        sock().close(ignored);
        // During the lookup no socket is open yet, so closing it would not end the wait.
        resolver_.cancel();
      });
    }
    // Armed before the lookup, so that a stalled resolver counts as idle time too.
    progress();
    resolver_.async_resolve(t_.host, t_.port, [this](const beast::error_code& ec, tcp::resolver::results_type r) {
      if (ec) return finish(Errorf("dial tcp: lookup {}: {}", t_.host, AsciiLowerFirst(ec.message())));
      progress();
      asio::async_connect(sock(), r, [this](const beast::error_code& ec, const tcp::endpoint& ep) {
        if (ec) return finish(Errorf("dial tcp {}:{}: connect: {}", t_.host, t_.port, AsciiLowerFirst(ec.message())));
        SetCloexec(sock().native_handle());
        progress();
        if (t_.tls) return handshake();
        write();
      });
    });
    ioc_.run();
    // A closed socket surfaces as an aborted operation, so the timer's flag replaces that error
    // with the real cause. Testing err_ as well keeps a result that was complete before the
    // timer's handler ran.
    if (timedOut_ && err_) err_ = Error::New("context deadline exceeded (Client.Timeout exceeded)");
    if (idled_ && err_) err_ = Errorf("no data received for {}", gofmt::FormatDuration(o_.idleTimeout));
    if (err_) return err_;
    return std::move(result_);
  }

 private:
  tcp::socket& sock() { return tls_.next_layer(); }

  // A step is done: the idle bound starts again. Past it the socket is closed, which ends
  // whichever operation is waiting.
  void progress() {
    if (o_.idleTimeout.count() <= 0 || done_) return;
    // Setting a new expiry cancels the pending wait, whose handler then runs with an error and
    // returns without touching the socket.
    idle_.expires_after(o_.idleTimeout);
    idle_.async_wait([this](const beast::error_code& ec) {
      if (ec || done_) return;
      idled_ = true;
      beast::error_code ignored;
      sock().close(ignored);
      resolver_.cancel();
    });
  }

  // The first call decides the outcome; later ones, such as from an operation aborted by the close
  // below, are dropped. An empty Error means success.
  void finish(Error e) {
    if (done_) return;
    done_ = true;
    err_ = std::move(e);
    deadline_.cancel();
    idle_.cancel();
    beast::error_code ignored;
    sock().close(ignored);
  }

  // The certificate must chain to the system's default roots and match the host name. The name is
  // also sent in the handshake (SNI), so that a server with several sites can pick the right
  // certificate.
  void handshake() {
    ctx_.set_default_verify_paths();
    tls_.set_verify_mode(ssl::verify_peer);
    tls_.set_verify_callback(ssl::host_name_verification(t_.host));
    if (!SSL_set_tlsext_host_name(tls_.native_handle(), t_.host.c_str())) {
      return finish(Error::New("tls: cannot set server name"));
    }
    tls_.async_handshake(ssl::stream_base::client, [this](const beast::error_code& ec) {
      if (ec) return finish(Errorf("tls: {}", AsciiLowerFirst(ec.message())));
      progress();
      write();
    });
  }

  template <typename Stream>
  void exchange(Stream& s) {
    req_.version(11);
    req_.method_string(r_.method);
    req_.target(t_.path);
    req_.set(http::field::host, t_.hostHeader);
    req_.set(http::field::user_agent, "korv");
    // One connection carries one request, so the server is told not to keep it open.
    req_.set(http::field::connection, "close");
    if (!r_.contentType.empty()) req_.set(http::field::content_type, r_.contentType);
    // Set after the defaults, so a caller's header of the same name replaces the one above, for
    // example User-Agent.
    for (const auto& h : o_.headers) req_.set(h.name, h.value);
    if (r_.method != "GET" && r_.method != "HEAD") {
      req_.body() = r_.body;
      // Sets Content-Length from the body, so it must follow the assignment of the body.
      req_.prepare_payload();
    }
    http::async_write(s, req_, [this, &s](const beast::error_code& ec, size_t) {
      if (ec) return finish(Errorf("write: {}", AsciiLowerFirst(ec.message())));
      progress();
      parser_.body_limit(o_.maxBodyBytes);
      parser_.header_limit(64 * 1024);
      // Each read takes no more than the buffer's free room (at least 512 bytes): without room
      // a large body would arrive in a read per 512 bytes.
      buf_.reserve(kReadBytes);
      http::async_read_header(s, buf_, parser_, [this, &s](const beast::error_code& ec, size_t) {
        if (ec) return failRead(ec);
        progress();
        auto& res = parser_.get();
        result_.status = static_cast<int>(res.result_int());
        for (const auto& f : res) result_.headers.push_back(Header{std::string(f.name_string()), std::string(f.value())});
        if (o_.bodySink && !followsRedirect(r_, result_, o_.maxRedirects)) {
          // The head was parsed with a string body; moving the parser over keeps its state and
          // limits while switching to a caller-supplied buffer. This works only before any body
          // byte has been parsed. The status and headers were copied to result_ beforehand, as
          // parser_ is not usable afterwards.
          sinkParser_.emplace(std::move(parser_));
          chunk_ = std::make_unique<char[]>(kReadBytes);
          return readChunk(s);
        }
        readBody(s);
      });
    });
  }

  // The body a piece at a time, so that each piece counts as a step of its own.
  template <typename Stream>
  void readBody(Stream& s) {
    if (parser_.is_done()) {
      result_.body = std::move(parser_.get().body());
      return finish(Error());
    }
    http::async_read_some(s, buf_, parser_, [this, &s](const beast::error_code& ec, size_t) {
      if (ec) return failRead(ec);
      progress();
      readBody(s);
    });
  }

  // Reads the next piece of the body into chunk_ and hands it to the sink.
  template <typename Stream>
  void readChunk(Stream& s) {
    auto& p = *sinkParser_;
    if (p.is_done()) return finish(Error());
    // The parser advances data and reduces size as it fills the buffer, so both are reset before
    // each read.
    p.get().body().data = chunk_.get();
    p.get().body().size = kReadBytes;
    http::async_read_some(s, buf_, p, [this, &s](beast::error_code ec, size_t) {
      // A full chunk_ stops the read; the rest comes with the next one.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return failRead(ec);
      progress();
      // size now holds the room left: with 61440 of 65536 bytes left, 4096 arrived. It can be zero
      // when a read brought only chunk framing, and the sink is not called then.
      size_t n = kReadBytes - sinkParser_->get().body().size;
      if (n > 0) {
        // An error from the sink ends the exchange and becomes its result.
        if (Error e = o_.bodySink(result_.status, std::string_view(chunk_.get(), n))) return finish(std::move(e));
      }
      readChunk(s);
    });
  }

  void failRead(const beast::error_code& ec) {
    if (ec == http::error::body_limit) return finish(Errorf("response body larger than {} bytes", o_.maxBodyBytes));
    finish(Error::New(ec == http::error::end_of_stream || ec == asio::error::eof ? "EOF" : AsciiLowerFirst(ec.message())));
  }

  void write() {
    if (t_.tls) {
      exchange(tls_);
    } else {
      exchange(sock());
    }
  }

  const Target& t_;
  const ClientRequest& r_;
  const ClientOptions& o_;
  // Members are built in this order and destroyed in reverse: the io_context and the TLS context
  // must exist before, and outlive, the resolver, stream and timers that use them.
  asio::io_context ioc_{1};
  ssl::context ctx_;
  tcp::resolver resolver_{ioc_};
  ssl::stream<tcp::socket> tls_{ioc_, ctx_};
  asio::steady_timer deadline_{ioc_};
  asio::steady_timer idle_{ioc_};
  http::request<http::string_body> req_;
  beast::flat_buffer buf_;
  http::response_parser<http::string_body> parser_;
  std::optional<http::response_parser<http::buffer_body>> sinkParser_;
  std::unique_ptr<char[]> chunk_;
  ClientResponse result_;
  Error err_;
  bool done_ = false;
  bool timedOut_ = false;
  bool idled_ = false;
};

}  // namespace

Result<ClientResponse> HttpDo(const ClientRequest& first, const ClientOptions& firstOpts) {
  // Go names the method in its errors with only the first letter in upper case.
  std::string shown = first.method;
  for (size_t i = 1; i < shown.size(); ++i) shown[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(shown[i])));
  const bool bounded = firstOpts.timeout.count() > 0;
  const auto deadline = std::chrono::steady_clock::now() + firstOpts.timeout;
  ClientRequest req = first;
  ClientOptions opts = firstOpts;
  for (int redirects = 0;; ++redirects) {
    auto t = parseTarget(req.url);
    if (!t.ok()) return Errorf("{} \"{}\": {}", shown, req.url, t.error().Message());
    if (bounded) {
      // One deadline for the whole chain: each hop gets what is left of it.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Rounding down to milliseconds can leave 0, which Exchange::run would take as no timeout at
      // all, so this must fail here.
      if (left.count() <= 0) {
        return Errorf("{} \"{}\": context deadline exceeded (Client.Timeout exceeded)", shown, req.url);
      }
      opts.timeout = left;
    }
    Exchange ex(*t, req, opts);
    auto r = ex.run();
    if (!r.ok()) return Errorf("{} \"{}\": {}", shown, req.url, r.error().Message());
    if (!followsRedirect(req, *r, firstOpts.maxRedirects)) return r;
    std::string location = headerValue(*r, "Location");
    auto base = boost::urls::parse_uri(req.url);
    auto ref = boost::urls::parse_uri_reference(location);
    boost::urls::url next;
    if (!base || !ref || !boost::urls::resolve(*base, *ref, next)) {
      return Errorf("{} \"{}\": failed to parse Location header \"{}\"", shown, req.url, location);
    }
    next.remove_fragment();
    std::string nextURL(next.buffer());
    // With maxRedirects at 3, the responses seen at redirects 0, 1 and 2 are followed and a fourth
    // redirect is an error.
    if (redirects >= firstOpts.maxRedirects) {
      return Errorf("{} \"{}\": stopped after {} redirects", shown, nextURL, firstOpts.maxRedirects);
    }
    auto nt = parseTarget(nextURL);
    if (!nt.ok()) return Errorf("{} \"{}\": {}", shown, nextURL, nt.error().Message());
    if (t->tls && !nt->tls) return Errorf("{} \"{}\": redirect from https to http refused", shown, nextURL);
    // Credentials go only to the origin they were meant for.
    if (originOf(nextURL) != originOf(req.url)) {
      // The headers are removed from the copy that later hops use too, so a chain that returns to
      // the first origin does not get them back. A change from http to https on the same host also
      // counts as another origin.
      std::erase_if(opts.headers, [](const Header& h) {
        return boost::beast::iequals(h.name, "Authorization") || boost::beast::iequals(h.name, "Cookie");
      });
    }
    // After 301, 302 or 303 a POST becomes a GET without body or content type, while HEAD stays
    // HEAD. 307 and 308 keep method and body; followsRedirect has already stopped those that would
    // take a body to another origin.
    if (r->status != 307 && r->status != 308 && req.method != "GET" && req.method != "HEAD") {
      req.method = "GET";
      req.body.clear();
      req.contentType.clear();
    }
    req.url = std::move(nextURL);
  }
}

Result<ClientResponse> HttpGet(std::string_view url, const ClientOptions& opts) {
  // The fields are method, URL, body, content type; the last two are both strings, so swapping
  // them would still compile.
  return HttpDo(ClientRequest{"GET", std::string(url), "", ""}, opts);
}

Result<ClientResponse> HttpPost(std::string_view url, std::string_view contentType, std::string body,
                                const ClientOptions& opts) {
  return HttpDo(ClientRequest{"POST", std::string(url), std::move(body), std::string(contentType)}, opts);
}

}  // namespace common::net
