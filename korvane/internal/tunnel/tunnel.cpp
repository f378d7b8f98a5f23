#include "korvane/internal/tunnel/tunnel.h"

#include "common/fsutil.h"

namespace korvane::tunnel {

std::string resolveSSHKeyPath(const std::string& path) {
  if (!path.empty()) return path;
  std::string dir = common::fs::Join(common::fs::HomeDir(), ".ssh");
  for (const char* name : {"id_ed25519", "id_rsa", "id_ecdsa"}) {
    std::string candidate = common::fs::Join(dir, name);
    if (common::fs::Exists(candidate)) return candidate;
  }
  return common::fs::Join(dir, "id_ed25519");
}

}  // namespace korvane::tunnel
