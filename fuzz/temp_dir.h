#pragma once
// A folder of the fuzz process's own under /tmp for targets whose parser reads a file; it is
// removed when the process ends normally.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/temp_dir_testing.h"

namespace korv::fuzz {

class TempDir : public common::testing::TempDir {
 public:
  TempDir() : common::testing::TempDir("korv-fuzz") {}
  std::string Write(const std::string& name, std::string_view bytes) const {
    std::string p = file(name);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    FILE* f = std::fopen(p.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
    std::fclose(f);
    return p;
  }
};

}  // namespace korv::fuzz
