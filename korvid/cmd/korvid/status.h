#pragma once
// The `/status` snapshot: its record, its JSON bytes, and the `status` command's text form.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace korvid::cmd {

constexpr const char* kVersion = "korvid v1.0.12";

struct sessionInfo {
  std::string id;
  std::string name;
  std::string sessionId;
  std::string provider;
  std::string status;
  int64_t pid = 0;
  std::string runtimeState;
  std::string sessionState;
  std::string lastUpdated;
};

struct statusResponse {
  std::string version;
  std::string uptime;
  int64_t gwConnections = 0;
  std::vector<sessionInfo> sessions;
};

// One JSON object in the record's key order, followed by a line break.
std::string MarshalStatus(const statusResponse& s);
common::Result<statusResponse> DecodeStatus(const std::string& body);

// 59s, 59m, 1h0m, 25h1m; whole parts cut toward zero.
std::string formatDuration(std::chrono::nanoseconds d);
// The `status` command's output for a decoded snapshot taken at `now`.
std::string RenderStatus(const statusResponse& s, std::chrono::system_clock::time_point now);

// Whether a Host header names this machine's loopback (any port): localhost, 127.0.0.0/8, ::1.
bool IsLoopbackHost(std::string_view host);

// GET http://localhost:<port><path> with no time limit: the status line text ("200 OK") and body.
struct HttpReply {
  int code = 0;
  std::string status;
  std::string body;
};
common::Result<HttpReply> HttpGet(int port, const std::string& path);

// Connects to `port` on the first of `hosts` (numeric addresses, tried in order) that accepts;
// `addrText` is the address reached, or the one that failed first. The error names that first
// failure, as the most telling one.
common::Result<int> DialHosts(const std::vector<std::string>& hosts, int port, std::string& addrText);

}  // namespace korvid::cmd
