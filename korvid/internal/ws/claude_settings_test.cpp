/*
 * Checks the settings reader and editor on real files in a temporary directory, comparing exact
 * bytes, error texts, mode and owner. Edits go through a callback that changes the parsed object,
 * and the result is read back from disk rather than taken from memory. An Error converts to true
 * on failure, so ASSERT_FALSE around an edit demands success.
 */
#include "korvid/internal/ws/claude_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "common/fsutil.h"
#include "korvid/internal/ws/ws_testutil.h"

namespace korvid::ws {
namespace {

namespace json = common::json;
using testutil::TempDir;

TEST(ClaudeSettings, ReadRule) {
  TempDir d;
  struct Case {
    std::string text;  // "<none>": no file
    std::string want;  // marshalled object, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"<none>", "{}", true},
      {"", "{}", true},
      {" \n", "{}", true},
      {"null", "{}", true},
      {R"({"env":"x","a":1})", R"({"a":1,"env":"x"})", true},
      {"[]", "parse settings: settings.json holds array, not an object", false},
      {"\"s\"", "parse settings: settings.json holds string, not an object", false},
  };
  for (const auto& c : cases) {
    std::string p = d.file("settings.json");
    std::filesystem::remove(p);
    if (c.text != "<none>") d.write("settings.json", c.text);
    auto got = ReadClaudeSettings(p);
    ASSERT_EQ(got.ok(), c.ok) << c.text;
    // The ASSERT above has made got.ok() equal c.ok, so only the value or the error that exists is
    // touched.
    EXPECT_EQ(c.ok ? json::Marshal(*got) : got.error().Message(), c.want) << c.text;
  }
}

TEST(ClaudeSettings, EditWritesWholeFileKeepingModeAndOwner) {
  TempDir d;
  std::string p = d.file("settings.json");
  auto setModel = [](json::Object& o) { o["model"] = "m<1>"; };

  ASSERT_FALSE(EditClaudeSettings(p, setModel));
  EXPECT_EQ(*common::fs::ReadFile(p), "{\n  \"model\": \"m\\u003c1\\u003e\"\n}");
  struct stat st{};
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // it will carry tokens

  // Keys start out of order at both levels, so the output shows nested objects sorted too, while
  // the array keeps its order.
  d.write("settings.json", R"({"z":{"b":1,"a":[1,2.5]},"env":"keep"})", 0644);
  // Only root can give a file away, so the owner is checked just in that case.
  if (::geteuid() == 0) ASSERT_EQ(::chown(p.c_str(), 4242, 4343), 0);
  ASSERT_FALSE(EditClaudeSettings(p, setModel));
  EXPECT_EQ(*common::fs::ReadFile(p),
            "{\n  \"env\": \"keep\",\n  \"model\": \"m\\u003c1\\u003e\",\n  \"z\": {\n    \"a\": [\n      1,\n      2.5\n"
            "    ],\n    \"b\": 1\n  }\n}");
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
  }
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path()), {}), 1);

  // A value that is no object is refused, and the file stays as it was.
  d.write("settings.json", "[1]");
  common::Error e = EditClaudeSettings(p, setModel);
  EXPECT_EQ(e.Message(), "parse settings: settings.json holds array, not an object");
  EXPECT_EQ(*common::fs::ReadFile(p), "[1]");
}

// Two writers at once: neither change is lost.
TEST(ClaudeSettings, ConcurrentEditsKeepEveryChange) {
  TempDir d;
  std::string p = d.file("settings.json");
  constexpr int kPerWriter = 50;
  auto writer = [&](std::string prefix) {
    for (int i = 0; i < kPerWriter; ++i) {
      ASSERT_FALSE(EditClaudeSettings(p, [&](json::Object& o) { o[prefix + std::to_string(i)] = i; }));
    }
  };
  std::thread a(writer, "a"), b(writer, "b");
  a.join();
  b.join();
  auto got = ReadClaudeSettings(p);
  ASSERT_TRUE(got.ok());
  // The prefixes keep the keys apart, a0 to a49 and b0 to b49, so an edit overwritten by the other
  // thread would leave fewer than 100.
  EXPECT_EQ(got->size(), 2u * kPerWriter);
}

}  // namespace
}  // namespace korvid::ws
