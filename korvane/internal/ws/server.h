#pragma once
// The gateway's phone-facing WebSocket endpoint: token check, client table, keep-alive pings,
// each connection's request loop, and the broadcast of events to every phone.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/net/http.h"
#include "common/net/websocket.h"
#include "korvane/internal/nodecfg/sshconfig.h"

namespace korvane::node {
class Manager;
}

namespace korvane::ws {

using namespace std::chrono_literals;
namespace json = common::json;

inline constexpr auto kPingInterval = 30s;
inline constexpr auto kPingWriteTimeout = 5s;
inline constexpr auto kReadTimeout = 90s;  // renewed by each pong, nothing else
// A phone that has stopped reading is closed after this; it must not hold up the others.
inline constexpr auto kWriteTimeout = 10s;
// Events queued for one phone; a phone that falls further behind is closed (close 1013).
inline constexpr size_t kMaxQueuedMessages = 1024;
inline constexpr size_t kMaxQueuedBytes = 16u << 20;
// Phones at once; each has a thread of its own. More are refused with 503.
inline constexpr size_t kMaxConnections = 512;
// Images arrive as base64 inside one request.
inline constexpr size_t kMaxMessageBytes = 64u << 20;
// Waits for a node's answer.
inline constexpr auto kForwardTimeout = 30s;
inline constexpr auto kAgentCountTimeout = 5s;  // node.list, system.health
inline constexpr auto kFanOutTimeout = 30s;     // session.list_all, session.catalog_all
// gateway.restart and package.upgrade.apply restart this long after their answer is out.
inline constexpr auto kRestartDelay = 500ms;

// One host of the user's ssh configuration as a discovery probe saw it.
struct ProbeResult {
  bool found = false;  // a daemon answered
  std::string id;      // the node id the prober derived
};
// Probes hosts for a running daemon, one result per host in order.
class HostProber {
 public:
  virtual ~HostProber() = default;
  virtual std::vector<ProbeResult> Probe(const std::vector<nodecfg::SSHHost>& hosts) = 0;
};

struct ServerOptions {
  common::net::WsOptions ws = defaultWsOptions();
  std::chrono::milliseconds forwardTimeout = kForwardTimeout;
  std::chrono::milliseconds agentCountTimeout = kAgentCountTimeout;
  std::chrono::milliseconds fanOutTimeout = kFanOutTimeout;
  // node.discover's prober; none: nothing is probed and nothing found.
  std::shared_ptr<HostProber> prober;
  std::chrono::milliseconds restartDelay = kRestartDelay;

  static common::net::WsOptions defaultWsOptions();
};

// One connected phone (or the hub tunnel, which carries many).
struct client {
  std::shared_ptr<common::net::WsConn> conn;
  // Queues one event frame; never blocks (a phone too far behind is closed instead).
  common::Error writeJSON(std::shared_ptr<const std::string> frame) const { return conn->Send(std::move(frame)); }
};

using RestartFunc = std::function<common::Error()>;

// The release manifest behind package.upgrade.check and package.upgrade.apply; each answers its
// result object or the failure whose text the phone is given.
class UpgradeService {
 public:
  virtual ~UpgradeService() = default;
  virtual common::Result<json::Object> Check() = 0;
  // Installs the upgrade; the gateway itself is restarted by the caller.
  virtual common::Result<json::Object> ApplyWithoutRestart() = 0;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> New(std::shared_ptr<node::Manager> manager, std::string token,
                                     ServerOptions opts = {});

  // The token check, cheap enough for an I/O thread: the 401 answer, or nothing when the
  // request may go on to ServeHTTP.
  std::optional<common::net::Response> Admit(const common::net::Request& req) const;
  // Serves one phone; returns when its connection has ended.
  void ServeHTTP(common::net::HttpExchange& ex);

  // Sends {"jsonrpc","method","params"} to every phone; a failed write is ignored.
  void Broadcast(std::string_view version, std::string_view method, const json::Value& params);
  int ClientCount() const;

  void SetGatewayRestartFunc(RestartFunc fn);
  RestartFunc GatewayRestartFunc() const;
  void SetUpgradeService(std::shared_ptr<UpgradeService> svc);
  std::shared_ptr<UpgradeService> GetUpgradeService() const;

  node::Manager& manager() const { return *manager_; }
  const ServerOptions& options() const { return opts_; }
  std::chrono::steady_clock::time_point startTime() const { return startTime_; }

 private:
  Server(std::shared_ptr<node::Manager> manager, std::string token, ServerOptions opts);

  const std::shared_ptr<node::Manager> manager_;
  const std::string token_;
  const ServerOptions opts_;
  const std::chrono::steady_clock::time_point startTime_;
  mutable std::shared_mutex mu_;  // over clients_, restartFn_ and upgrade_
  std::map<const client*, std::shared_ptr<client>> clients_;
  RestartFunc restartFn_;
  std::shared_ptr<UpgradeService> upgrade_;
};

// Hands every node event to the phones: sanitised text, then Broadcast. The manager has already
// set params.nodeId to its own id of the node.
void routeNodeEvents(node::Manager& manager, const std::shared_ptr<Server>& server);

}  // namespace korvane::ws
