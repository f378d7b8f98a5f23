#pragma once
// The hub tunnel client: one streaming POST to the hub bridged to a WebSocket of the gateway's own
// phone endpoint, re-opened at once after a clean end and after a growing pause after a failure.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "common/error.h"
#include "common/net/websocket.h"
#include "korvane/internal/tunnel/client_status.h"
#include "korvane/internal/tunnel/hub_http.h"
#include "korvane/internal/tunnel/reality_config.h"

namespace korvane::tunnel {

using namespace std::chrono_literals;

inline constexpr std::string_view kRegisterPath = "/api.v1.TunnelService/Register";
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/125.0.0.0 "
    "Safari/537.36";
inline constexpr std::string_view kAcceptLanguage = "en-US,en;q=0.9";
inline constexpr std::string_view kContentType = "application/grpc-web+proto";
inline constexpr auto kLocalHandshakeTimeout = 5s;
inline constexpr auto kFirstBackoff = 3s;
inline constexpr auto kMaxBackoff = 60s;
// A hub that ends streams at once is not re-opened in a hot loop: this many clean ends within
// the window count as a failure.
inline constexpr int kHotLoopEnds = 4;
inline constexpr auto kHotLoopWindow = 10s;
// A write to the hub, or a read of a frame the hub has begun, that moves no byte for this long
// ends the attempt: a hub that stopped reading would otherwise hold the link as connected.
inline constexpr auto kHubStallTimeout = 60s;
// The relay counts are logged at most this often while frames flow.
inline constexpr auto kRelayLogInterval = 1min;
// A local message goes to the hub in pieces of at most this much, each counted as progress.
inline constexpr size_t kHubWritePiece = 64 * 1024;

// The pauses after failures: 3 s doubling to 60 s, plus jitter uniform in [0, base/3).
class Backoff {
 public:
  explicit Backoff(uint64_t seed) : rng_(seed) {}
  std::chrono::nanoseconds Fail();
  void Reset() { base_ = {}; }
  std::chrono::nanoseconds Base() const { return base_; }

 private:
  std::chrono::nanoseconds base_{0};
  std::mt19937_64 rng_;
};

// The pause as the log line prints it: rounded to the millisecond, Go's duration text.
std::string PauseText(std::chrono::nanoseconds d);

struct ClientOptions {
  // Status times; null: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // Handshake durations and the hot-loop window; null: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  // Waits `d` or until `stop`; false when stopped. Null: a condition wait.
  std::function<bool(std::chrono::nanoseconds d, std::stop_token stop)> sleep;
  // Of the jitter; 0: from std::random_device.
  uint64_t seed = 0;
  // The plain client's transport (dialers, limits).
  TransportOptions transport;
  // A new transport per attempt when REALITY settings are held. Null: one whose https
  // connections go through the REALITY dialer.
  std::function<std::unique_ptr<HubTransport>(const RealityConfig&)> realityTransport;
  std::chrono::milliseconds localHandshakeTimeout = kLocalHandshakeTimeout;
  // See kHubStallTimeout.
  std::chrono::milliseconds stallTimeout = kHubStallTimeout;
};

class Client {
 public:
  Client(std::string hubURL, std::string token, std::string localAddr, std::string localToken, ClientOptions opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Stored; it takes effect from the next attempt.
  void SetReality(const RealityConfig& r);
  // The loop: returns once Stop was called.
  void Start();
  // Ends the loop and the attempt in progress; returns once the loop has ended. A second call
  // only waits.
  void Stop();
  ClientStatus Status() const;

  // One attempt: none for a clean end or a stop.
  common::Error runOnce();
  // Headers 1-4 of the hub request, in order.
  HeaderList setHeaders() const;
  common::Result<std::shared_ptr<common::net::WsConn>> dialLocal(std::stop_token stop);

  void updateStatusConnected(std::chrono::nanoseconds handshake);
  void updateLastCommunication();
  void updateStatusDisconnected(const common::Error& err);

  // Of one attempt's pumps (client.cpp).
  class StallWatch;
  struct RelayCounts;

 private:
  common::Result<std::shared_ptr<HubTransport>> getHTTPClient();
  common::Error hubToLocal(HubExchange& ex, common::net::WsConn& conn, std::stop_token attempt, StallWatch& watch,
                           RelayCounts& counts);
  common::Error localToHub(HubExchange& ex, common::net::WsConn& conn, StallWatch& watch, RelayCounts& counts);
  std::chrono::system_clock::time_point now() const;
  std::chrono::steady_clock::time_point monotonic() const;

  const std::string hubURL_, token_, localAddr_, localToken_;
  ClientOptions opts_;

  mutable std::mutex mu_;  // cancel_, reality_
  std::optional<std::stop_source> cancel_;
  std::optional<RealityConfig> reality_;
  std::stop_source done_;
  std::shared_ptr<HubTransport> httpClient_;

  std::mutex wgMu_;
  std::condition_variable wgCv_;
  int running_ = 0;

  mutable std::shared_mutex statusMu_;
  ClientStatus status_;
};

std::shared_ptr<Client> NewClient(const std::string& hubURL, const std::string& token, const std::string& localAddr,
                                  const std::string& localToken, ClientOptions opts = {});

// The Origin header's value for a hub URL, or for the REALITY server name when there is one.
std::string OriginFor(const std::string& hubURL, const std::optional<RealityConfig>& reality);

}  // namespace korvane::tunnel
