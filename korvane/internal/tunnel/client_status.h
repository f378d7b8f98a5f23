#pragma once
// What the hub tunnel client reports on /status.
#include <chrono>
#include <optional>
#include <string>

namespace korvane::tunnel {

// Times are unset until they happen.
struct ClientStatus {
  using Time = std::optional<std::chrono::system_clock::time_point>;
  bool connected = false;
  Time connectedAt;
  std::chrono::nanoseconds lastHandshakeDuration{0};
  Time lastHandshakeAt;
  Time lastCommunicationAt;
  Time lastDisconnectedAt;
  std::string lastError;
};

}  // namespace korvane::tunnel
