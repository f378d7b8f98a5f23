#pragma once
// For tests, benchmarks and fuzzers: a fresh folder under /tmp, removed with all it holds when it
// goes. Only the process that made it removes it: a forked child that exits normally leaves it.
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace common::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "korv") {
    std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = std::move(tmpl);
  }
  ~TempDir() {
    if (::getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
  pid_t owner_ = ::getpid();
};

// One folder for the whole process, removed when it exits normally.
inline const TempDir& ProcessTempDir() {
  static const TempDir dir("korv-test");
  return dir;
}

}  // namespace common::testing
