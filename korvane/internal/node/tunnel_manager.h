#pragma once
// Decides per node whether its daemon needs a port forward, and which URL the daemon client
// dials: a local node's own address, or the local end of a forward that the opener made.
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "korvane/internal/node/node.h"
#include "korvane/internal/tunnel/tunnel.h"

namespace korvane::node {

using TunnelOpener = std::function<common::Result<std::shared_ptr<tunnel::Tunnel>>(const tunnel::Config&)>;

class TunnelManager {
 public:
  explicit TunnelManager(TunnelOpener open) : open_(std::move(open)) {}

  // The daemon URL for the node, after closing any forward it had. Failures set "error" and
  // read "ssh tunnel: %w".
  common::Result<std::string> Connect(Node& n);
  // Closes and clears the node's forward, when it has one.
  void Disconnect(Node& n);

 private:
  TunnelOpener open_;
};

// ws://<host>:<port>/ws, an IPv6 literal in brackets.
std::string daemonURL(const std::string& host, int port);

}  // namespace korvane::node
