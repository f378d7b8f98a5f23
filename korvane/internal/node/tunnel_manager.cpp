/*
 * Gives each node's daemon a URL to dial. Connect first drops any forward the node holds, then
 * either returns the local address at once or opens a forward, stores it on the node and returns
 * its local end.
 */
#include "korvane/internal/node/tunnel_manager.h"

#include <fmt/format.h>

namespace korvane::node {

std::string daemonURL(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("ws://[{}]:{}/ws", host, port);
  return fmt::format("ws://{}:{}/ws", host, port);
}

void TunnelManager::Disconnect(Node& n) {
  // The tunnel is taken off the node before it is closed, so the node no longer offers it while it
  // shuts down.
  if (auto t = n.TakeTunnel()) t->Close();
}

common::Result<std::string> TunnelManager::Connect(Node& n) {
  Disconnect(n);
  // korvid listens on 127.0.0.1 alone: "::1" names this machine but not its daemon's socket.
  if (n.IsLocal()) return daemonURL(n.Host == "::1" ? "127.0.0.1" : n.Host, n.KorvidPort);
  tunnel::Config cfg;
  cfg.SSHHost = n.Host;
  cfg.SSHPort = n.SSHPort;
  cfg.RemoteHost = "127.0.0.1";
  cfg.RemotePort = n.KorvidPort;
  cfg.SSHAlias = n.SSHAlias;
  // With an alias the user's SSH configuration names the key.
  cfg.SSHKeyPath = n.SSHAlias.empty() ? tunnel::resolveSSHKeyPath(n.SSHKeyPath) : n.SSHKeyPath;
  // Calling an empty std::function would throw, so a missing opener becomes an ordinary error.
  auto t = open_ ? open_(cfg) : common::Result<std::shared_ptr<tunnel::Tunnel>>(
                                    common::Error::New("no port forward opener"));
  if (!t.ok()) {
    common::Error e = common::Wrapf(t.error(), "ssh tunnel");
    n.SetError(e);
    return e;
  }
  // The port is read first because the next line moves the pointer out of the result.
  int port = (*t)->LocalPort();
  n.SetTunnel(std::move(*t));
  return daemonURL("127.0.0.1", port);
}

}  // namespace korvane::node
