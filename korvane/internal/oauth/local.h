#pragma once
// Hub registration: a user id and hub token, registered with the hub or made locally, kept in
// ~/.korvane/local_auth.json.
#include <iosfwd>
#include <string>
#include <string_view>

#include "common/error.h"

namespace korvane::oauth {

struct LocalAuth {
  std::string UserID;
  std::string Token;
};

// <home>/.korvane/local_auth.json; ".korvane/local_auth.json" without a home directory.
std::string LocalAuthFilePath();
// One line {"userId":…,"token":…} and a line feed.
common::Error Save(const LocalAuth& a, const std::string& path);
// A missing file or one that is not such a JSON object is an error.
common::Result<LocalAuth> LoadLocalAuth(const std::string& path);

// 64 lower-case hexadecimal characters from 32 random bytes.
std::string RandomToken();
// The output of the system's `whoami`, else $USER, else "default".
std::string whoami();

// <base>/register and <base>/unregister of a hub URL (ws and wss become http and https; the
// path from "/api/" or "/tunnel" on and any query are dropped).
std::string registerURL(std::string_view hubURL);
std::string unregisterURL(std::string_view hubURL);

common::Result<std::string> registerWithHub(const std::string& hubURL, const std::string& userID);
common::Error unregisterFromHub(const std::string& hubURL, const std::string& userID, const std::string& token);

// Interactive: prompts on `out`, one word per answer from `in` (an ended input answers empty).
// An empty hub URL makes a token locally.
common::Result<LocalAuth> DoLocalLogin(const std::string& hubURL, std::istream& in, std::ostream& out,
                                       const std::string& path = LocalAuthFilePath());
common::Error DoLocalLogout(const std::string& hubURL, std::istream& in, std::ostream& out,
                            const std::string& path = LocalAuthFilePath());

}  // namespace korvane::oauth
