#pragma once
// Makes the nodes' daemon clients and stamps every daemon event with the gateway's id of the
// node before handing it on.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/error.h"
#include "common/json.h"
#include "korvane/internal/node/node.h"
#include "korvane/internal/proxy/proxy.h"

namespace korvane::node {

// Receives the node id and one event (jsonrpc, method, params with nodeId).
using EventCallback = std::function<void(const std::string& nodeId, common::json::Object event)>;
// Tells that the node's link was lost; runs under the node's report lock, out of maintenance.
using DisconnectCallback = std::function<void(const std::string& nodeId)>;

class ProxyManager : public std::enable_shared_from_this<ProxyManager> {
 public:
  static std::shared_ptr<ProxyManager> New(proxy::Options opts = {});

  void SetOnEvent(EventCallback cb);
  void SetOnDisconnect(DisconnectCallback cb);
  std::shared_ptr<const EventCallback> OnEvent() const;

  // Replaces the node's client by a new one dialled at `url`; on failure the node is "error"
  // and the error reads "ws proxy: %w".
  common::Error Connect(const std::shared_ptr<Node>& n, const std::string& url);
  // Takes the node's client off it, then closes it, so its late disconnect report is stale.
  void Disconnect(Node& n);
  // "node %q not connected" without a client; else the client's Call with params as they are.
  common::Result<std::optional<common::json::Value>> ForwardCall(Node& n, std::string_view method,
                                                                 const common::json::Value* params,
                                                                 std::chrono::nanoseconds timeout);

 private:
  explicit ProxyManager(proxy::Options opts) : opts_(opts) {}
  void handleEvent(const std::string& nodeId, common::json::Object event);
  void handleDisconnect(const std::shared_ptr<Node>& n, const proxy::Proxy* client);

  const proxy::Options opts_;
  mutable std::shared_mutex mu_;  // over the two callbacks
  std::shared_ptr<const EventCallback> onEvent_;
  std::shared_ptr<const DisconnectCallback> onDisconnect_;
};

}  // namespace korvane::node
