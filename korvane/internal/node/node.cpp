/*
 * Keeps one node's live state and lets several threads read and change it. Three mutexes split the
 * work: mu_ guards name, status, client, forward and flags, attemptMu_ the connection attempt, and
 * reportMu_ the order of what phones are told. Where two are needed, reportMu_ is taken before
 * mu_, and new code must keep that order. The identity fields are const, so they are read without
 * a lock.
 */
#include "korvane/internal/node/node.h"

#include "korvane/internal/proxy/proxy.h"
#include "korvane/internal/tunnel/tunnel.h"

namespace korvane::node {

// ReportCurrent compares these words with reported_, and ReleaseLostProxy stores "disconnected" as
// a literal, so a changed spelling must change there too.
std::string_view StatusText(Status s) {
  switch (s) {
    case Status::Disconnected: return "disconnected";
    case Status::Connecting: return "connecting";
    case Status::Connected: return "connected";
    case Status::Deploying: return "deploying";
    case Status::Error: return "error";
  }
  return "disconnected";
}

Node::Node(const nodecfg::NodeEntry& e)
    : ID(e.ID),
      Host(e.Host),
      SSHPort(e.SSHPort),
      KorvidPort(e.KorvidPort),
      Token(e.Token),
      SSHKeyPath(e.SSHKeyPath),
      SSHAlias(e.SSHAlias),
      Extra(e.Extra),
      name_(e.Name) {}

std::string Node::Name() const {
  std::shared_lock lock(mu_);
  return name_;
}

void Node::setName(std::string name) {
  std::unique_lock lock(mu_);
  name_ = std::move(name);
}

void Node::SetStatus(Status s) {
  std::unique_lock lock(mu_);
  status_ = s;
  if (s != Status::Error) error_.clear();
}

void Node::SetError(const common::Error& why) {
  std::unique_lock lock(mu_);
  status_ = Status::Error;
  error_ = why.Message();
}

std::string Node::ErrorText() const {
  std::shared_lock lock(mu_);
  // InstallProxy and ReleaseLostProxy change the status without clearing error_, so an old text
  // can remain; the status test hides it.
  return status_ == Status::Error ? error_ : std::string();
}

Status Node::GetStatus() const {
  std::shared_lock lock(mu_);
  return status_;
}

void Node::SetProxy(std::shared_ptr<proxy::Proxy> p) {
  std::unique_lock lock(mu_);
  proxy_ = std::move(p);
}

std::shared_ptr<proxy::Proxy> Node::GetProxy() const {
  std::shared_lock lock(mu_);
  // The copy shares ownership, so the client outlives a TakeProxy that runs while the caller still
  // uses it.
  return proxy_;
}

void Node::SetTunnel(std::shared_ptr<tunnel::Tunnel> t) {
  std::unique_lock lock(mu_);
  tunnel_ = std::move(t);
}

std::shared_ptr<tunnel::Tunnel> Node::GetTunnel() const {
  std::shared_lock lock(mu_);
  return tunnel_;
}

std::shared_ptr<proxy::Proxy> Node::TakeProxy() {
  std::unique_lock lock(mu_);
  // Moving leaves proxy_ null, so of two racing callers only one gets the client to close.
  return std::move(proxy_);
}

std::shared_ptr<tunnel::Tunnel> Node::TakeTunnel() {
  std::unique_lock lock(mu_);
  return std::move(tunnel_);
}

bool Node::InstallProxy(std::shared_ptr<proxy::Proxy> p) {
  std::unique_lock lock(mu_);
  // Tested under the same lock as the install, so no client can slip in after MarkRemoved returns.
  if (removed_) return false;
  proxy_ = std::move(p);
  status_ = Status::Connected;
  return true;
}

bool Node::ReleaseLostProxy(const proxy::Proxy* client, std::shared_ptr<tunnel::Tunnel>& forward,
                            const std::function<void()>& reportLost) {
  // Held from the change to its report: a reconnect that sees "disconnected" cannot report
  // "connected" before it.
  std::lock_guard report(reportMu_);
  {
    std::unique_lock lock(mu_);
    // The null test matters when the node has no client: a null `client` would otherwise match the
    // empty proxy_.
    if (proxy_.get() != client || client == nullptr) return false;
    proxy_.reset();
    // Handed out rather than closed here, so that closing it happens outside both locks.
    forward = std::move(tunnel_);
    // The daemon stopped for an installation: the node is still "deploying".
    if (maintenance_) return true;
    status_ = Status::Disconnected;
  }
  reported_ = "disconnected";
  // mu_ is free by now, so the callback may use the getters, but calling Report or ReportCurrent
  // from it would deadlock on reportMu_.
  if (reportLost) reportLost();
  return true;
}

void Node::Report(std::string_view status, bool always, const std::function<void(std::string_view)>& send) {
  std::lock_guard lock(reportMu_);
  // After "connected" was sent, a second "connected" is dropped, while "error" goes out; with
  // `always` both go out.
  if (!always && reported_ == status) return;
  reported_ = status;
  send(status);
}

void Node::ReportCurrent(const std::function<void(std::string_view)>& send) {
  std::lock_guard lock(reportMu_);
  // Read under the report lock: a report decided later cannot go out before this one.
  Status s = GetStatus();
  // A lost link reports "disconnected" itself; the passing states are not reported.
  if (s != Status::Connected && s != Status::Error) return;
  std::string_view text = StatusText(s);
  if (reported_ == text) return;
  reported_ = text;
  send(text);
}

bool Node::TryBeginMaintenance() {
  std::unique_lock lock(mu_);
  if (maintenance_) return false;
  maintenance_ = true;
  return true;
}

void Node::EndMaintenance() {
  std::unique_lock lock(mu_);
  maintenance_ = false;
}

bool Node::InMaintenance() const {
  std::shared_lock lock(mu_);
  return maintenance_;
}

void Node::MarkRemoved() {
  std::unique_lock lock(mu_);
  removed_ = true;
}

bool Node::IsLocal() const { return Host == "127.0.0.1" || Host == "localhost" || Host == "::1"; }

std::string Node::DisplayLocation() const {
  // Tested before the alias, so a local node with an alias still shows "localhost".
  if (IsLocal()) return "localhost";
  if (!SSHAlias.empty()) return SSHAlias + " (" + Host + ")";
  return Host;
}

nodecfg::NodeEntry Node::ToEntry() const {
  // Filled by position: the key path comes before the token, unlike in the constructor's list.
  return {ID, Name(), Host, SSHPort, KorvidPort, SSHKeyPath, Token, SSHAlias, Extra};
}

std::optional<common::Error> Node::BeginAttempt() {
  std::unique_lock lock(attemptMu_);
  if (!attempting_) {
    attempting_ = true;
    return std::nullopt;
  }
  ++attemptWaiters_;
  attemptCv_.wait(lock, [&] { return !attempting_; });
  --attemptWaiters_;
  // A waiter gets a filled optional even when the attempt succeeded, and holds no claim, so it
  // must not call EndAttempt. Only nullopt means the caller owns the attempt.
  return lastOutcome_;
}

int Node::AttemptWaiters() {
  std::lock_guard lock(attemptMu_);
  return attemptWaiters_;
}

bool Node::TryBeginAttempt() {
  std::lock_guard lock(attemptMu_);
  if (attempting_) return false;
  attempting_ = true;
  return true;
}

void Node::EndAttempt(common::Error outcome) {
  {
    std::lock_guard lock(attemptMu_);
    attempting_ = false;
    lastOutcome_ = std::move(outcome);
  }
  // Wakes all waiters, since one outcome answers each of them.
  attemptCv_.notify_all();
}

}  // namespace korvane::node
