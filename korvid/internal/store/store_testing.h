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
#include "common/temp_dir_testing.h"

namespace korvid::store::testing {

inline std::string Msg(const common::Error& e) { return e ? e.Message() : std::string(); }

class TempDir : public common::testing::TempDir {
 public:
  TempDir() : common::testing::TempDir("korv-store") {}
  // Before the base removes the folder, which an immutable file would stop.
  ~TempDir() {
    for (const auto& f : locked_) common::exec::Run({"chattr", "-i", f});
  }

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
  std::vector<std::string> locked_;
};

}  // namespace korvid::store::testing
