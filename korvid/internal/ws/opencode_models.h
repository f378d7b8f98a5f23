#pragma once
// The models OpenCode is configured with, read from its opencode.json.
#include <string>
#include <sys/types.h>

#include "common/error.h"
#include "common/json.h"

namespace korvid::ws {

inline constexpr size_t kMaxOpenCodeConfigBytes = 4u << 20;

// The first opencode.json that exists: under `home` (when known), then, for root only, under
// each directory of `homeRoot` in name order. Empty when there is none.
std::string findOpenCodeConfig(const std::string& home, const std::string& homeRoot, uid_t uid);
// The result of opencode.models for that file ({"models": [], "current": ""} when `path` is
// empty); failures read "read opencode.json: ..." or "parse opencode.json: ...".
common::Result<common::json::Object> openCodeModels(const std::string& path);

}  // namespace korvid::ws
