/*
 * Gathers the values behind the connection QR codes and has them printed. printQRFromConfig loads
 * the configuration, qrCommandValues fills the gaps left by the flags and finds the user id, and
 * the result goes to qr::printQRCode. The running gateway is asked over HTTP with the configured
 * port and token; when it gives nothing, the values stay empty and the command goes on.
 */
#include "korvane/cmd/korvane/qr_command.h"

#include <fmt/format.h>

#include "common/fsutil.h"
#include "common/json.h"
#include "common/log.h"
#include "common/net/http_client.h"
#include "korvane/cmd/korvane/status.h"
#include "korvane/cmd/korvane/tunnel_auth.h"
#include "korvane/internal/config/config.h"
#include "korvane/internal/oauth/local.h"

namespace korvane::cmd {

namespace json = common::json;

std::pair<std::string, std::string> fetchTunnelConfigFromRunningServer(int port, const std::string& token) {
  auto r = common::net::HttpGet(fmt::format("http://localhost:{}/config/tunnel", port),
                                common::net::GetOptions{kLocalRequestTimeout, {{"Authorization", "Bearer " + token}}});
  if (!r.ok() || r->status != 200) return {};
  auto obj = json::ParseObject(r->body);
  if (!obj.ok()) return {};
  std::string url, tok;
  json::Decoder d(*obj);
  d.Field("tunnelUrl", url).Field("tunnelToken", tok);
  // One field that does not decode drops both, so a caller never gets half of a pair.
  if (d.error()) return {};
  return {url, tok};
}

qr::ConnectionValues qrCommandValues(const config::Config& cfg, const std::string& configPath,
                                     const std::string& localAuthPath, std::string tunnelURL, std::string tunnelToken,
                                     std::string appURL) {
  // With both flags given the gateway is not asked. The gaps are filled one by one, so a URL from
  // the flags can end up beside the running gateway's hub token.
  if (tunnelURL.empty() || tunnelToken.empty()) {
    auto [url, tok] = fetchTunnelConfigFromRunningServer(cfg.Port, cfg.Token);
    if (tunnelURL.empty()) tunnelURL = url;
    if (tunnelToken.empty()) tunnelToken = tok;
  }
  std::string userID = readTunnelAuthFromConfig(configPath).userID;
  // A registration file that cannot be loaded is no error; the user id then stays empty.
  if (userID.empty()) {
    if (auto a = oauth::LoadLocalAuth(localAuthPath); a.ok()) userID = a->UserID;
  }
  return qr::ConnectionValues{cfg.Port, cfg.Token, std::move(tunnelURL), std::move(tunnelToken), std::move(appURL),
                              std::move(userID)};
}

int printQRFromConfig(const std::string& tunnelURL, const std::string& tunnelToken, const std::string& appURL) {
  std::string home = common::fs::HomeDir();
  // Without this check the path would become /.korvane/config.json.
  if (home.empty()) common::Fatalf("get home dir: $HOME is not defined");
  std::string path = home + "/.korvane/config.json";
  auto cfg = config::Load(path);
  if (!cfg.ok()) common::Fatalf("config: {}", cfg.error());
  qr::printQRCode(qrCommandValues(*cfg, path, oauth::LocalAuthFilePath(), tunnelURL, tunnelToken, appURL));
  return 0;
}

}  // namespace korvane::cmd
