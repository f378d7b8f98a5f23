#pragma once
// The gateway's self-upgrade from a release manifest.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "korvane/internal/upgrade/manifest.h"

namespace korvane::node {
class Manager;
}

namespace korvane::upgrade {

// Where every remote node gets the new daemon.
inline constexpr const char* kRemoteInstallDir = "/opt/korvid";

struct CheckResult {
  std::string currentVersion;
  std::string targetVersion;
  bool hasUpdate = false;
  std::string manifestUrl;
  bool includesApp = false;
};

struct ApplyResult {
  std::string previousVersion;
  std::string targetVersion;
  bool upgradedGateway = true;
  std::vector<std::string> upgradedNodes;
  bool skippedApk = true;  // the phone app's packages are listed, never fetched
};

// The answers' JSON objects, keys in these orders.
common::json::Object ToJSON(const CheckResult& r);
common::json::Object ToJSON(const ApplyResult& r);

struct Service {
  std::string ManifestURL;
  std::function<std::string()> NowVersion;
  std::shared_ptr<node::Manager> Manager;
  std::function<common::Error()> RestartFn;
  // The running program's path, taken at start-up: after a swap /proc/self/exe names a deleted file.
  std::function<common::Result<std::string>()> Executable;
  // A release server that sends nothing for this long fails the check or upgrade (which then
  // lets the next one run).
  std::chrono::milliseconds IdleTimeout = kIdleTimeout;

  common::Result<CheckResult> Check() const;
  // Fetches and checks both programs, then replaces the gateway's (P.bak keeping the program
  // that runs), hands the new daemon to the node manager and installs and restarts it on every
  // remote node; with `restartNow` restarts the gateway too.
  // One upgrade at a time in the process: a second call waits for the first.
  common::Result<ApplyResult> apply(bool restartNow) const;
  common::Result<ApplyResult> ApplyWithoutRestart() const { return apply(false); }
};

}  // namespace korvane::upgrade
