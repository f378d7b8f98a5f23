#pragma once
// The gateway's HTTP endpoints for pairing and downloads: /config/tunnel, /qr.png, /apk,
// /apk/version and /v1/release/latest. Each takes the request and gives the answer.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/net/http.h"
#include "korvane/cmd/korvane/tunnel_auth.h"
#include "korvane/internal/qr/qr.h"

namespace korvane::cmd {

using namespace std::chrono_literals;

// The whole manifest request: connection, headers and body.
inline constexpr auto kManifestTimeout = 10s;

// GET: the current tunnel URL and hub token. POST {"url","token"}: replaces the tunnel
// (local address "localhost:<port>", the port the gateway serves on).
common::net::Response configTunnelHandler(TunnelState& tunnel, int port, const std::string& token,
                                          const common::net::Request& req);

// `exeDir` empty: only the paths relative to the working directory.
std::vector<std::string> apkCandidates(const std::string& exeDir);
common::net::Response apkHandler(const std::vector<std::string>& candidates, const std::string& token,
                                 const common::net::Request& req);
common::net::Response apkVersionHandler(const std::vector<std::string>& candidates, const std::string& token,
                                        const common::net::Request& req);

// `manifestURL` already trimmed; empty: self-upgrade is off.
common::net::Response releaseManifestHandler(const std::string& manifestURL, const std::string& token,
                                             const common::net::Request& req,
                                             std::chrono::milliseconds timeout = kManifestTimeout);

// `localIP` finds the machine's address (getLocalIP outside tests).
common::net::Response qrPNGHandler(const qr::ConnectionValues& v, const std::function<std::string()>& localIP,
                                   const common::net::Request& req);

}  // namespace korvane::cmd
