#pragma once
// What the hub registration file and the sign-in file share: where they live and how they are
// read and written.
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace korvane::oauth::detail {

// <home>/.korvane/<name>; ".korvane/<name>" without a home directory.
std::string korvaneFile(std::string_view name);
common::Result<common::json::Object> readCredentialObject(const std::string& path);
// Replaces the file whole (a reader never sees half of it, a kill never leaves a cut one): its
// folder is made 0700 and a new file 0600, an existing one keeps its mode.
common::Error writeCredentialFile(const std::string& path, std::string_view text);

}  // namespace korvane::oauth::detail
