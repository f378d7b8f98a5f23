/*
 * Brings nodes up and keeps them up: a caller's Connect, the start-up retries and the periodic
 * health check all go through connectOnce, which rebuilds the forward and then the daemon client.
 * Each path first claims the node and gives the claim back with EndAttempt, so two attempts never
 * run on one node. Background attempts run in detached threads that share ownership of the
 * manager, while the health loop and the disconnect callback hold it weakly. Status changes leave
 * as events through statusSender.
 */
#include "korvane/internal/node/manager.h"

#include <vector>

#include "common/gofmt.h"
#include "common/log.h"
#include "common/thread.h"
#include "korvane/internal/proxy/proxy.h"

namespace korvane::node {

namespace json = common::json;
using common::Error;
using common::gofmt::Quote;

std::string shortID(const std::string& id) { return id.size() > 8 ? id.substr(0, 8) : id; }

Manager::Manager(std::shared_ptr<nodecfg::Store> store, std::string korvidBin, TunnelOpener open, ManagerOptions opts)
    : opts_(opts),
      korvidBin_(std::move(korvidBin)),
      store_(std::move(store)),
      tunnelMgr_(std::move(open)),
      proxyMgr_(ProxyManager::New(opts.proxy)) {}

std::shared_ptr<Manager> Manager::NewManager(std::shared_ptr<nodecfg::Store> store, std::string korvidBin,
                                             TunnelOpener open, ManagerOptions opts) {
  std::shared_ptr<Manager> m(new Manager(std::move(store), std::move(korvidBin), std::move(open), opts));
  // A strong pointer in the callback would form a cycle, manager to proxy manager to callback and
  // back, and the destructor would never run. The wiring sits outside the constructor because a
  // weak pointer needs an existing owner.
  std::weak_ptr<Manager> weak = m;
  m->proxyMgr_->SetOnDisconnect([weak](const std::string& id) {
    if (auto self = weak.lock()) self->handleProxyDisconnect(id);
  });
  return m;
}

Manager::~Manager() {
  std::lock_guard lock(healthMu_);
  if (!health_.joinable()) return;
  // health_ is the last member declared, so it is destroyed first: its destructor joins the loop
  // while the other members still exist.
  health_.request_stop();
  // The loop may hold the last reference for a moment; it never joins itself.
  if (health_.get_id() == std::this_thread::get_id()) health_.detach();
}

void Manager::SetKorvidBinary(std::string bytes) {
  std::unique_lock lock(mu_);
  korvidBin_ = std::move(bytes);
}

std::string Manager::KorvidBinary() const {
  std::shared_lock lock(mu_);
  return korvidBin_;
}

// Without the lock, one call could snapshot 1 node, another snapshot and save 2, and the first
// then write its older list over it.
Error Manager::saveAll() {
  std::lock_guard lock(saveMu_);
  return store_->Save(registry_.ToEntries());
}

Manager::AddResult Manager::Add(nodecfg::NodeEntry e) {
  std::string id = registry_.Add(std::move(e));
  if (Error err = saveAll()) return {id, common::Wrapf(err, "save nodes")};
  return {id, {}};
}

// An unknown id returns before any save. When the save fails, the new name stays in memory.
Error Manager::Rename(const std::string& id, std::string name) {
  if (Error e = registry_.Rename(id, std::move(name))) return e;
  return saveAll();
}

// The client goes before the forward it runs over, and the registry entry goes last. An unknown id
// falls through to the registry, which supplies the error.
Error Manager::Remove(const std::string& id) {
  if (auto n = registry_.Get(id)) {
    // An attempt still under way must not leave a client on a node that is gone.
    n->MarkRemoved();
    proxyMgr_->Disconnect(*n);
    tunnelMgr_.Disconnect(*n);
  }
  if (Error e = registry_.Remove(id)) return e;
  return saveAll();
}

common::Result<std::optional<json::Value>> Manager::ForwardCall(const std::string& id, std::string_view method,
                                                                const json::Value* params,
                                                                std::chrono::nanoseconds timeout) {
  auto n = registry_.Get(id);
  if (!n) return NotFound(id);
  return proxyMgr_->ForwardCall(*n, method, params, timeout);
}

// The caller must hold the node's attempt. Whatever the node had is torn down first, so connecting
// a connected node replaces its link.
Error Manager::connectOnce(const std::shared_ptr<Node>& n) {
  proxyMgr_->Disconnect(*n);
  tunnelMgr_.Disconnect(*n);
  n->SetStatus(Status::Connecting);
  auto url = tunnelMgr_.Connect(*n);
  if (!url.ok()) return url.error();
  if (Error e = proxyMgr_->Connect(n, *url)) {
    // A daemon that cannot be reached must not leave its forward open behind the failed attempt.
    tunnelMgr_.Disconnect(*n);
    return e;
  }
  return {};
}

Error Manager::Connect(const std::string& id) {
  auto n = registry_.Get(id);
  if (!n) return NotFound(id);
  // A value is the outcome of another caller's attempt. Without one, this caller owns the attempt
  // and has to end it, or later callers would wait for good.
  if (auto running = n->BeginAttempt()) return *running;
  Error e = connectOnce(n);
  n->EndAttempt(e);
  return e;
}

// Keeps the claim through the sleeps, so health ticks skip the node meanwhile. With the defaults
// it waits 3 s after the first failure, 6 s after the second and not at all after the third.
void Manager::retryAtStart(const std::shared_ptr<Node>& n) {
  Error last;
  for (int attempt = 1; attempt <= opts_.connectAttempts; ++attempt) {
    last = connectOnce(n);
    if (!last) break;
    common::Logf("connect node {} (attempt {}/{}): {}", n->ID, attempt, opts_.connectAttempts, last);
    n->ReportCurrent(statusSender(n->ID));
    if (attempt < opts_.connectAttempts) std::this_thread::sleep_for(opts_.connectRetryStep * attempt);
  }
  // Also reached on success, which leaves the loop before the report inside it.
  n->ReportCurrent(statusSender(n->ID));
  if (last) common::Logf("connect node {}: failed after {} attempts", n->ID, opts_.connectAttempts);
  n->EndAttempt(last);
}

void Manager::forEachNodeDown(const char* task, void (*work)(Manager&, const std::shared_ptr<Node>&)) {
  auto self = shared_from_this();
  for (const auto& n : registry_.List()) {
    Status s = n->GetStatus();
    if (s != Status::Disconnected && s != Status::Error) continue;
    if (n->InMaintenance()) continue;  // its deploy or restart connects it
    // A node with an attempt under way (also one whose start-up retry sleeps) is left alone.
    if (!n->TryBeginAttempt()) continue;
    // One thread per node, so an unreachable one delays neither the others nor the caller. `self`
    // keeps the manager alive until the work returns.
    std::thread([self, n, task, work] {
      common::SetThreadName(task);
      work(*self, n);
    }).detach();
  }
}

void Manager::ConnectAll() {
  forEachNodeDown("node-connect", [](Manager& m, const std::shared_ptr<Node>& n) { m.retryAtStart(n); });
}

// Returns before the attempts finish; one that outlasts the interval still holds its claim at the
// next tick. The outcome is reported before EndAttempt, so no other attempt starts in between.
void Manager::healthTick() {
  forEachNodeDown("node-health", [](Manager& m, const std::shared_ptr<Node>& n) {
    common::Logf("[health] retrying node {} ({})", Quote(n->Name()), shortID(n->ID));
    Error e = m.connectOnce(n);
    if (e) common::Logf("[health] node {} still unreachable: {}", Quote(n->Name()), e);
    n->ReportCurrent(m.statusSender(n->ID));
    n->EndAttempt(e);
  });
}

void Manager::StartHealthCheck() {
  std::lock_guard lock(healthMu_);
  if (health_.joinable()) return;
  std::weak_ptr<Manager> weak = weak_from_this();
  auto interval = opts_.healthInterval;
  health_ = std::jthread([weak, interval](std::stop_token st) {
    common::SetThreadName("node-health");
    // The first tick comes after one interval. The manager is locked per tick, so a sleeping loop
    // does not keep it alive.
    while (common::SleepFor(st, interval)) {
      auto self = weak.lock();
      if (!self) return;
      self->healthTick();
    }
  });
}

std::function<void(std::string_view)> Manager::statusSender(const std::string& id) {
  // Captures a plain `this`, so the function must not outlive the manager; the tasks and the
  // disconnect callback hold a strong pointer while they use it.
  return [this, id](std::string_view status) {
    auto cb = proxyMgr_->OnEvent();
    if (!cb) return;
    json::Object params;
    params["nodeId"] = id;
    params["status"] = status;
    if (status == "error") {
      // The node may have been removed meanwhile; the event then goes out without an error text.
      if (auto n = registry_.Get(id)) params["error"] = n->ErrorText();
    }
    json::Object ev;
    ev["jsonrpc"] = "2.0";
    ev["method"] = "node.status_changed";
    ev["params"] = std::move(params);
    (*cb)(id, std::move(ev));
  };
}

// Runs under the node's report lock, the forward already taken off it: closing the node's
// forward here would close the one a reconnect may have opened since.
void Manager::handleProxyDisconnect(const std::string& id) { statusSender(id)("disconnected"); }

}  // namespace korvane::node
