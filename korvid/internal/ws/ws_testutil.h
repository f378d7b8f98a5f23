#pragma once
// A private folder, files in it, and environment variables set for one test.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/temp_dir_testing.h"

namespace korvid::ws::testutil {

class TempDir : public common::testing::TempDir {
 public:
  TempDir() : common::testing::TempDir("korv-ws") {}

  // Writes `rel` (making its folders) with `mode`, returning the full path.
  std::string write(const std::string& rel, const std::string& text, mode_t mode = 0644) const {
    std::string p = file(rel);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace korvid::ws::testutil
