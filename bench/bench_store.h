#pragma once
// The agent store of a benchmark's own folder, and the process's CPU time.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "korvid/internal/store/store.h"

// Opens (creating) <dir>/agents.db; a failure ends the benchmark.
inline std::shared_ptr<korvid::store::Store> OpenBenchStore(const std::string& dir) {
  std::filesystem::create_directories(dir);
  auto s = korvid::store::Open(dir + "/agents.db");
  if (!s.ok()) {
    fmt::print(stderr, "store: {}\n", s.error().Message());
    std::exit(1);
  }
  return *s;
}

// User and system CPU seconds of the whole process so far.
inline double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
