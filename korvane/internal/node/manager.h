#pragma once
// The node manager: keeps every registered korvid connected. It adds, renames and removes
// nodes (saving the list after each change), connects a node through its port forward (when
// not local) and its daemon client, retries at start-up and every 30 seconds for nodes that are
// down, forwards calls, and turns a daemon link lost for good into a node.status_changed event.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "korvane/internal/node/node.h"
#include "korvane/internal/node/proxy_manager.h"
#include "korvane/internal/node/registry.h"
#include "korvane/internal/node/tunnel_manager.h"
#include "korvane/internal/nodecfg/nodecfg.h"

namespace korvane::node {

using namespace std::chrono_literals;

// Start-up tries a node this often; after failed attempt n it waits n times the step.
constexpr int kConnectAttempts = 3;
constexpr auto kConnectRetryStep = 3s;
constexpr auto kHealthInterval = 30s;  // the reconnect loop's tick
// After a remote restart or deploy, while the daemon starts: this many connects, the k-th after
// (k-1) steps of sleep.
constexpr int kRestartReconnects = 10;
constexpr auto kRestartReconnectStep = 300ms;
constexpr auto kRestartTimeout = 120s;  // the remote restart's ssh run (login, stop, start)

struct ManagerOptions {
  proxy::Options proxy;
  int connectAttempts = kConnectAttempts;
  std::chrono::milliseconds connectRetryStep = kConnectRetryStep;
  std::chrono::milliseconds healthInterval = kHealthInterval;
  int restartReconnects = kRestartReconnects;
  std::chrono::milliseconds restartReconnectStep = kRestartReconnectStep;
  std::string sshProgram = "ssh";
  std::chrono::milliseconds restartTimeout = kRestartTimeout;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Routes the daemon clients' disconnect reports to handleProxyDisconnect.
  static std::shared_ptr<Manager> NewManager(std::shared_ptr<nodecfg::Store> store, std::string korvidBin,
                                             TunnelOpener open, ManagerOptions opts = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void SetKorvidBinary(std::string bytes);
  std::string KorvidBinary() const;

  struct AddResult {
    std::string id;
    common::Error err;  // "save nodes: %w": the node stays registered all the same
  };
  // Registers a node (an empty id gets a new one) and saves the list; connecting is the
  // caller's follow-up.
  AddResult Add(nodecfg::NodeEntry e);
  // One connection attempt: while another attempt for the node runs, waits for it and returns
  // its outcome instead of starting a second.
  common::Error Connect(const std::string& id);
  // Start-up retries for every node that is down; returns at once.
  void ConnectAll();
  // The reconnect loop; returns at once.
  void StartHealthCheck();
  common::Result<std::optional<common::json::Value>> ForwardCall(const std::string& id, std::string_view method,
                                                                 const common::json::Value* params,
                                                                 std::chrono::nanoseconds timeout);
  common::Error Rename(const std::string& id, std::string name);
  // Drops the node's client and forward, then the node; sends no event.
  common::Error Remove(const std::string& id);

  // Installs the gateway's korvid on the node over SSH into `remoteDir` and starts it; the caller
  // reconnects. Deploys and restarts of one node never overlap: "node %q busy".
  common::Error Deploy(const std::string& id, const std::string& remoteDir);
  // Restarts the installed daemon on the node and reconnects it.
  common::Error Restart(const std::string& id, const std::string& remoteDir);
  // Connects a node whose daemon was just started and may not listen yet: the reconnects of a
  // restart, the last attempt's error when all fail.
  common::Error ConnectStartedDaemon(const std::string& id);

  Registry& GetRegistry() { return registry_; }
  ProxyManager& GetProxyManager() { return *proxyMgr_; }
  TunnelManager& GetTunnelManager() { return tunnelMgr_; }

  void handleProxyDisconnect(const std::string& id);
  // Hands a node.status_changed event for the node to the event route.
  std::function<void(std::string_view status)> statusSender(const std::string& id);

 private:
  Manager(std::shared_ptr<nodecfg::Store> store, std::string korvidBin, TunnelOpener open, ManagerOptions opts);
  common::Error connectOnce(const std::shared_ptr<Node>& n);
  common::Error deploy(const std::shared_ptr<Node>& n, const std::string& remoteDir);
  common::Error restart(const std::shared_ptr<Node>& n, const std::string& remoteDir);
  common::Error restartRemoteNode(const Node& n, const std::string& remoteDir);
  common::Error saveAll();
  void retryAtStart(const std::shared_ptr<Node>& n);
  void healthTick();
  // Claims every node that is down and free, and runs `work` on it in a task of its own, which
  // ends the claim.
  void forEachNodeDown(const char* task, void (*work)(Manager&, const std::shared_ptr<Node>&));

  const ManagerOptions opts_;
  mutable std::shared_mutex mu_;  // over korvidBin_
  std::string korvidBin_;
  std::shared_ptr<nodecfg::Store> store_;
  Registry registry_;
  TunnelManager tunnelMgr_;
  std::shared_ptr<ProxyManager> proxyMgr_;
  std::mutex saveMu_;  // a snapshot of the registry and its save go together
  std::mutex healthMu_;
  std::jthread health_;
};

// The pieces of a remote restart: ssh's arguments for a command on the node, the one shell line
// that finds the installed executable, stops the daemon and starts it detached, the places it
// looks (no repeats) and how each is written for the shell.
std::vector<std::string> sshArgsForNode(const Node& n, const std::string& command);
std::string buildRestartCommand(const std::string& remoteDir);
std::vector<std::string> orderedRestartCandidates(const std::string& remoteDir);
std::string restartCandidateShellWord(const std::string& path);

// The first 8 characters of an id, or all of a shorter one.
std::string shortID(const std::string& id);

}  // namespace korvane::node
