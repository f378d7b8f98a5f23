#pragma once
// The gateway's self-upgrade from a release manifest.
#include <functional>
#include <string>

#include "common/error.h"
#include "korvane/internal/upgrade/manifest.h"

namespace korvane::upgrade {

struct CheckResult {
  std::string currentVersion;
  std::string targetVersion;
  bool hasUpdate = false;
  std::string manifestUrl;
  bool includesApp = false;
};

// The answer's JSON object, keys in this order.
std::string EncodeCheckResult(const CheckResult& r);

struct Service {
  std::string ManifestURL;
  std::function<std::string()> NowVersion;

  common::Result<CheckResult> Check() const;
};

}  // namespace korvane::upgrade
