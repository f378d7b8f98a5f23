/*
 * Turns stored entries into shared Node objects and back. LoadAll and Add build the nodes, Get and
 * List hand them out, and ToEntries joins their current state with the entries set aside in
 * unloaded_, so that a save loses neither. One shared mutex covers both containers: readers share
 * it, changes hold it alone. A node is held by shared_ptr, so one handed out earlier outlives its
 * removal or replacement here.
 */
#include "korvane/internal/node/registry.h"

#include <mutex>

#include "common/gofmt.h"
#include "common/log.h"
#include "common/random.h"

namespace korvane::node {

common::Error NotFound(const std::string& id) {
  return common::Errorf("node {} not found", common::gofmt::Quote(id));
}

std::string Registry::Add(nodecfg::NodeEntry e) {
  if (e.ID.empty()) e.ID = common::NewUUID();
  auto n = std::make_shared<Node>(e);
  std::unique_lock lock(mu_);
  nodes_[e.ID] = std::move(n);
  return e.ID;
}

bool Loadable(const nodecfg::NodeEntry& e) {
  // ssh is given the alias when there is one, else the host.
  return nodecfg::ValidSSHTarget(e.SSHAlias.empty() ? e.Host : e.SSHAlias);
}

void Registry::LoadAll(const std::vector<nodecfg::NodeEntry>& entries) {
  std::unique_lock lock(mu_);
  // Each entry is copied because its id may be changed and the caller's list is const.
  for (nodecfg::NodeEntry e : entries) {
    if (!Loadable(e)) {
      // Kept as it is, so that the next save writes it back instead of dropping it.
      common::Logf("nodes store: not loading node {} with invalid host {} or alias {}", common::gofmt::Quote(e.ID),
                   common::gofmt::Quote(e.Host), common::gofmt::Quote(e.SSHAlias));
      unloaded_.push_back(std::move(e));
      continue;
    }
    if (e.ID.empty()) {
      e.ID = common::NewUUID();
    } else if (nodes_.count(e.ID) > 0) {
      // Both are kept: the later one is the one told apart.
      std::string was = e.ID;
      // The id is compared with nodes from earlier loads too, not just with this list, so loading
      // never replaces a node as Add does.
      e.ID = common::NewUUID();
      common::Logf("nodes store: node id {} appears twice; the later one ({} {}) is node {} now",
                   common::gofmt::Quote(was), common::gofmt::Quote(e.Name),
                   common::gofmt::Quote(e.SSHAlias.empty() ? e.Host : e.SSHAlias), common::gofmt::Quote(e.ID));
    }
    nodes_[e.ID] = std::make_shared<Node>(e);
  }
}

void Registry::KeepUnloaded(std::vector<nodecfg::NodeEntry> entries) {
  std::unique_lock lock(mu_);
  for (auto& e : entries) unloaded_.push_back(std::move(e));
}

std::shared_ptr<Node> Registry::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Node>> Registry::List() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<Node>> out;
  out.reserve(nodes_.size());
  for (const auto& [id, n] : nodes_) out.push_back(n);
  return out;
}

common::Error Registry::Rename(const std::string& id, std::string name) {
  std::unique_lock lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return NotFound(id);
  it->second->setName(std::move(name));
  return {};
}

// Drops the table's reference alone; the node's tunnel and client are not closed here.
common::Error Registry::Remove(const std::string& id) {
  std::unique_lock lock(mu_);
  if (nodes_.erase(id) == 0) return NotFound(id);
  return {};
}

std::vector<nodecfg::NodeEntry> Registry::ToEntries() const {
  std::vector<nodecfg::NodeEntry> out;
  std::vector<nodecfg::NodeEntry> kept;
  {
    // The lock is released before List takes it again, since a thread that locks a shared_mutex it
    // already holds has undefined behaviour.
    std::shared_lock lock(mu_);
    kept = unloaded_;
  }
  for (const auto& n : List()) out.push_back(n->ToEntry());
  out.insert(out.end(), kept.begin(), kept.end());
  return out;
}

}  // namespace korvane::node
