#pragma once
// In-place restart: a new copy of the program takes over the listening socket (descriptor 3,
// KORVANE_INHERIT_FD=3), and the old process closes its listener once the new one serves.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/net/http.h"
#include "korvane/internal/ws/server.h"

namespace korvane::cmd {

using namespace std::chrono_literals;

inline constexpr const char* kInheritFDEnv = "KORVANE_INHERIT_FD";
// The new process writes one byte to this descriptor just before it serves.
inline constexpr const char* kReadyFDEnv = "KORVANE_READY_FD";
inline constexpr int kInheritedFD = 3;
inline constexpr int kReadyFD = 4;
// The hub tunnel the running gateway has (POST /config/tunnel may have replaced the one it
// started with) goes to the new process as one JSON text on this descriptor.
inline constexpr const char* kTunnelFDEnv = "KORVANE_TUNNEL_FD";
inline constexpr int kTunnelFD = 5;
inline constexpr size_t kMaxTunnelHandoverBytes = 64 * 1024;
// How long the old process waits for the new one to serve before giving up on it.
inline constexpr auto kRestartReadyTimeout = 10s;
// After the hand-over the old process answers the requests it has read: a forwarded one waits
// this long at most for its node.
inline constexpr auto kRestartDrainTimeout = ws::kForwardTimeout + 5s;
// The old process ends this long after its drain time, whatever it is doing.
inline constexpr auto kRestartExitDelay = 2s;

// Takes the listener that KORVANE_INHERIT_FD names for listenWithInherit. Called first in main,
// before the process has descriptors of its own that a stale number could name. A variable that
// names no listening TCP socket costs one log line and is removed; the descriptor is left alone.
void TakeInheritedListener();

struct InheritedTunnel {
  std::string url;  // empty: the tunnel was stopped
  std::string token;
};
// Reads and closes the descriptor KORVANE_TUNNEL_FD names, before anything could be started that
// would inherit it; the variable is removed. Called in main beside TakeInheritedListener.
void TakeInheritedTunnel();
// What the process that started this one had, when it said.
std::optional<InheritedTunnel> InheritedTunnelSettings();

// Adopts the listener taken (or, when none was taken yet, the one KORVANE_INHERIT_FD names), or
// listens on `addr`.
common::Error listenWithInherit(common::net::HttpServer& http, const std::string& addr);

// Tells the process that started this one (through KORVANE_READY_FD) that it serves now; the
// descriptor is taken out of the environment at the first call. Later calls do nothing.
void signalReady();

// The running program's path and arguments, taken once at start-up: after an upgrade has
// replaced the file, /proc/self/exe no longer names it.
struct ProgramImage {
  std::string path;
  common::Error pathError;
  std::vector<std::string> args;  // without the program name
  static ProgramImage Current(int argc, char** argv);
};

struct RestartOptions {
  std::chrono::milliseconds readyTimeout = kRestartReadyTimeout;
  std::chrono::milliseconds exitDelay = kRestartExitDelay;
  // Ends the old process; tests record the call instead.
  std::function<void(int status)> exit;
  std::chrono::milliseconds drainTimeout = kRestartDrainTimeout;
};

class Restarter {
 public:
  Restarter(common::net::HttpServer& http, ProgramImage image, RestartOptions opts = {});
  // Starts the new process and, once it serves, closes the listener, arranges the exit and
  // drains the phone connections (see HttpServer::CloseListener), which it waits for.
  // On any error the running gateway goes on untouched.
  common::Error restartWithListener();
  // The tunnel the new process is to take over; none set: it resolves its own.
  void SetTunnelSource(std::function<InheritedTunnel()> source);

 private:
  common::net::HttpServer& http_;
  const ProgramImage image_;
  const RestartOptions opts_;
  std::mutex mu_;  // one new process per listener; the tunnel source
  std::function<InheritedTunnel()> tunnel_;
};

}  // namespace korvane::cmd
