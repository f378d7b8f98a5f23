#pragma once
// One korvid machine as the gateway knows it: where it is, how to reach it, its daemon token,
// and its live state (status, daemon client, port forward).
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "korvane/internal/nodecfg/nodecfg.h"

namespace korvane::proxy {
class Proxy;
}
namespace korvane::tunnel {
class Tunnel;
}

namespace korvane::node {

enum class Status { Disconnected, Connecting, Connected, Deploying, Error };

std::string_view StatusText(Status s);

class Node {
 public:
  // A node made from its stored form starts "disconnected".
  explicit Node(const nodecfg::NodeEntry& e);
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const std::string ID;
  const std::string Host;
  const int SSHPort;
  const int KorvidPort;
  const std::string Token;
  const std::string SSHKeyPath;
  const std::string SSHAlias;
  // The stored entry's keys of other versions, saved back with it.
  const common::json::Object Extra;

  // Changed only by the registry's Rename.
  std::string Name() const;

  void SetStatus(Status s);
  Status GetStatus() const;
  // "error" with why, which the phones are shown; another status forgets it.
  void SetError(const common::Error& why);
  // Why the node is in "error"; "" in any other status.
  std::string ErrorText() const;
  void SetProxy(std::shared_ptr<proxy::Proxy> p);
  std::shared_ptr<proxy::Proxy> GetProxy() const;
  void SetTunnel(std::shared_ptr<tunnel::Tunnel> t);
  std::shared_ptr<tunnel::Tunnel> GetTunnel() const;

  // Takes the daemon client (or the forward) off the node; none when it has none.
  std::shared_ptr<proxy::Proxy> TakeProxy();
  std::shared_ptr<tunnel::Tunnel> TakeTunnel();
  // Makes `p` the node's client and the node "connected", unless the node was removed.
  bool InstallProxy(std::shared_ptr<proxy::Proxy> p);
  // When `client` is still the node's client: clears it, takes the forward off into `forward`,
  // and, unless the node is in maintenance, sets "disconnected" and calls `reportLost` before
  // any later report can go out. False for a stale report of a client already replaced.
  bool ReleaseLostProxy(const proxy::Proxy* client, std::shared_ptr<tunnel::Tunnel>& forward,
                        const std::function<void()>& reportLost);
  // The node has left the registry: no client is installed on it any more.
  void MarkRemoved();

  // Host exactly "127.0.0.1", "localhost" or "::1": reached without SSH.
  bool IsLocal() const;
  // "localhost" for a local node, "alias (host)" with an SSH alias, else the host.
  std::string DisplayLocation() const;
  nodecfg::NodeEntry ToEntry() const;

  // One connection attempt at a time. BeginAttempt claims the node and returns nothing; while
  // another attempt runs it waits for that one and returns its outcome instead.
  // TryBeginAttempt claims the node only when it is free. EndAttempt releases the claim.
  std::optional<common::Error> BeginAttempt();
  bool TryBeginAttempt();
  // Callers of BeginAttempt waiting on a running attempt.
  int AttemptWaiters();
  void EndAttempt(common::Error outcome);

  // What phones were told of the node: `send` gets `status` and runs under a lock of its own,
  // so one node's reports go out in the order they were decided. Unless `always`, a status
  // the phones were told last is not sent again.
  void Report(std::string_view status, bool always, const std::function<void(std::string_view)>& send);
  // Reports "connected" or "error" when that is the node's status and not what the phones
  // were told last. "disconnected" comes from the lost link's own report; "connecting" and
  // "deploying" are passing states.
  void ReportCurrent(const std::function<void(std::string_view)>& send);

  // A deploy or restart holds the node: false while another one runs. The reconnect loops
  // leave such a node alone, and a lost daemon link leaves its "deploying" status.
  bool TryBeginMaintenance();
  void EndMaintenance();
  bool InMaintenance() const;

 private:
  friend class Registry;
  void setName(std::string name);

  mutable std::shared_mutex mu_;
  std::string name_;
  Status status_ = Status::Disconnected;
  std::string error_;
  std::shared_ptr<proxy::Proxy> proxy_;
  std::shared_ptr<tunnel::Tunnel> tunnel_;
  bool removed_ = false;

  std::mutex attemptMu_;
  std::condition_variable attemptCv_;
  bool attempting_ = false;
  int attemptWaiters_ = 0;
  common::Error lastOutcome_;
  bool maintenance_ = false;  // under mu_

  std::mutex reportMu_;
  std::string reported_ = "disconnected";  // a new or loaded node starts so
};

}  // namespace korvane::node
