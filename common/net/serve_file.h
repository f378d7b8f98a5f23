#pragma once
// Answers a request for one open regular file as a static file server does: Last-Modified,
// conditional requests, a single byte range, HEAD. The bytes go out straight from the file.
#include <sys/stat.h>

#include <string>

#include "common/fsutil.h"
#include "common/net/http.h"

namespace common::net {

// `contentType` is sent as given. Several ranges in one request get the whole file.
Response ServeFile(fs::UniqueFd fd, const struct stat& st, std::string contentType, const Request& req);

// An error answer: the message and a line feed as plain text, with "nosniff".
Response HttpError(int status, std::string_view message);

// RFC 7231 dates ("Mon, 02 Jan 2006 15:04:05 GMT"), and the parse of the three forms HTTP allows.
std::string HttpDate(time_t t);
std::optional<time_t> ParseHttpDate(const std::string& s);

}  // namespace common::net
