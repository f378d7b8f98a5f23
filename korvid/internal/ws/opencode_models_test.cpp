/*
 * Exercises the file lookup and the model listing on temporary folders. The lookup takes the uid
 * as an argument, so both the root and the ordinary case run under whatever user starts the tests.
 * The listing is compared as JSON text, which also shows the difference between an empty list and
 * null.
 */
#include "korvid/internal/ws/opencode_models.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "korvid/internal/ws/ws_testutil.h"

namespace korvid::ws {
namespace {

namespace json = common::json;
using testutil::TempDir;
using ::testing::UnorderedElementsAre;
using ::testing::StartsWith;

constexpr const char* kRel = ".config/opencode/opencode.json";

TEST(OpenCodeModels, OwnHomeFirstOtherHomesOnlyForRoot) {
  TempDir root;
  const std::string own = root.file("me"), bbb = root.file("bbb");
  std::filesystem::create_directories(own);
  root.write(std::string("bbb/") + kRel, "{}");
  root.write(std::string("zzz-target/") + kRel, "{}");
  std::filesystem::create_directory_symlink(root.file("zzz-target"), root.file("aaa"));  // a link is no home

  // me exists but holds no file yet, so root moves on. The link aaa sorts before bbb and leads to
  // a folder with a configuration, so following it would give another answer.
  EXPECT_EQ(findOpenCodeConfig(own, root.path(), 0), bbb + "/" + kRel);
  EXPECT_EQ(findOpenCodeConfig(own, root.path(), 1000), "");
  EXPECT_EQ(findOpenCodeConfig("", root.path(), 1000), "");
  root.write(std::string("me/") + kRel, "{}");
  EXPECT_EQ(findOpenCodeConfig(own, root.path(), 0), own + "/" + kRel);
  // Any kind of file counts as the configuration, to be refused when read.
  std::filesystem::remove(own + "/" + kRel);
  // A folder in the file's place still passes the existence check; the failure comes from the
  // read.
  std::filesystem::create_directory(own + "/" + kRel);
  EXPECT_EQ(findOpenCodeConfig(own, root.path(), 1000), own + "/" + kRel);
  auto r = openCodeModels(own + "/" + kRel);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), StartsWith("read opencode.json: "));
}

// Turns each entry into JSON text so that a whole entry is compared at once. A null or missing
// list gives no entries.
std::vector<std::string> entries(const json::Object& result) {
  std::vector<std::string> out;
  if (const json::Array* a = json::GetArray(result, "models")) {
    for (const auto& v : *a) out.push_back(json::Marshal(v));
  }
  return out;
}

TEST(OpenCodeModels, ModelsFromProvidersAndTheNullForNone) {
  TempDir d;
  const std::string p = d.write("opencode.json", R"({
    "model": "p/m1",
    "provider": {
      "p": {"models": {"m1": {"name": "N"}, "m2": {}, "m3": {"name": ""}, "m4": {"name": 5}, "m5": "x"}},
      "q": {"models": []},
      "r": "not an object",
      "s": {"npm": "x"}
    }
  })");
  auto r = openCodeModels(p);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(json::GetString(*r, "current"), "p/m1");
  // q, r and s add nothing: a list, a text and a missing key are no models object. m5 is no object
  // either, yet it counts, named after its key.
  EXPECT_THAT(entries(*r), UnorderedElementsAre(R"({"id":"p/m1","name":"N","provider":"p"})",
                                                R"({"id":"p/m2","name":"m2","provider":"p"})",
                                                R"({"id":"p/m3","name":"m3","provider":"p"})",
                                                R"({"id":"p/m4","name":"m4","provider":"p"})",
                                                R"({"id":"p/m5","name":"m5","provider":"p"})"));

  struct Case {
    std::string text;
    std::string want;  // the result, or the error's beginning
  };
  const std::vector<Case> cases = {
      {"null", R"({"current":"","models":null})"},
      {R"({"model": 7})", R"({"current":"","models":null})"},
      {R"({"model": "a/b", "provider": {"p": {"models": {}}}})", R"({"current":"a/b","models":null})"},
      {"[1]", "parse opencode.json: "},
      {"{oops", "parse opencode.json: "},
  };
  for (const Case& c : cases) {
    auto got = openCodeModels(d.write("case.json", c.text));
    if (got.ok()) EXPECT_EQ(json::Marshal(*got), c.want) << c.text;
    else EXPECT_THAT(got.error().Message(), StartsWith(c.want)) << c.text;
    // A row wants success exactly when its text starts with a brace, since the expected errors
    // start with parse.
    EXPECT_EQ(got.ok(), c.want.starts_with("{")) << c.text;
  }
  auto none = openCodeModels("");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(json::Marshal(*none), R"({"current":"","models":[]})");
}

}  // namespace
}  // namespace korvid::ws
