#pragma once
// Fetching a listed file and checking it against its stated size and digest.
#include <cstddef>
#include <memory>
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
// A verified download waiting beside its destination as destination + ".tmp" (0755, synced);
// removed unless it was put in place.
class StagedFile {
 public:
  StagedFile(std::string tmp, std::string destination) : tmp_(std::move(tmp)), destination_(std::move(destination)) {}
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  // Renames it over the destination in one step: "replace binary: %w".
  common::Error Place();

 private:
  std::string tmp_, destination_;
  bool placed_ = false;
};

common::Result<std::unique_ptr<StagedFile>> DownloadAndStage(std::string_view base, const std::string& destination,
                                                             const Asset& asset,
                                                             std::chrono::milliseconds idle = kIdleTimeout);
// DownloadAndStage, then Place.
common::Error DownloadAndVerify(std::string_view base, const std::string& destination, const Asset& asset,
                                std::chrono::milliseconds idle = kIdleTimeout);
common::Error copyFile(const std::string& source, const std::string& destination);

// The asset's URL: base and path joined by exactly one "/".
std::string assetURL(std::string_view base, std::string_view path);

}  // namespace korvane::upgrade
