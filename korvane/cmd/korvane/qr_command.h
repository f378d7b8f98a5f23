#pragma once
// `korvane qr`: the connection QR codes from the configuration, the flags and the running
// gateway's tunnel settings.
#include <string>
#include <utility>

#include "korvane/internal/qr/qr.h"

namespace korvane::config {
struct Config;
}

namespace korvane::cmd {

// (tunnel URL, hub token) from the gateway on this machine; both empty on any failure.
std::pair<std::string, std::string> fetchTunnelConfigFromRunningServer(int port, const std::string& token);

// The values printed: flag values win, empty ones come from the running gateway; the user id
// from the configuration's tunnel.user_id, else the registration file.
qr::ConnectionValues qrCommandValues(const config::Config& cfg, const std::string& configPath,
                                     const std::string& localAuthPath, std::string tunnelURL, std::string tunnelToken,
                                     std::string appURL);

// The command; fatal errors end the process.
int printQRFromConfig(const std::string& tunnelURL, const std::string& tunnelToken, const std::string& appURL);

}  // namespace korvane::cmd
