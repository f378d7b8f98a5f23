#pragma once
// A one-shot HTTP/1.1 client (http and https) with one deadline for the whole exchange:
// connection, TLS handshake, request, headers and body, and any redirects it follows. No Asio or
// Beast here.
#include <chrono>
#include <cstddef>
#include <functional>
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

inline constexpr int kMaxRedirects = 10;

struct ClientOptions {
  // For everything together; zero waits for ever.
  std::chrono::milliseconds timeout{0};
  std::vector<Header> headers;
  // A longer response body fails the request; each response of a redirect chain is held to it.
  size_t maxBodyBytes = 64u << 20;
  // Redirects followed before the request fails; 0 answers the first redirect as it came. One
  // from https to http is never followed (its answer would not be protected any more); a 307
  // or 308 that would repeat a body to another origin is answered as it came; headers with
  // credentials (Authorization, Cookie) go to no other origin.
  int maxRedirects = kMaxRedirects;
  // Set: the final response's body (the one not followed as a redirect) is handed here a piece
  // at a time as it arrives, with the response's status, instead of gathered into `body`; still
  // held to maxBodyBytes. An error it returns ends the request with that error.
  std::function<Error(int status, std::string_view chunk)> bodySink;
  // For each step (connect, handshake, request, response head, each piece of the body): a
  // server that lets this pass without a step done fails the request with "no data received
  // for <d>". Zero waits for ever.
  std::chrono::milliseconds idleTimeout{0};
};
using GetOptions = ClientOptions;

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::string body;         // sent with its Content-Length when the method is not GET or HEAD
  std::string contentType;  // set: sent as Content-Type
};

// Errors read like Go's client: `Post "<url>": <cause>`. A response with any status is a result.
Result<ClientResponse> HttpDo(const ClientRequest& req, const ClientOptions& opts = {});
Result<ClientResponse> HttpGet(std::string_view url, const ClientOptions& opts = {});
Result<ClientResponse> HttpPost(std::string_view url, std::string_view contentType, std::string body,
                                const ClientOptions& opts = {});

}  // namespace common::net
