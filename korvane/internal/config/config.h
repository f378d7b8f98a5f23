#pragma once
// The gateway's configuration file, ~/.korvane/config.json.
#include <string>
#include <vector>

#include "common/error.h"
#include "korvane/internal/nodecfg/nodecfg.h"

namespace korvane::config {

constexpr int kDefaultPort = 7374;

struct TunnelConfig {
  std::string HubURL;
  std::string AppURL;
  std::string RealitySNI;  // kept in the file, unused
};

struct UpgradeConfig {
  std::string ManifestURL;
};

struct Config {
  int Port = kDefaultPort;
  std::string Token;
  std::string NodesFile;  // empty: the configuration file is the nodes store
  std::string SSHKey;     // kept in the file, unused
  TunnelConfig Tunnel;
  UpgradeConfig Upgrade;
  std::vector<nodecfg::NodeEntry> Nodes;
};

// Reads the file at `path`, or creates it (folder 0700, file 0600) with a new token when it is
// missing. A stored empty token gives a fresh one in memory only.
common::Result<Config> Load(const std::string& path);

// 16 random bytes as 32 lowercase hexadecimal characters.
std::string randomToken();

}  // namespace korvane::config
