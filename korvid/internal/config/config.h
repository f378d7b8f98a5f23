#pragma once
// The daemon's configuration file: port, access token, data folder and node id.
#include <string>

#include "common/error.h"

namespace korvid::config {

constexpr int kDefaultPort = 7373;
constexpr const char* kDefaultNodeID = "local";

struct Config {
  int Port = kDefaultPort;
  std::string Token;
  std::string DataDir;
  std::string NodeID;
};

// Reads the file at `path`, or creates it with defaults and a new token when it is missing.
common::Result<Config> Load(const std::string& path);

// 16 random bytes as 32 lowercase hexadecimal characters.
std::string randomToken();

// $HOME, or "$HOME is not defined" when unset or empty.
common::Result<std::string> homeDir();

}  // namespace korvid::config
