#pragma once
// Helpers for tests that need a real store file: a private temporary folder and a way to make a
// database file unwritable even for root.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/exec.h"

namespace korvid::store::testing {

inline std::string Msg(const common::Error& e) { return e ? e.Message() : std::string(); }

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/korv-store-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    for (const auto& f : locked_) common::exec::Run({"chattr", "-i", f});
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Makes `file` refuse writes: mode 0444, and for root (whom modes do not stop) the immutable
  // attribute, undone when the folder goes. False when neither can take effect here.
  bool MakeReadOnly(const std::string& file) {
    if (chmod(file.c_str(), 0444) != 0) return false;
    if (geteuid() != 0) return true;
    auto r = common::exec::Run({"chattr", "+i", file});
    if (r.error) return false;
    locked_.push_back(file);
    return true;
  }

 private:
  std::string path_;
  std::vector<std::string> locked_;
};

}  // namespace korvid::store::testing
