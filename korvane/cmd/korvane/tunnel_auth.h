#pragma once
// How the gateway is reached through the hub: the tunnel values worked out at start-up, and the
// process-wide tunnel state that POST /config/tunnel replaces at run time.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "korvane/cmd/korvane/cli.h"
#include "korvane/internal/tunnel/client_status.h"

namespace korvane::config {
struct Config;
}

namespace korvane::cmd {

// tunnel.token and tunnel.user_id of a configuration file; both empty when it cannot be read.
struct TunnelAuth {
  std::string token;
  std::string userID;
};
TunnelAuth readTunnelAuthFromConfig(const std::string& path);

struct TunnelValues {
  std::string tunnelURL;  // normalised when it could be
  std::string hubToken;
  std::string userID;
  std::string hub;
  std::string appURL;
  std::string publicAppURL;  // normalised when it could be
};

struct TunnelSources {
  std::string configPath;
  std::string localAuthPath;
  std::string oauthPath;
  Getenv env;
};

// Start-up's choice of tunnel URL, hub token, user id and app URLs, with its log lines. The
// hub token is the --tunnel-token value first, then the registration file, the sign-in file
// and the configuration file.
TunnelValues resolveTunnelValues(const StartOptions& opts, const config::Config& cfg, const TunnelSources& src);

using tunnel::ClientStatus;

// The hub tunnel client as the tunnel state drives it.
class HubClient {
 public:
  virtual ~HubClient() = default;
  virtual void SetReality(const RealityConfig& r) = 0;
  // Runs the client's loop until Stop; called on a task of its own.
  virtual void Start() = 0;
  // Returns once the loop has ended.
  virtual void Stop() = 0;
  virtual ClientStatus Status() const = 0;
};
// Builds a client for (hub URL, hub token, local address, local token); null gives none.
using HubClientFactory = std::function<std::shared_ptr<HubClient>(const std::string& hubURL, const std::string& hubToken,
                                                                   const std::string& localAddr,
                                                                   const std::string& localToken)>;

// The hub tunnel client of the tunnel module.
HubClientFactory TunnelClients();

class TunnelState {
 public:
  explicit TunnelState(HubClientFactory factory = {}) : factory_(std::move(factory)) {}
  ~TunnelState();

  void SetReality(const RealityConfig& r);
  // Replaces the hub client under the lock: the old one has stopped before a new one starts.
  void restartTunnel(const std::string& hubURL, const std::string& hubToken, const std::string& localAddr,
                     const std::string& localToken);

  struct View {
    std::string url;
    std::string token;
    bool hasClient = false;
    ClientStatus status;  // when hasClient
  };
  View Read() const;

 private:
  const HubClientFactory factory_;
  mutable std::mutex mu_;
  std::string url_;
  std::string token_;
  std::shared_ptr<HubClient> client_;
  std::optional<RealityConfig> reality_;
};

}  // namespace korvane::cmd
