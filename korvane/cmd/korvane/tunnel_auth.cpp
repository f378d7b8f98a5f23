/*
 * Chooses at start-up how the gateway is reached through the hub, and runs the hub client
 * afterwards. resolveTunnelValues takes each value from the first source that has one, then
 * normalises the tunnel and public app URLs. TunnelState keeps URL, token, client and reality
 * settings under one mutex; restartTunnel swaps the client, building the new one with the factory
 * and starting it on a detached thread. SetReality reaches only clients built after it, so it has
 * to come before restartTunnel.
 */
#include "korvane/cmd/korvane/tunnel_auth.h"

#include <boost/url/parse.hpp>

#include <cctype>
#include <thread>

#include "common/fsutil.h"
#include "common/json.h"
#include "common/log.h"
#include "common/thread.h"
#include "korvane/internal/config/config.h"
#include "korvane/internal/oauth/local.h"
#include "korvane/internal/oauth/oauth.h"
#include "korvane/internal/qr/qr.h"
#include "korvane/internal/tunnel/client.h"

namespace korvane::cmd {

namespace json = common::json;

// Decodes into `read` and returns the empty `a` on any error, so a token read before a bad user_id
// is not returned alone.
TunnelAuth readTunnelAuthFromConfig(const std::string& path) {
  TunnelAuth a;
  auto text = common::fs::ReadFile(path);
  if (!text.ok()) return a;
  auto obj = json::ParseObject(*text);
  if (!obj.ok()) return a;
  TunnelAuth read;
  json::Decoder d(*obj);
  d.Custom("tunnel", [&](const json::Value& t) -> common::Error {
    if (!t.is_object()) return common::Error::New("tunnel is not an object");
    json::Decoder td(t.get_object());
    td.Field("token", read.token).Field("user_id", read.userID);
    return td.error();
  });
  return d.error() ? a : read;
}

namespace {

// The normalised URL with the port the raw one names: a hub off 443 stays reachable.
std::string withExplicitPort(const std::string& raw, const std::string& normalized) {
  std::string_view s = raw;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  auto u = boost::urls::parse_uri_reference(s);
  if (!u || !u->has_port() || u->port().empty()) return normalized;
  std::string out = normalized;
  if (u->host_type() == boost::urls::host_type::ipv6) {
    size_t at = out.find("://");
    if (at != std::string::npos) out = out.substr(0, at + 3) + "[" + out.substr(at + 3) + "]";
  }
  return out + ":" + std::string(u->port());
}

// Adapts the tunnel module's client to HubClient, so TunnelState depends on the interface alone
// and can be given another factory.
class TunnelClient : public HubClient {
 public:
  explicit TunnelClient(std::shared_ptr<tunnel::Client> c) : c_(std::move(c)) {}
  void SetReality(const RealityConfig& r) override { c_->SetReality(r); }
  void Start() override { c_->Start(); }
  void Stop() override { c_->Stop(); }
  ClientStatus Status() const override { return c_->Status(); }

