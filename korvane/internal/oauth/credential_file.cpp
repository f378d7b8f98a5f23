/*
 * Builds paths under the .korvane folder and reads and writes the JSON files there. Reading limits
 * the size and then requires a JSON object; writing goes through an atomic replace.
 */
#include "korvane/internal/oauth/credential_file.h"

#include "common/fsutil.h"

namespace korvane::oauth::detail {

namespace {

// Credentials are small; anything far larger is not one of ours.
constexpr size_t kMaxCredentialBytes = 1u << 20;

}  // namespace

std::string korvaneFile(std::string_view name) {
  std::string home = common::fs::HomeDir();
  return (home.empty() ? std::string(".korvane/") : home + "/.korvane/") + std::string(name);
}

common::Result<common::json::Object> readCredentialObject(const std::string& path) {
  auto text = common::fs::ReadForeignFile(path, common::fs::ForeignFileRules{kMaxCredentialBytes, std::nullopt});
  if (!text.ok()) return text.error();
  return common::json::ParseObject(*text);
}

common::Error writeCredentialFile(const std::string& path, std::string_view text) {
  // The folder comes first, since on a first login there may be none to hold the file.
  if (common::Error e = common::fs::MkdirAll(common::fs::Dir(path), 0700)) return e;
  return common::fs::WriteFileAtomic(path, text, 0600);
}

}  // namespace korvane::oauth::detail
