/*
 * Serves WebSocket clients and fans node events out to them. A request that passes the token check
 * becomes an entry in clients_ while its handler loop runs on the connection; routeNodeEvents
 * rewrites each event's text and hands it to Broadcast, which queues one frame per entry. mu_
 * guards clients_, the restart function and the upgrade service, shared for reading and exclusive
 * for changes.
 */
#include "korvane/internal/ws/server.h"

#include <mutex>

#include "common/jsonrpc.h"
#include "common/net/token.h"
#include "korvane/internal/node/manager.h"
#include "korvane/internal/ws/handler.h"
#include "korvane/internal/ws/sanitize.h"

namespace korvane::ws {

common::net::WsOptions ServerOptions::defaultWsOptions() {
  common::net::WsOptions wo;
  wo.pingInterval = kPingInterval;
  wo.pingWriteTimeout = kPingWriteTimeout;
  wo.readTimeout = kReadTimeout;
  wo.writeTimeout = kWriteTimeout;
  wo.maxQueuedMessages = kMaxQueuedMessages;
  wo.maxQueuedBytes = kMaxQueuedBytes;
  wo.maxMessageBytes = kMaxMessageBytes;
  return wo;
}

Server::Server(std::shared_ptr<node::Manager> manager, std::string token, ServerOptions opts)
    : manager_(std::move(manager)),
      token_(std::move(token)),
      opts_(std::move(opts)),
      startTime_(std::chrono::steady_clock::now()) {}

std::shared_ptr<Server> Server::New(std::shared_ptr<node::Manager> manager, std::string token, ServerOptions opts) {
  // ServeHTTP calls shared_from_this, which needs a shared_ptr that already owns the server.
  return std::shared_ptr<Server>(new Server(std::move(manager), std::move(token), std::move(opts)));
}

std::optional<common::net::Response> Server::Admit(const common::net::Request& req) const {
  if (common::net::TokenAccepted(req, token_)) return std::nullopt;
  return common::net::Response{401, "text/plain; charset=utf-8", "unauthorized", {}};
}

void Server::ServeHTTP(common::net::HttpExchange& ex) {
  if (auto refused = Admit(ex.request())) {
    ex.Respond(*refused);
    return;
  }
  common::net::ServeWebSocket(ex, opts_.ws, [this](const std::shared_ptr<common::net::WsConn>& conn) {
    auto self = std::make_shared<client>(client{conn});
    {
      // Held for the insertion only: kept through loop(), it would block Broadcast for the whole
      // connection and deadlock with the second lock below.
      std::unique_lock lock(mu_);
      clients_[self.get()] = self;
    }
    handler h(shared_from_this(), self);
    h.loop();
    // Declared after h, so it is released before h is destroyed.
    std::unique_lock lock(mu_);
    clients_.erase(self.get());
  });
}

void Server::Broadcast(std::string_view version, std::string_view method, const json::Value& params) {
  // Encoded once, and the clients share the same constant bytes.
  auto frame = std::make_shared<const std::string>(common::jsonrpc::encodeEvent(version, method, params));
  // Sending only queues, so holding the lock costs nothing and keeps removal behind it.
  std::shared_lock lock(mu_);
  for (const auto& [key, c] : clients_) (void)c->writeJSON(frame);
}

int Server::ClientCount() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(clients_.size());
}

void Server::SetGatewayRestartFunc(RestartFunc fn) {
  std::unique_lock lock(mu_);
  restartFn_ = std::move(fn);
}

RestartFunc Server::GatewayRestartFunc() const {
  std::shared_lock lock(mu_);
  // Returns a copy, so the caller can run it without holding mu_.
  return restartFn_;
}

void Server::SetUpgradeService(std::shared_ptr<UpgradeService> svc) {
  std::unique_lock lock(mu_);
  upgrade_ = std::move(svc);
}

std::shared_ptr<UpgradeService> Server::GetUpgradeService() const {
  std::shared_lock lock(mu_);
  return upgrade_;
}

void routeNodeEvents(node::Manager& manager, const std::shared_ptr<Server>& server) {
  // A strong pointer in the stored callback would keep the server alive for as long as the
  // callback is set.
  std::weak_ptr<Server> weak = server;
  manager.GetProxyManager().SetOnEvent([weak](const std::string&, json::Object event) {
    auto s = weak.lock();
    if (!s) return;
    // Must come before Broadcast, which encodes params as they stand.
    sanitizeEventInPlace(&event);
    const json::Value* method = json::Get(event, "method");
    const json::Value* params = json::Get(event, "params");
    // Gives Broadcast a value to refer to when the event has no params.
    static const json::Value null;
    s->Broadcast("2.0", method != nullptr && method->is_string() ? std::string_view(method->get_string()) : "",
                 params != nullptr ? *params : null);
  });
}

}  // namespace korvane::ws
