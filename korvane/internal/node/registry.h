#pragma once
// The in-memory table of all nodes by id.
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "korvane/internal/node/node.h"
#include "korvane/internal/nodecfg/nodecfg.h"

namespace korvane::node {

class Registry {
 public:
  // Enters a new "disconnected" node, replacing one with the same id; an empty id gets a new
  // random one. Returns the id. Nothing is validated here.
  std::string Add(nodecfg::NodeEntry e);
  // Enters every entry in order; entries without an id, and one whose id a node has already
  // (logged), get new ones, which reach the store at its next save. An entry that is not
  // Loadable is no node, but ToEntries hands it back unchanged.
  void LoadAll(const std::vector<nodecfg::NodeEntry>& entries);
  // Entries that stay in the store as they are without becoming nodes: ToEntries hands them back.
  void KeepUnloaded(std::vector<nodecfg::NodeEntry> entries);
  std::shared_ptr<Node> Get(const std::string& id) const;
  // In no fixed order.
  std::vector<std::shared_ptr<Node>> List() const;
  // "node %q not found" for an unknown id.
  common::Error Rename(const std::string& id, std::string name);
  common::Error Remove(const std::string& id);
  // What the store saves: one entry per node and the entries not loaded, in no fixed order.
  std::vector<nodecfg::NodeEntry> ToEntries() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Node>> nodes_;
  std::vector<nodecfg::NodeEntry> unloaded_;
};

// Whether ssh can be given the entry's target (its alias when set, else its host) as a
// destination; an alias-only entry needs no host.
bool Loadable(const nodecfg::NodeEntry& e);

// "node %q not found" with the id quoted and escaped.
common::Error NotFound(const std::string& id);

}  // namespace korvane::node
