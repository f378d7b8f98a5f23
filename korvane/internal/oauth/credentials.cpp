/*
 * Locates and loads the two JSON credential files, local_auth.json and oauth.json. Both loaders go
 * through readObject for a size-limited read and parse, then copy the keys they know with a
 * json::Decoder and look at its error once, after the last field. A missing key is no error, but a
 * missing file is.
 */
#include "common/fsutil.h"
#include "common/json.h"
#include "korvane/internal/oauth/local.h"
#include "korvane/internal/oauth/oauth.h"

namespace korvane::oauth {

namespace json = common::json;

namespace {

// Without a home directory the path is relative, so it depends on the working directory.
std::string korvaneFile(const char* name) {
  std::string home = common::fs::HomeDir();
  return home.empty() ? std::string(".korvane/") + name : home + "/.korvane/" + name;
}

// Credentials are small; anything far larger is not one of ours.
constexpr size_t kMaxCredentialBytes = 1u << 20;

common::Result<json::Object> readObject(const std::string& path) {
  auto text = common::fs::ReadForeignFile(path, common::fs::ForeignFileRules{kMaxCredentialBytes, std::nullopt});
  // A failed read and a failed parse both return as they are, without a prefix.
  if (!text.ok()) return text.error();
  return json::ParseObject(*text);
}

}  // namespace

std::string LocalAuthFilePath() { return korvaneFile("local_auth.json"); }
std::string TokenFilePath() { return korvaneFile("oauth.json"); }

common::Result<LocalAuth> LoadLocalAuth(const std::string& path) {
  auto obj = readObject(path);
  if (!obj.ok()) return obj.error();
  LocalAuth a;
  json::Decoder d(*obj);
  d.Field("userId", a.UserID).Field("token", a.Token);
  if (d.error()) return d.error();
  return a;
}

common::Result<LoginResult> LoadLoginResult(const std::string& path) {
  auto obj = readObject(path);
  if (!obj.ok()) return obj.error();
  LoginResult r;
  json::Decoder d(*obj);
  d.Field("userId", r.UserID).Field("accessToken", r.AccessToken).Field("refreshToken", r.RefreshToken).Field("expiresIn", r.ExpiresIn);
  if (d.error()) return d.error();
  return r;
}

}  // namespace korvane::oauth
