#pragma once
// The hub registration file, ~/.korvane/local_auth.json (read side).
#include <string>

#include "common/error.h"

namespace korvane::oauth {

struct LocalAuth {
  std::string UserID;
  std::string Token;
};

// <home>/.korvane/local_auth.json; ".korvane/local_auth.json" without a home directory.
std::string LocalAuthFilePath();
// A missing file or one that is not such a JSON object is an error.
common::Result<LocalAuth> LoadLocalAuth(const std::string& path);

}  // namespace korvane::oauth
