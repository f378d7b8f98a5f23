#pragma once
// A one-shot HTTP/1.1 GET client (http and https) with one deadline for the whole exchange:
// connection, TLS handshake, headers and body. No Asio or Beast here.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/http.h"

namespace common::net {

struct ClientResponse {
  int status = 0;
  std::vector<Header> headers;
  std::string body;
};

struct GetOptions {
  // For everything together; zero waits for ever.
  std::chrono::milliseconds timeout{0};
  std::vector<Header> headers;
  // A longer body fails the request.
  size_t maxBodyBytes = 64u << 20;
};

// Errors read like Go's client: `Get "<url>": <cause>`. A response with any status is a result.
Result<ClientResponse> HttpGet(std::string_view url, const GetOptions& opts = {});

}  // namespace common::net
