#pragma once
// The nodes store: the gateway's list of korvid machines, kept under `nodes` of a JSON file (the
// gateway's configuration file or a file of its own) or, as older files have it, a bare list.
#include <mutex>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace korvane::nodecfg {

// One stored node; every key is always written.
struct NodeEntry {
  std::string ID{};
  std::string Name{};
  std::string Host{};
  int SSHPort = 0;
  int KorvidPort = 0;
  std::string SSHKeyPath{};
  std::string Token{};
  std::string SSHAlias{};
  // The stored object's other keys (those of another version, such as ssh_user), written
  // back after the others as they were read.
  common::json::Object Extra{};

  bool operator==(const NodeEntry&) const = default;
};

// A host or SSH alias that can go to ssh as a destination: non-empty, not beginning with "-"
// (it would be read as an option), without blanks or control characters.
bool ValidSSHTarget(std::string_view target);

// The host a node is added with, as it is stored: a host name, an IPv4 address, or an IPv6
// address with or without brackets (which are dropped); nothing for anything else, a port
// ("h:22") or an interface ("fe80::1%lo") inside it included.
std::optional<std::string> NodeHost(std::string_view host);

// Reads a JSON list of entries (null gives none); a value of the wrong type fails the whole list.
common::Result<std::vector<NodeEntry>> DecodeEntries(const common::json::Value& v);
// The entries as a JSON list whose objects keep record key order; an empty list is [].
common::json::Array EncodeEntries(const std::vector<NodeEntry>& entries);

class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}

  const std::string& Path() const { return path_; }

  // An absent file is an empty list. A failure is remembered: Save then refuses to write over
  // a file whose nodes were never read, so a bad start cannot wipe them.
  common::Result<std::vector<NodeEntry>> Load();
  // Replaces the file's `nodes`, keeping every other key; the file is replaced atomically.
  common::Error Save(const std::vector<NodeEntry>& entries);

 private:
  std::string path_;
  std::mutex mu_;  // over loadErr_, and one save at a time
  common::Error loadErr_;
};

}  // namespace korvane::nodecfg