 private:
  std::shared_ptr<tunnel::Client> c_;
};

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// Command-line values win over the environment, and the configuration comes last. The tunnel URL
// is settled before the app URLs because the public one may fall back to it.
TunnelValues resolveTunnelValues(const StartOptions& opts, const config::Config& cfg, const TunnelSources& src) {
  TunnelValues v;
  v.tunnelURL = opts.tunnelURL.empty() ? src.env("KORVANE_TUNNEL_URL") : opts.tunnelURL;

  TunnelAuth fromConfig = readTunnelAuthFromConfig(src.configPath);
  // Used for the token and the user id separately, so the two can come from different sources:
  // with --tunnel-token set, the user id may still be the one in this file.
  auto local = oauth::LoadLocalAuth(src.localAuthPath);
  if (!opts.tunnelToken.empty()) {
    v.hubToken = opts.tunnelToken;
  } else if (local.ok() && !local->Token.empty()) {
    v.hubToken = local->Token;
  } else if (auto signIn = oauth::LoadLoginResult(src.oauthPath); signIn.ok() && !signIn->AccessToken.empty()) {
    v.hubToken = signIn->AccessToken;
  } else {
    v.hubToken = fromConfig.token;
  }
  v.userID = local.ok() && !local->UserID.empty() ? local->UserID : fromConfig.userID;
  v.hub = opts.hub.empty() ? src.env("KORVANE_HUB") : opts.hub;

  // A hub alone makes no tunnel URL; a token is needed too. A tunnel URL given outright is kept
  // even without one.
  if (v.tunnelURL.empty() && !v.hub.empty() && !v.hubToken.empty()) {
    v.tunnelURL = trimSlashes(v.hub);
    common::Logf("[korvane] constructed tunnel URL: {}", v.tunnelURL);
  }
  if (v.tunnelURL.empty() && !cfg.Tunnel.HubURL.empty() && !v.hubToken.empty()) {
    v.tunnelURL = trimSlashes(cfg.Tunnel.HubURL);
    common::Logf("[korvane] constructed tunnel URL from config: {}", v.tunnelURL);
  }
  if (!v.tunnelURL.empty()) {
    auto n = qr::normalizePublicHubURL(v.tunnelURL);
    if (!n.ok()) {
      // Not fatal: the URL stays as it was written.
      common::Logf("[korvane] tunnel URL normalization skipped: {}", n.error());
    } else {
      v.tunnelURL = withExplicitPort(v.tunnelURL, *n);
      common::Logf("[korvane] normalized tunnel URL: {}", v.tunnelURL);
    }
  }

  v.appURL = opts.appURL;
  // Unlike the tunnel URL, this needs no token.
  if (v.appURL.empty() && !v.hub.empty()) {
    v.appURL = trimSlashes(v.hub);
    common::Logf("[korvane] constructed app URL: {}", v.appURL);
  }
  if (v.appURL.empty() && !cfg.Tunnel.AppURL.empty()) {
    v.appURL = trimSlashes(cfg.Tunnel.AppURL);
    common::Logf("[korvane] constructed app URL from config: {}", v.appURL);
  }
  // Only this copy is normalised below; appURL keeps its spelling apart from trailing slashes.
  v.publicAppURL = v.appURL.empty() ? v.tunnelURL : v.appURL;
  if (!v.publicAppURL.empty()) {
    auto n = qr::normalizePublicHubURL(v.publicAppURL);
    if (!n.ok()) {
      common::Logf("[korvane] app URL normalization skipped: {}", n.error());
    } else {
      v.publicAppURL = *n;
      common::Logf("[korvane] normalized app URL: {}", v.publicAppURL);
    }
  }
  return v;
}

HubClientFactory TunnelClients() {
  return [](const std::string& hubURL, const std::string& hubToken, const std::string& localAddr,
            const std::string& localToken) -> std::shared_ptr<HubClient> {
    return std::make_shared<TunnelClient>(tunnel::NewClient(hubURL, hubToken, localAddr, localToken));
  };
}

// Stop returns once the client's loop has ended, so no loop outlives the state.
TunnelState::~TunnelState() {
  std::lock_guard lock(mu_);
  if (client_) client_->Stop();
}

// Only stored here; a client already running is not touched.
void TunnelState::SetReality(const RealityConfig& r) {
  std::lock_guard lock(mu_);
  reality_ = r;
}

void TunnelState::restartTunnel(const std::string& hubURL, const std::string& hubToken, const std::string& localAddr,
                                const std::string& localToken) {
  // Held through Stop as well, so Read and SetReality wait until the old loop has ended, and two
  // restarts cannot overlap.
  std::lock_guard lock(mu_);
  // Recorded before the client is dealt with, so Read reports the requested values even when no
  // client results.
  url_ = hubURL;
  token_ = hubToken;
  if (client_) {
    client_->Stop();
    client_.reset();
  }
  if (hubURL.empty()) {
    common::Logf("[korvane] tunnel client stopped");
    return;
  }
  client_ = factory_ ? factory_(hubURL, hubToken, localAddr, localToken) : nullptr;
  if (!client_) return;
  // Has to precede the thread, so that the loop starts with these settings.
  if (reality_) client_->SetReality(*reality_);
  // Start blocks for the life of the loop, hence the thread. The captured shared_ptr keeps the
  // client alive until Start returns, even after client_ was reset.
  std::thread([c = client_] {
    common::SetThreadName("hub-client");
    c->Start();
  }).detach();
  common::Logf("[korvane] tunnel client started: {} -> {}", hubURL, localAddr);
}

TunnelState::View TunnelState::Read() const {
  std::lock_guard lock(mu_);
  View v{url_, token_, client_ != nullptr, {}};
  // Read under the same lock, so the status belongs to the URL and token beside it.
  if (client_) v.status = client_->Status();
  return v;
}

}  // namespace korvane::cmd
