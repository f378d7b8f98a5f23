// A request as both programs' HTTP server reads it from a peer, through the same parser, limits
// and conversion. A request that is read keeps its target apart into path and query, and
// written back out reads back the same; bytes that are no request get an HTTP error status.
#include <fmt/format.h>

#include "common/net/http.h"
#include "fuzz/fuzz_check.h"

namespace net = common::net;
using korv::fuzz::Check;

namespace {

bool framing(const net::Header& h) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::string n = lower(h.name);
  return n == "content-length" || n == "transfer-encoding";
}

std::string writeBack(const net::Request& r) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\n", r.method, r.target);
  for (const auto& h : r.headers) {
    if (!framing(h)) out += fmt::format("{}: {}\r\n", h.name, h.value);
  }
  out += fmt::format("Content-Length: {}\r\n\r\n", r.body.size());
  out += r.body;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const net::HttpServerOptions opts;
  auto parsed = net::ParseRequestBytes(korv::fuzz::AsText(data, size), opts);
  Check(parsed.consumed <= size, "the parser takes no byte past the input");
  if (auto* f = std::get_if<net::RequestFailure>(&parsed.result)) {
    Check(f->status == 0 || f->status == 400 || f->status == 413 || f->status == 431, "a refusal is 400, 413 or 431",
          f->body);
    return 0;
  }
  const net::Request& r = std::get<net::Request>(parsed.result);
  std::string target = r.path;
  if (r.target.find('?') != std::string::npos) target += "?" + r.rawQuery;
  Check(target == r.target, "path and query make up the target", r.target);
  Check(r.body.size() <= opts.maxBodyBytes, "a body is within the limit");
  (void)r.QueryValue("token");

  std::string again = writeBack(r);
  auto back = net::ParseRequestBytes(again, opts);
  auto* b = std::get_if<net::Request>(&back.result);
  Check(b != nullptr, "a request written back reads back", again);
  Check(b->method == r.method && b->target == r.target && b->host == r.host && b->body == r.body,
        "method, target, host and body survive", again);
  std::vector<net::Header> want, got;
  for (const auto& h : r.headers)
    if (!framing(h)) want.push_back(h);
  for (const auto& h : b->headers)
    if (!framing(h)) got.push_back(h);
  Check(want.size() == got.size(), "the headers survive", again);
  for (size_t i = 0; i < want.size(); ++i)
    Check(want[i].name == got[i].name && want[i].value == got[i].value, "each header survives", again);
  return 0;
}
