#pragma once
// Inside the net layer only: a request's bytes as Beast parses them made into our Request, and
// our Response into Beast's. No state.
#include <boost/beast/http.hpp>

#include <string>
#include <variant>

#include "common/net/http.h"

namespace common::net::detail {

namespace beast = boost::beast;
namespace http = boost::beast::http;

using RequestParser = http::request_parser<http::string_body>;

void limitParser(RequestParser& p, const HttpServerOptions& opts);
// The answer to a read that failed; 0 for an end or a reset, which closes without one.
RequestFailure readFailure(const beast::error_code& ec);
// A request whose last transfer coding is not chunked has no length a reader could agree on
// (RFC 9112, section 6.3): Beast would take it as bodiless and its body as the next request.
bool badTransferCoding(const RequestParser& p);
RequestFailure badTransferCodingFailure();
// Our request made of a parsed one, or the refusal of a request that has no single meaning.
std::variant<Request, RequestFailure> toRequest(const http::request<http::string_body>& req, const std::string& remote);
http::response<http::string_body> toBeast(const Response& r, unsigned version, bool keepAlive);
Response textResponse(int status, std::string body);

}  // namespace common::net::detail
