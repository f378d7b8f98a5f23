#pragma once
// Fetching a listed file and checking it against its stated size and digest.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "korvane/internal/upgrade/manifest.h"

namespace korvane::upgrade {

// Far above any real program; a larger answer is refused rather than held in memory.
inline constexpr size_t kMaxAssetBytes = size_t{1} << 30;

// A server that sends nothing for `idle` fails the download.
common::Result<std::string> DownloadBytesAndVerify(std::string_view base, const Asset& asset,
                                                   size_t maxBytes = kMaxAssetBytes,
                                                   std::chrono::milliseconds idle = kIdleTimeout);
// Writes the verified file to destination + ".tmp" (0755, synced) and renames it over destination.
common::Error DownloadAndVerify(std::string_view base, const std::string& destination, const Asset& asset,
                                std::chrono::milliseconds idle = kIdleTimeout);
common::Error copyFile(const std::string& source, const std::string& destination);

// The asset's URL: base and path joined by exactly one "/".
std::string assetURL(std::string_view base, std::string_view path);

}  // namespace korvane::upgrade
