#pragma once
// The daemon's RPC WebSocket endpoint: token check, client registry, keep-alive and broadcast.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <cstddef>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/jsonrpc.h"
#include "common/net/http.h"
#include "common/net/websocket.h"
#include "korvid/internal/agent/manager.h"
#include "korvid/internal/ws/launch.h"
#include "korvid/internal/ws/message_budget.h"
#include "korvid/internal/ws/provider_store.h"

namespace korvid::ws {

using namespace std::chrono_literals;
using agent::EventData;

inline constexpr auto kPingInterval = 25s;
inline constexpr auto kPingWriteTimeout = 5s;
inline constexpr auto kReadTimeout = 60s;  // renewed by each pong
// A client that has stopped reading is closed after this; it must not hold up others.
inline constexpr auto kWriteTimeout = 10s;
// Events queued for one client; a client that falls further behind is closed (close 1013).
// Its own responses do not count: they hold up its next requests instead.
inline constexpr size_t kMaxQueuedMessages = 1024;
inline constexpr size_t kMaxQueuedBytes = 16u << 20;
// A large message waits at most this long for room in the message budget; the room comes back
// as clients write what is queued to them, each within kWriteTimeout.
inline constexpr auto kBudgetWait = 15s;
// A dropped client's close frame gets this long to go out.
inline constexpr auto kCloseTimeout = 5s;
// Connections at once; each has a thread of its own. More are refused with 503.
inline constexpr size_t kMaxConnections = 512;
// Images arrive as base64 inside one request.
inline constexpr size_t kMaxMessageBytes = 64u << 20;

// Terminal sends: after a prompt's dismissal the message waits for the CLI to draw again, at
// most this long; after the message, a prompt it brings up is watched for this long.
inline constexpr auto kPromptDismissBound = 120ms;
inline constexpr auto kPromptWatch = 960ms;
// A key for a permission prompt in a tmux pane: the screen looked at this often, a dropped
// Enter or Escape taken for dropped once the UI has read it and kept the prompt this long, and
// given up (an error) after the bound.
inline constexpr auto kPromptKeyRetry = 500ms;
inline constexpr auto kPromptKeyPoll = 50ms;
inline constexpr auto kPromptKeyBound = 5s;
// conversation.image serves files up to this size (base64 adds a third on the wire).
inline constexpr int64_t kMaxImageBytes = 32 << 20;

struct ServerOptions {
  std::chrono::milliseconds pingInterval = kPingInterval;
  std::chrono::milliseconds pingWriteTimeout = kPingWriteTimeout;
  std::chrono::milliseconds readTimeout = kReadTimeout;
  std::chrono::milliseconds writeTimeout = kWriteTimeout;
  size_t maxQueuedMessages = kMaxQueuedMessages;
  size_t maxQueuedBytes = kMaxQueuedBytes;
  size_t maxMessageBytes = kMaxMessageBytes;
  std::chrono::milliseconds budgetWait = kBudgetWait;
  std::chrono::milliseconds closeTimeout = kCloseTimeout;
  // Where other users' homes are looked for (agent CLIs, Claude's settings, cc-switch).
  std::string homeRoot = kHomeRoot;
  // Whose files under those homes are trusted besides root's.
  uid_t us = ::geteuid();
  providerDataCache::Clock providerClock = std::chrono::steady_clock::now;
  std::chrono::milliseconds promptDismissBound = kPromptDismissBound;
  std::chrono::milliseconds promptWatch = kPromptWatch;
  std::chrono::milliseconds promptKeyRetry = kPromptKeyRetry;
  std::chrono::milliseconds promptKeyPoll = kPromptKeyPoll;
  std::chrono::milliseconds promptKeyBound = kPromptKeyBound;
  int64_t maxImageBytes = kMaxImageBytes;
};

// One connected client.
struct client {
  std::shared_ptr<common::net::WsConn> conn;
  // Writes one record as one text message (JSON text and a line feed); never blocks.
  common::Error writeJSON(std::shared_ptr<const std::string> frame) const { return conn->Send(std::move(frame)); }
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Installs the manager's output and status listeners; an empty node id becomes "local".
  static std::shared_ptr<Server> New(std::shared_ptr<agent::Manager> manager, std::string token, std::string nodeID,
                                     ServerOptions opts = {});

  // The token check of /ws, cheap enough for an I/O thread: the 401 answer, or nothing when the
  // request may go on to ServeHTTP.
  std::optional<common::net::Response> Admit(const common::net::Request& req) const;
  // The handler of /ws; returns when the connection has ended.
  void ServeHTTP(common::net::HttpExchange& ex);
  int ClientCount() const;

  // Sends {"jsonrpc","method","params"} to every client but `exclude`; `hold` (a message
  // budget's room) lasts as long as any client still holds the message.
  void broadcast(std::string_view jsonrpc, std::string_view method, const common::json::Value& params,
                 const client* exclude = nullptr, std::shared_ptr<const void> hold = nullptr);
  // The same for a frame already encoded (its line feed included).
  void broadcastFrame(std::string frame, const client* exclude = nullptr, std::shared_ptr<const void> hold = nullptr);
  MessageBudget& messageBudget() const { return *messageBudget_; }

  const std::string& nodeID() const { return nodeID_; }
  const ServerOptions& options() const { return opts_; }

  // Runs `body` on a named thread of its own (the OpenCode resume runs); it keeps the server.
  void spawnTask(const char* threadName, std::function<void()> body);
  // For tests: waits until every task spawnTask started has ended.
  bool WaitForBackgroundTasks(std::chrono::milliseconds timeout);
  agent::Manager& manager() const { return *manager_; }
  const AgentService& agentService() const { return *agentService_; }
  providerDataCache& providerCache() { return providerCache_; }
  // Where other users' homes are.
  const std::string& homeRoot() const { return opts_.homeRoot; }
  uid_t us() const { return opts_.us; }
  // Before every start of an agent's program (agentService::CheckLaunchCommand).
  common::Error checkLaunchCommand(const std::string& cmd) const { return agentService_->CheckLaunchCommand(cmd); }
  // Serialises the writers of the cc-switch store; taken before the cache's own lock.
  std::mutex providerDBMu;

  // The params of agent.status_changed for an agent, with the given status or its own.
  common::json::Object statusChangedParams(const std::string& agentId, std::optional<std::string> status);

  // The listeners that New installs (also called directly by tests).
  void onOutput(const std::string& agentId, const EventData& data);
  void onStatusChange(const std::string& agentId, const common::json::Object& notification);

 private:
  Server(std::shared_ptr<agent::Manager> manager, std::string token, std::string nodeID, ServerOptions opts);
  bool tokenAccepted(const common::net::Request& req) const;

  std::shared_ptr<agent::Manager> manager_;
  std::string token_;
  std::string nodeID_;
  ServerOptions opts_;
  std::shared_ptr<const ws::agentService> agentService_;
  providerDataCache providerCache_;
  mutable std::shared_mutex mu_;
  std::map<const client*, std::shared_ptr<client>> clients_;
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasks_ = 0;
  const std::shared_ptr<MessageBudget> messageBudget_;
};

using common::jsonrpc::encodeEvent;

}  // namespace korvid::ws
