#include "korvane/internal/node/proxy_manager.h"

#include <unistd.h>

#include <mutex>

#include "common/gofmt.h"
#include "common/log.h"
#include "common/net/socket_table.h"
#include "korvane/internal/tunnel/tunnel.h"

namespace korvane::node {

namespace json = common::json;
using common::Error;

std::shared_ptr<ProxyManager> ProxyManager::New(proxy::Options opts) {
  return std::shared_ptr<ProxyManager>(new ProxyManager(opts));
}

void ProxyManager::SetOnEvent(EventCallback cb) {
  auto shared = cb ? std::make_shared<const EventCallback>(std::move(cb)) : nullptr;
  std::unique_lock lock(mu_);
  onEvent_ = std::move(shared);
}

void ProxyManager::SetOnDisconnect(DisconnectCallback cb) {
  auto shared = cb ? std::make_shared<const DisconnectCallback>(std::move(cb)) : nullptr;
  std::unique_lock lock(mu_);
  onDisconnect_ = std::move(shared);
}

std::shared_ptr<const EventCallback> ProxyManager::OnEvent() const {
  std::shared_lock lock(mu_);
  return onEvent_;
}

Error ProxyManager::Connect(const std::shared_ptr<Node>& n, const std::string& url) {
  if (auto old = n->TakeProxy()) old->Close();
  proxy::Options opts = opts_;
  if (auto forward = n->GetTunnel()) {
    // A forward's port is anyone's once its ssh ends: each dial asks the forward first.
    opts.dialCheck = [weak = std::weak_ptr<tunnel::Tunnel>(forward)](int) -> Error {
      auto t = weak.lock();
      return t ? t->Check() : Error::New("port forward closed");
    };
  } else if (n->IsLocal()) {
    // A local daemon's port is anyone's while it is down: the token goes only to a socket of
    // our own uid, checked on the very connection it would travel on.
    opts.dialCheck = [uid = ::geteuid()](int fd) -> Error {
      return fd < 0 ? Error() : common::net::CheckPeerOwner(fd, uid);
    };
  }
  auto client = proxy::Proxy::NewWithReconnect(url, n->Token, true, opts);
  if (!client.ok()) {
    Error e = common::Wrapf(client.error(), "ws proxy");
    n->SetError(e);
    return e;
  }
  std::shared_ptr<proxy::Proxy> c = std::move(*client);
  std::weak_ptr<ProxyManager> self = weak_from_this();
  if (OnEvent()) {
    c->OnEvent([self, id = n->ID](json::Object ev) {
      if (auto pm = self.lock()) pm->handleEvent(id, std::move(ev));
    });
  }
  std::weak_ptr<Node> weakNode = n;
  c->OnDisconnect([self, weakNode, raw = c.get()] {
    auto pm = self.lock();
    auto node = weakNode.lock();
    if (pm && node) pm->handleDisconnect(node, raw);
  });
  if (!n->InstallProxy(c)) {
    c->Close();
    return common::Errorf("ws proxy: node {} was removed", common::gofmt::Quote(n->ID));
  }
  common::Logf("node {} connected ({})", common::gofmt::Quote(n->Name()), url);
  return {};
}

void ProxyManager::Disconnect(Node& n) {
  if (auto c = n.TakeProxy()) c->Close();
}

common::Result<std::optional<json::Value>> ProxyManager::ForwardCall(Node& n, std::string_view method,
                                                                     const json::Value* params,
                                                                     std::chrono::nanoseconds timeout) {
  auto notConnected = [&] { return common::Errorf("node {} not connected", common::gofmt::Quote(n.ID)); };
  auto c = n.GetProxy();
  if (!c) return notConnected();
  auto res = c->Call(method, params, timeout);
  // A link that is lost (or being re-dialled) answers as one that is gone, from its first
  // failed call on, not with the transport's words.
  if (!res.ok() && res.error().Is(proxy::ErrNotConnected)) return notConnected();
  return res;
}

void ProxyManager::handleEvent(const std::string& nodeId, json::Object event) {
  auto cb = OnEvent();
  if (!cb) return;
  // Whatever the daemon put in params (its own node id, or no object at all), phones get an
  // object that names the node by the gateway's id.
  auto it = event.find("params");
  if (it == event.end() || !it->value().is_object()) {
    event["params"] = json::Object();
    it = event.find("params");
  }
  it->value().as_object()["nodeId"] = nodeId;
  (*cb)(nodeId, std::move(event));
}

void ProxyManager::handleDisconnect(const std::shared_ptr<Node>& n, const proxy::Proxy* client) {
  std::shared_ptr<const DisconnectCallback> cb;
  {
    std::shared_lock lock(mu_);
    cb = onDisconnect_;
  }
  std::shared_ptr<tunnel::Tunnel> forward;
  // A client already replaced or closed by us is no news.
  if (!n->ReleaseLostProxy(client, forward, [&] {
        if (cb) (*cb)(n->ID);
      })) {
    return;
  }
  // Only once the loss is told: a forward slow to end must not let a reconnect go first.
  if (forward) forward->Close();
}

}  // namespace korvane::node
