#include "common/config_file.h"

#include "common/fsutil.h"

namespace common {

Result<ConfigFile> ReadOrCreateConfig(const std::string& path, const std::function<Result<std::string>()>& initial,
                                      mode_t dirMode, mode_t fileMode) {
  // A FIFO would block the start for ever and /dev/zero never ends: a regular file only, and no
  // bigger than a configuration can sensibly be.
  const fs::ForeignFileRules rules{.maxBytes = kMaxConfigFileBytes};
  auto data = fs::ReadForeignFile(path, rules);
  if (data.ok()) return ConfigFile{std::move(*data), false};
  if (!data.error().Is(fs::ErrNotExist)) return Wrapf(data.error(), "read config");
  auto body = initial();
  if (!body.ok()) return body.error();
  if (Error e = fs::MkdirAll(fs::Dir(path), dirMode)) return Wrapf(e, "mkdir config dir");
  Error e = fs::CreateFileExclusive(path, *body, fileMode);
  if (e.Is(fs::ErrExist)) {
    auto theirs = fs::ReadForeignFile(path, rules);
    if (!theirs.ok()) return Wrapf(theirs.error(), "read config");
    return ConfigFile{std::move(*theirs), false};
  }
  if (e) return Wrapf(e, "write default config");
  return ConfigFile{"", true};
}

}  // namespace common
