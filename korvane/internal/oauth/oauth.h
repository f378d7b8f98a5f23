#pragma once
// The sign-in file, ~/.korvane/oauth.json (read side).
#include <cstdint>
#include <string>

#include "common/error.h"

namespace korvane::oauth {

struct LoginResult {
  std::string UserID;
  std::string AccessToken;
  std::string RefreshToken;
  int64_t ExpiresIn = 0;
};

// <home>/.korvane/oauth.json; ".korvane/oauth.json" without a home directory.
std::string TokenFilePath();
common::Result<LoginResult> LoadLoginResult(const std::string& path);

}  // namespace korvane::oauth
