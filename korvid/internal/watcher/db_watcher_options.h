#pragma once
// What the database watchers and the Hermes history loaders are given where they are built:
// the daemon leaves the defaults, tests point them at their own files, processes and pace.
#include <chrono>
#include <functional>
#include <string>

#include "korvid/internal/watcher/watcher.h"

namespace korvid::watcher {

struct HermesDBOptions {
  std::function<std::string()> locateDB;      // empty: findHermesStateDB
  std::function<bool(int pid)> processAlive;  // empty: defaultProbeProcess
  std::chrono::milliseconds pollInterval = kDBPollInterval;
};

struct OpenCodeDBOptions {
  std::chrono::milliseconds pollInterval = kDBPollInterval;
};

}  // namespace korvid::watcher
