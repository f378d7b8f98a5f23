#include "korvid/internal/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/fsutil.h"
#include "common/json.h"

namespace korvid::config {
namespace {

namespace fs = common::fs;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvid-config-XXXXXX";
    dir_ = mkdtemp(tmpl);
    const char* h = std::getenv("HOME");
    oldHome_ = h ? h : "";
    setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    setenv("HOME", oldHome_.c_str(), 1);
    std::system(("rm -rf " + dir_).c_str());
  }
  std::string write(const std::string& body) {
    std::string p = dir_ + "/cfg.json";
    EXPECT_FALSE(fs::WriteFileAtomic(p, body, 0600));
    return p;
  }
  std::string dir_, oldHome_;
};

TEST_F(ConfigTest, CreatesMissingFileWithDefaults) {
  std::string path = dir_ + "/.korvid/config.json";
  auto c = Load(path);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->Port, 7373);
  EXPECT_EQ(c->Token.size(), 32u);
  EXPECT_EQ(c->Token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(c->DataDir, dir_ + "/.korvid/data");
  EXPECT_EQ(c->NodeID, "local");

  std::string body = *fs::ReadFile(path);
  EXPECT_EQ(body, "{\n  \"port\": 7373,\n  \"token\": \"" + c->Token + "\",\n  \"data_dir\": \"" + dir_ +
                      "/.korvid/data\",\n  \"node_id\": \"local\"\n}");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/.korvid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto again = Load(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Token, c->Token);
}

TEST_F(ConfigTest, ReadsOverDefaults) {
  struct Case {
    const char* body;
    int port;
    const char* nodeID;
    bool fixedToken;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"port": 8000})", 8000, "", false},
           {R"({"Port": 9000, "token": "abc", "node_id": "n1"})", 9000, "n1", true},
           {R"({"port": 0, "token": "abc"})", 0, "", true},
           {R"({"port": null, "token": "", "extra": {"x": 1}})", 7373, "", false},
           {"null", 7373, "", false},
       }) {
    std::string p = write(c.body);
    auto a = Load(p);
    ASSERT_TRUE(a.ok()) << c.body << ": " << a.error().Message();
    EXPECT_EQ(a->Port, c.port) << c.body;
    EXPECT_EQ(a->NodeID, c.nodeID) << c.body;
    EXPECT_EQ(a->DataDir, dir_ + "/.korvid/data");
    auto b = Load(p);
    if (c.fixedToken) {
      EXPECT_EQ(a->Token, "abc");
    } else {
      EXPECT_EQ(a->Token.size(), 32u);
      EXPECT_NE(a->Token, b->Token) << "an empty token is made anew at every load";
    }
    EXPECT_EQ(*fs::ReadFile(p), c.body) << "an existing file is never rewritten";
  }
}

TEST_F(ConfigTest, Failures) {
  struct Case {
    std::string body;
    std::string prefix;
  };
  for (const Case& c : std::vector<Case>{{"", "parse config: "},
                                         {R"({"port": "7373"})", "parse config: json: cannot unmarshal string"},
                                         {R"({"port": 7373.5})", "parse config: json: cannot unmarshal number"},
                                         {"[1]", "parse config: json: cannot unmarshal array"},
                                         {"{", "parse config: "}}) {
    auto r = Load(write(c.body));
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().Message().rfind(c.prefix, 0), 0u) << r.error().Message();
  }
  auto dirAsFile = Load(dir_);
  EXPECT_EQ(dirAsFile.error().Message().rfind("read config: ", 0), 0u) << dirAsFile.error().Message();

  std::string p = write(R"({"data_dir": "/x"})");
  unsetenv("HOME");
  EXPECT_EQ(Load(p).error().Message(), "get home dir: $HOME is not defined");
  EXPECT_EQ(Load(dir_ + "/missing.json").error().Message(), "get home dir: $HOME is not defined");
}

TEST_F(ConfigTest, RacingCreatorsAgreeOnOneToken) {
  std::string path = dir_ + "/race/config.json";
  std::vector<std::string> tokens(8);
  std::vector<std::thread> ts;
  for (auto& t : tokens) ts.emplace_back([&] { t = Load(path)->Token; });
  for (auto& t : ts) t.join();
  EXPECT_EQ(std::set<std::string>(tokens.begin(), tokens.end()).size(), 1u);
  EXPECT_EQ(tokens[0], Load(path)->Token);
}

}  // namespace
}  // namespace korvid::config
