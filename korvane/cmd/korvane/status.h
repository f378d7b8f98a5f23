#pragma once
// `korvane status`: the running gateway's /status snapshot as a short fixed-layout text.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace korvane::cmd {

using namespace std::chrono_literals;

// The command gives up on a gateway port that accepts and never answers.
inline constexpr auto kLocalRequestTimeout = 5s;

struct tunnelStatusBody {
  bool connected = false;
  std::string connectedAt;  // RFC 3339 as received
  int64_t lastHandshakeDurationMs = 0;
  std::string lastHandshakeAt;
  std::string lastCommunicationAt;
  std::string lastDisconnectedAt;
  std::string lastError;
};

struct statusNode {
  std::string id, name, host, location, status;
};

struct statusSnapshot {
  std::string version;
  int64_t uptimeSeconds = 0;
  int64_t port = 0;
  int64_t clientCount = 0;
  int64_t nodeCount = 0;
  std::map<std::string, int64_t> statusCounts;
  std::vector<statusNode> nodes;
  std::string tunnelUrl;
  std::optional<tunnelStatusBody> tunnelStatus;
};

common::Result<statusSnapshot> decodeStatus(const std::string& body);

// 1h2m5s, 1m5s, 0s.
std::string formatDuration(std::chrono::seconds d);

// The printed lines for a snapshot; an unreadable time gives an error.
common::Result<std::string> renderStatus(const statusSnapshot& s);

struct FetchResult {
  std::string body;
  int status = 0;  // 0 when the request failed
  common::Error err;
};
using FetchStatusFunc = std::function<FetchResult(const std::string& url, const std::string& token)>;
// GET with "Authorization: Bearer <token>", given up after kLocalRequestTimeout.
extern FetchStatusFunc fetchStatus;

// The command: text for standard output and standard error, and the exit status.
struct StatusOutput {
  std::string out;
  std::string err;
  // Set for a failure that goes through the process logger (the caller ends the process).
  std::string fatal;
  int exitCode = 0;
};
StatusOutput showStatus(int port, const std::string& token);

}  // namespace korvane::cmd
