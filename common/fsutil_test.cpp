#include "common/fsutil.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace common::fs {
namespace {

TEST(MkdirAll, EmptyPathIsAnErrorAndExistingFoldersKeepTheirMode) {
  Error e = MkdirAll("", 0700);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "mkdir : no such file or directory");
  EXPECT_TRUE(e.Is(ErrNotExist));

  char tmpl[] = "/tmp/korv-mkdir-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  EXPECT_FALSE(MkdirAll(dir + "/x/y", 0700));
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((dir + "/x/y").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  std::string file = dir + "/f";
  ASSERT_FALSE(WriteFileAtomic(file, "", 0600));
  EXPECT_EQ(MkdirAll(file + "/z", 0700).Message(), "mkdir " + file + ": not a directory");
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace common::fs
