#pragma once
// For tests: a port forward that carries nothing; it records how often it was closed.
#include <atomic>

#include "korvane/internal/tunnel/tunnel.h"

namespace korvane::testutil {

struct FakeTunnel : tunnel::Tunnel {
  explicit FakeTunnel(int port) : port(port) {}
  int LocalPort() const override { return port; }
  common::Error Close() override {
    ++closes;
    return {};
  }
  common::Error Check() override { return gone ? common::Error::New("port forward gone") : common::Error(); }
  int port;
  std::atomic<int> closes{0};
  std::atomic<bool> gone{false};
};

}  // namespace korvane::testutil
