#pragma once
// A program's own configuration file as read at start: created with its defaults when missing.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

#include "common/error.h"

namespace common {

constexpr size_t kMaxConfigFileBytes = 4 << 20;  // 4 MiB; a larger configuration is refused

struct ConfigFile {
  std::string data;  // the bytes read; empty when this call created the file
  bool created = false;
};

// Reads `path`. When it does not exist, creates missing folders with `dirMode` and the file with
// `fileMode`, holding what `initial` gives (its error is returned as it is). The new file is
// linked into place without replacing: when another process created it first, both use the one
// it wrote, whose bytes are returned instead. Only a regular file of at most kMaxConfigFileBytes
// is read. Errors: "read config: %w", "mkdir config dir: %w", "write default config: %w".
Result<ConfigFile> ReadOrCreateConfig(const std::string& path, const std::function<Result<std::string>()>& initial,
                                      mode_t dirMode, mode_t fileMode);

}  // namespace common
