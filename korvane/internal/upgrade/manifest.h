#pragma once
// The release manifest: what a release server lists for each program and platform.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace korvane::upgrade {

// The only platform whose files are ever used.
inline constexpr std::string_view kAssetOS = "linux";
inline constexpr std::string_view kAssetArch = "amd64";
// A manifest is a small document; a larger answer is not one.
inline constexpr size_t kMaxManifestBytes = 1u << 20;
// A release server that sends nothing for this long (while connecting, before its answer or in
// the middle of a file) has failed the request.
inline constexpr std::chrono::milliseconds kIdleTimeout = std::chrono::seconds(60);

struct Asset {
  std::string OS;
  std::string Arch;
  std::string Path;
  std::string SHA256;
  int64_t Size = 0;  // 0: not stated
};

struct KorvimoAssets {
  std::optional<Asset> APK;
  std::optional<Asset> IPA;
};

struct ManifestComponents {
  std::vector<Asset> Korvane;
  std::vector<Asset> Korvid;
  KorvimoAssets Korvimo;
};

struct Manifest {
  std::string Package;
  std::string Version;
  std::string BuildDate;
  ManifestComponents Components;
};

common::Result<Manifest> DecodeManifest(std::string_view text);

// Reads the manifest at one URL.
class Client {
 public:
  explicit Client(std::string manifestURL, std::chrono::milliseconds idle = kIdleTimeout)
      : url_(std::move(manifestURL)), idle_(idle) {}
  common::Result<Manifest> FetchManifest() const;

 private:
  std::string url_;
  std::chrono::milliseconds idle_;
};

Client NewClient(std::string manifestURL);

// The folder of the manifest's URL, against which asset paths are taken.
std::string manifestBaseURL(std::string_view url);

// The first linux/amd64 asset of a component's list.
std::optional<Asset> FindAsset(const std::vector<Asset>& list);

// Plain http is allowed only to this machine: over the network a man in the middle could swap a
// file and its digest together.
common::Error CheckTransport(std::string_view url);

}  // namespace korvane::upgrade
