/*
 * Checks Load against real files in a temporary folder: what a first start writes, how stored and
 * malformed values are read, that an empty token is replaced in memory only, and which messages
 * come from paths that cannot be read or created. The fixture supplies the folder, a writer for
 * config.json and small checks for file modes and the form of a token.
 */
#include "korvane/internal/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/fsutil.h"

namespace korvane::config {
namespace {

namespace fs = common::fs;

// googletest builds a new fixture object for each test, so no configuration file carries over from
// one test to the next.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/korvane-config-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string write(const std::string& body) {
    std::string p = dir_ + "/config.json";
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_FALSE(fs::WriteFileAtomic(p, body, 0600));
    return p;
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    // Drops the file type and keeps the permission bits: a regular owner-only file has st_mode
    // 0100600, which gives 0600.
    return st.st_mode & 07777;
  }
  static bool isToken(const std::string& t) {
    // The length check is needed as well, since an empty string has no wrong character either.
    return t.size() == 32 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
  }
  std::string dir_;
};

TEST_F(ConfigTest, FirstStartWritesDefaults) {
  // Neither home nor .korvane exists yet, so Load has to make both folders as well as the file.
  std::string path = dir_ + "/home/.korvane/config.json";
  auto c = Load(path);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->Port, 7374);
  EXPECT_TRUE(isToken(c->Token)) << c->Token;
  EXPECT_TRUE(c->Nodes.empty());
  // Comparing the whole text pins the key order, the two-space indent, the null node list and the
  // missing final newline.
  EXPECT_EQ(*fs::ReadFile(path), "{\n"
                                 "  \"port\": 7374,\n"
                                 "  \"token\": \"" + c->Token + "\",\n"
                                 "  \"nodes_file\": \"\",\n"
                                 "  \"ssh_key\": \"\",\n"
                                 "  \"tunnel\": {\n"
                                 "    \"hub_url\": \"\",\n"
                                 "    \"app_url\": \"\",\n"
                                 "    \"reality_sni\": \"\"\n"
                                 "  },\n"
                                 "  \"upgrade\": {\n"
                                 "    \"manifest_url\": \"\"\n"
                                 "  },\n"
                                 "  \"nodes\": null\n"
                                 "}");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir_ + "/home/.korvane"), 0700u);
  EXPECT_EQ(modeOf(dir_ + "/home"), 0700u);

  // The next start reads the same token back.
  auto again = Load(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Token, c->Token);
}

TEST_F(ConfigTest, ReadsStoredValues) {
  struct Case {
    const char* name;
    std::string body;
    std::string err;  // expected error prefix; empty: loads
    // A row that stops early takes these defaults: one that ends after err expects port 7374, no
    // URLs and no nodes.
    int port = kDefaultPort;
    std::string hubURL{}, manifestURL{};
    size_t nodes = 0;
  };
  // A null or absent port leaves 7374, while a stored 0 is kept as 0. Keys match in any case, so
  // "PORT" sets 8000.
  for (const Case& c : std::vector<Case>{
           {"empty object keeps defaults", "{}", ""},
           {"explicit zero port stays", R"({"port":0,"token":"t"})", "", 0},
           {"null port keeps default", R"({"port":null})", ""},
           {"keys in other case, unknown keys ignored",
            R"({"PORT":8000,"Tunnel":{"HUB_URL":"https://hub"},"upgrade":{"manifest_url":"m"},"extra":{"x":1}})", "",
            8000, "https://hub", "m"},
           {"configured nodes", R"({"nodes":[{"host":"a","korvid_port":7373},{"host":"b"}]})", "", kDefaultPort, "",
            "", 2},
           {"port as text", R"({"port":"7374"})", "parse config: json: cannot unmarshal string into field port "},
           {"port with a fraction", R"({"port":7374.5})",
            "parse config: json: cannot unmarshal number 7374.5 into field port "},
           {"tunnel not an object", R"({"tunnel":"x"})",
            "parse config: json: cannot unmarshal string into field tunnel of type config.TunnelConfig"},
           {"bad node entry", R"({"nodes":[{"ssh_port":true}]})",
            "parse config: json: cannot unmarshal bool into field ssh_port "},
           {"a list", "[]", "parse config: json: cannot unmarshal array into Go value of type config.Config"},
           {"empty file", "", "parse config: unexpected end of JSON input"},
       }) {
    auto got = Load(write(c.body));
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      // rfind from position 0 can match only at the start, so this is a prefix test. The rows
      // leave out the tail of the longer messages.
      EXPECT_EQ(got.error().Message().rfind(c.err, 0), 0u) << c.name << ": " << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->Port, c.port) << c.name;
    EXPECT_EQ(got->Tunnel.HubURL, c.hubURL) << c.name;
    EXPECT_EQ(got->Upgrade.ManifestURL, c.manifestURL) << c.name;
    EXPECT_EQ(got->Nodes.size(), c.nodes) << c.name;
  }
}

TEST_F(ConfigTest, EmptyTokenIsFreshEveryStartAndNeverWritten) {
  std::string body = R"({"port": 7374, "token": ""})";
  std::string path = write(body);
  // Two loads of one file stand for two starts of the gateway.
  auto a = Load(path);
  auto b = Load(path);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(isToken(a->Token));
  EXPECT_TRUE(isToken(b->Token));
  EXPECT_NE(a->Token, b->Token);
  EXPECT_EQ(*fs::ReadFile(path), body);
}

TEST_F(ConfigTest, FileErrors) {
  // The path exists but is a folder, so it is a read error and no default is created.
  std::string folder = dir_ + "/cfgdir";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  auto r = Load(folder);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "read config: open " + folder + ": not a regular file");

  // A plain file stands where the folder should be. That is reported as a read error and not taken
  // for a missing configuration, so nothing is written.
  std::string file = write("x");
  r = Load(file + "/config.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "read config: open " + file + "/config.json: not a directory");

  // A folder that is a dangling link: nothing to read, and nowhere to write.
  std::string link = dir_ + "/gone";
  ASSERT_EQ(::symlink((dir_ + "/nowhere").c_str(), link.c_str()), 0);
  r = Load(link + "/config.json");
  ASSERT_FALSE(r.ok());
  // The path counts as missing, so Load goes on to write the default and fails there. Only the
  // start is compared, as the message goes on with a file name inside the link.
  EXPECT_EQ(r.error().Message().rfind("write default config: open " + link + "/", 0), 0u) << r.error().Message();
}

}  // namespace
}  // namespace korvane::config
