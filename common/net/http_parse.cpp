// Reading requests: Beast's parser under our limits, the refusals of what it lets through, and
// the conversions between its messages and ours.
#include "common/net/http_parse.h"

#include <boost/asio/error.hpp>

#include "common/case_fold.h"
#include "common/net/query.h"

namespace common::net {
namespace detail {

namespace asio = boost::asio;

// Fields are set, not appended: a repeated name keeps its last value, and a Content-Type among
// r.headers replaces r.contentType.
http::response<http::string_body> toBeast(const Response& r, unsigned version, bool keepAlive) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  if (!r.contentType.empty()) res.set(http::field::content_type, r.contentType);
  for (const auto& h : r.headers) res.set(h.name, h.value);
  res.body() = r.body;
  res.keep_alive(keepAlive);
  // Must follow the body and version, from which it derives Content-Length.
  res.prepare_payload();
  return res;
}

// Call before the first bytes are parsed. Going over a limit surfaces as a parser error, which
// readFailure turns into 431 for the head or 413 for the body.
void limitParser(RequestParser& p, const HttpServerOptions& opts) {
  p.header_limit(static_cast<uint32_t>(opts.maxHeaderBytes));
  p.body_limit(opts.maxBodyBytes);
}

// An empty failure means the peer is gone or the read was cancelled, so there is nobody to answer.
// Whatever is not listed, such as a message cut short, counts as malformed and gets 400.
RequestFailure readFailure(const beast::error_code& ec) {
  if (ec == http::error::body_limit) return {413, "request body too large\n"};
  if (ec == http::error::header_limit) return {431, "request header fields too large\n"};
  if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
      ec == asio::error::connection_reset || ec == asio::error::bad_descriptor)
    return {};
  return {400, "400 Bad Request"};
}

// A head with "Transfer-Encoding: gzip" is caught here: the field is present but chunked() is
// false, so the body's framing is unknown. Before the head is complete the answer is false, as the
// fields may still be arriving.
bool badTransferCoding(const RequestParser& p) {
  return p.is_header_done() && !p.chunked() && p.get().find(http::field::transfer_encoding) != p.get().end();
}

RequestFailure badTransferCodingFailure() { return {400, "400 Bad Request: unsupported transfer encoding"}; }

std::variant<Request, RequestFailure> toRequest(const http::request<http::string_body>& req, const std::string& remote) {
  // Two Host headers leave no single answer to which host was meant; the Host guard of the
  // tokenless pages must not pick one (RFC 9112, section 3.2).
  auto hosts = req.equal_range(http::field::host);
  if (std::distance(hosts.first, hosts.second) > 1) return RequestFailure{400, "400 Bad Request: too many Host headers"};
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  // "/a?x=1" gives path "/a" and rawQuery "x=1"; without a '?' the whole target is the path.
  // Nothing is percent-decoded here.
  size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = r.target.substr(q + 1);
  r.host = std::string(req[http::field::host]);
  r.remoteAddr = remote;
  // Repeated headers are all kept, in Beast's order, unlike in toBeast.
  for (const auto& f : req) r.headers.push_back(Header{std::string(f.name_string()), std::string(f.value())});
  r.body = req.body();
  return r;
}

Response textResponse(int status, std::string body) {
  return Response{status, "text/plain; charset=utf-8", std::move(body), {}, nullptr};
}

}  // namespace detail

using namespace detail;

// Takes one request from memory under the same limits and refusals. `consumed` counts the bytes
// the parser took, so whatever follows a complete request stays with the caller.
ParsedRequest ParseRequestBytes(std::string_view bytes, const HttpServerOptions& opts) {
  ParsedRequest out;
  RequestParser p;
  limitParser(p, opts);
  beast::error_code ec;
  for (;;) {
    size_t n = p.put(asio::buffer(bytes.data() + out.consumed, bytes.size() - out.consumed), ec);
    out.consumed += n;
    // The parser may stop between parts of a message, so the loop goes on while it took something
    // and bytes remain. Taking nothing means more input is required, and repeating the call would
    // spin forever.
    if (ec == http::error::need_more || (!ec && n == 0 && !p.is_done())) {
      ec = {};
      if (n > 0 && out.consumed < bytes.size()) continue;
      // Every byte is taken: the end of the stream comes next, as a read would report it.
      if (!p.got_some()) {
        // Empty input thus ends as an empty failure, while "GET / HT" goes through put_eof and
        // ends as 400.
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
  // Set only once the framing is accepted; the refusals above leave the default.
  out.keepAlive = p.get().keep_alive();
  auto r = toRequest(p.get(), "127.0.0.1:0");
  if (auto* f = std::get_if<RequestFailure>(&r)) {
    out.result = *f;
  } else {
    out.result = std::move(std::get<Request>(r));
  }
  return out;
}

// Names match without regard to ASCII case and the first match wins. A header present with an
// empty value returns an empty string, not nullopt.
std::optional<std::string> Request::FindHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (AsciiEqualFold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// The net:: is needed: inside the class the bare name finds this member, which hides the free
// function.
std::string Request::QueryValue(std::string_view key) const { return net::QueryValue(rawQuery, key); }

}  // namespace common::net
