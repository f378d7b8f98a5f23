/*
 * Checks host validation and the store against real files in a temporary folder. The table-driven
 * tests compare what Load returns and the exact bytes Save writes. Others cover file modes,
 * symlinks, the refusal to save after a failed load, and a saver process killed while it writes.
 * Most store tests make a fresh Store for each case, because a load failure stays with the object
 * that met it.
 */
#include "korvane/internal/nodecfg/nodecfg.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/fsutil.h"
#include "common/json.h"

namespace korvane::nodecfg {
namespace {

namespace fs = common::fs;
namespace json = common::json;
using namespace std::chrono_literals;

// Gives each test its own folder, with path_ naming a store file that doesn't exist until the test
// makes it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the chosen name in place of the X characters.
    char tmpl[] = "/tmp/korvane-nodecfg-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/nodes.json";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  void write(const std::string& body, mode_t mode = 0600) {
    // The chmod that follows sets the exact mode, whatever the umask or the mode of a file that
    // was there before.
    ASSERT_FALSE(fs::WriteFileAtomic(path_, body, mode));
    ::chmod(path_.c_str(), mode);
  }
  // The marker keeps an absent file apart from an empty one in a failed comparison.
  std::string read() { return fs::ReadFile(path_).value_or("<missing>"); }
  static mode_t modeOf(const std::string& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    // Masks off the file type, leaving the permission and special bits.
    return st.st_mode & 07777;
  }
  std::string dir_, path_;
};

// One entry with nearly every field set and one with just a host and an alias, so that defaults
// are covered as well.
const NodeEntry kA{"a1", "alpha", "10.0.0.5", 22, 7373, "/k/id", "tok", ""};
const NodeEntry kB{"", "", "build", 0, 0, "", "", "buildbox"};

// Label lengths are tried on both sides of the limit: 63 characters pass and 64 fail. The 200 and
// 60 character pair makes 261 in all, over the limit of 253, though its first label is too long as
// well. "1234" fails for ending in a label of digits alone, and the UTF-8 name because only ASCII
// letters are taken.
TEST(NodeHost, NamesAndAddressesOnly) {
  struct Case {
    std::string host;
    std::optional<std::string> stored;
  } cases[] = {
      {"box", "box"},
      {"box.lan.", "box.lan."},
      {"my_host-2.example.com", "my_host-2.example.com"},
      {"10.0.0.5", "10.0.0.5"},
      {"::1", "::1"},
      {"[::1]", "::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {std::string(63, 'a') + "." + std::string(63, 'b'), std::string(63, 'a') + "." + std::string(63, 'b')},
      {"", std::nullopt},
      {std::string(64, 'a'), std::nullopt},
      {std::string(200, 'a') + "." + std::string(60, 'b'), std::nullopt},
      {"[box]", std::nullopt},
      {"[10.0.0.5]", std::nullopt},
      {"10.0.0.5:22", std::nullopt},
      {"box:22", std::nullopt},
      {"-box", std::nullopt},
      {"box-", std::nullopt},
      {"user@box", std::nullopt},
      {"1234", std::nullopt},
      {"b\xc3\xa4r", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(NodeHost(c.host), c.stored) << c.host;
}

TEST_F(StoreTest, LoadForms) {
  struct Case {
    const char* name;
    std::optional<std::string> body;  // none: no file
    std::vector<NodeEntry> want;
    std::string err;  // expected error prefix
  };
  const std::string a = R"({"id":"a1","name":"alpha","host":"10.0.0.5","ssh_port":22,"korvid_port":7373,)"
                        R"("ssh_key_path":"/k/id","token":"tok","ssh_alias":""})";
  // Also expected when the fault lies inside `nodes` or one of its entries, since Load then tries
  // the whole object as a bare list and reports that second failure. A fault in a true bare list
  // is reported in its own words.
  const std::string notList = "parse nodes: json: cannot unmarshal object into Go value of type []nodecfg.NodeEntry";
  for (const Case& c : std::vector<Case>{
           {"no file", std::nullopt, {}, ""},
           {"object with nodes", R"({"port":1,"nodes":[)" + a + R"(,{"host":"build","ssh_alias":"buildbox"}]})",
            {kA, kB}, ""},
           {"empty nodes", R"({"nodes":[]})", {}, ""},
           {"null nodes", R"({"nodes":null,"token":"x"})", {}, ""},
           {"no nodes key", R"({"token":"x"})", {}, ""},
           {"null document", "null", {}, ""},
           {"bare list", "[" + a + "]", {kA}, ""},
           {"keys in other case", R"({"Nodes":[{"ID":"a1","HOST":"10.0.0.5"}]})", {{"a1", "", "10.0.0.5"}}, ""},
           {"null entry is an empty one", "[null]", {NodeEntry{}}, ""},
           {"nodes of the wrong type", R"({"nodes":"x"})", {}, notList},
           {"entry field of the wrong type", R"({"nodes":[{"ssh_port":"22"}]})", {}, notList},
           {"fraction in a port", R"([{"korvid_port":7373.5}])", {},
            "parse nodes: json: cannot unmarshal number 7373.5 into field korvid_port "},
           {"entry not an object", R"([1])", {},
            "parse nodes: json: cannot unmarshal number into Go value of type nodecfg.NodeEntry"},
           {"a string", R"("x")", {}, "parse nodes: json: cannot unmarshal string into Go value of type []nodecfg"},
           {"not JSON", "{nodes: oops", {}, "parse nodes: "},
       }) {
    ::unlink(path_.c_str());
    // A case without a body leaves the path empty after the unlink, which is how the absent file
    // is tested.
    if (c.body) write(*c.body);
    Store s(path_);
    auto got = s.Load();
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      // rfind from position 0 matches only at the start, so this is a prefix check; the rest of
      // the message is left open.
      EXPECT_EQ(got.error().Message().rfind(c.err, 0), 0u) << c.name << ": " << got.error().Message();
    }
  }
}

TEST_F(StoreTest, SaveRewritesNodesAndKeepsTheRest) {
  struct Case {
    const char* name;
    const char* before;  // null: no file
    std::vector<NodeEntry> entries;
    std::string want;
  };
  // The inner lines carry the indentation the entry has inside the `nodes` list, so the text can
  // be pasted into the expected documents as it is.
  const std::string aOut = R"({
      "id": "a1",
      "name": "alpha",
      "host": "10.0.0.5",
      "ssh_port": 22,
      "korvid_port": 7373,
      "ssh_key_path": "/k/id",
      "token": "tok",
      "ssh_alias": ""
    })";
  for (const Case& c : std::vector<Case>{
           {"new file", nullptr, {kA}, "{\n  \"nodes\": [\n    " + aOut + "\n  ]\n}"},
           {"bare list becomes an object", R"([{"host":"old"}])", {kA}, "{\n  \"nodes\": [\n    " + aOut + "\n  ]\n}"},
           {"empty list is written as []", R"({"nodes":null})", {}, "{\n  \"nodes\": []\n}"},
           {"configuration keys kept and sorted",
            R"({"port":7374,"token":"t","nodes_file":"","ssh_key":"","tunnel":{"hub_url":"h","app_url":"","reality_sni":""},)"
            R"("upgrade":{"manifest_url":""},"nodes":null,"zeta":[1,{"b":2,"a":"<&>"}],"Alpha":true})",
            {},
            "{\n  \"Alpha\": true,\n  \"nodes\": [],\n  \"nodes_file\": \"\",\n  \"port\": 7374,\n  \"ssh_key\": \"\",\n"
            "  \"token\": \"t\",\n  \"tunnel\": {\n    \"hub_url\": \"h\",\n    \"app_url\": \"\",\n"
            "    \"reality_sni\": \"\"\n  },\n  \"upgrade\": {\n    \"manifest_url\": \"\"\n  },\n"
            "  \"zeta\": [\n    1,\n    {\n      \"b\": 2,\n      \"a\": \"\\u003c\\u0026\\u003e\"\n    }\n  ]\n}"},
       }) {
    ::unlink(path_.c_str());
    if (c.before) write(c.before);
    Store s(path_);
    ASSERT_TRUE(s.Load().ok()) << c.name;
    // Save returns an Error that is true on failure, so ASSERT_FALSE demands success.
    ASSERT_FALSE(s.Save(c.entries)) << c.name;
    EXPECT_EQ(read(), c.want) << c.name;
    // Reading the result back shows that the written form is one Load accepts, with equal entries.
    auto again = s.Load();
    ASSERT_TRUE(again.ok()) << c.name;
    EXPECT_EQ(*again, c.entries) << c.name;
  }
}

// Keys of another version's entries (ssh_user here) are no field of ours; a save that changes
// the entry keeps them.
TEST_F(StoreTest, AnEntrysOtherKeysSurviveASave) {
  // "ID" in capitals is read as the id field and must come out once, as "id", not a second time
  // among the other keys.
  write(R"({"nodes":[{"ID":"a1","name":"alpha","host":"h","ssh_user":"deploy","jump":{"via":"bastion","port":2}}]})");
  Store s(path_);
  auto loaded = s.Load();
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].ID, "a1");
  (*loaded)[0].Name = "renamed";
  ASSERT_FALSE(s.Save(*loaded));
  EXPECT_EQ(read(), R"({
  "nodes": [
    {
      "id": "a1",
      "name": "renamed",
      "host": "h",
      "ssh_port": 0,
      "korvid_port": 0,
      "ssh_key_path": "",
      "token": "",
      "ssh_alias": "",
      "ssh_user": "deploy",
      "jump": {
        "via": "bastion",
        "port": 2
      }
    }
  ]
})");
  auto again = s.Load();
  ASSERT_TRUE(again.ok());
  // Equality takes in Extra, so this covers the unknown keys too, the nested "jump" object
  // included.
  EXPECT_EQ(*again, *loaded);
}

TEST_F(StoreTest, SaveModesAndLinks) {
  Store s(path_);
  ASSERT_FALSE(s.Save({kA}));
  // A new file is private to its owner, as it holds tokens; the next step shows that an existing
  // file keeps the mode it had.
  EXPECT_EQ(modeOf(path_), 0600u);

  write("{}", 0640);
  ASSERT_FALSE(s.Save({kB}));
  EXPECT_EQ(modeOf(path_), 0640u);

  // A store reached through a link keeps the link: the file it names is the one replaced.
  std::string real = dir_ + "/real.json";
  ASSERT_EQ(::rename(path_.c_str(), real.c_str()), 0);
  ASSERT_EQ(::symlink(real.c_str(), path_.c_str()), 0);
  ASSERT_FALSE(s.Save({kA, kB}));
  struct stat st{};
  // lstat looks at the link itself, where stat would follow it and report the file behind it.
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // Read by its real path, to prove that the data went to the file the link names.
  auto back = Store(real).Load();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, (std::vector<NodeEntry>{kA, kB}));
}

TEST_F(StoreTest, UnreadableStoreIsNeverSavedOver) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string loadErr;
  };
  // The two cases fail at different stages: the first file is read but can't be parsed, while the
  // folder can't be read at all.
  for (const Case& c : std::vector<Case>{
           {"not JSON", [](const std::string& p) { (void)fs::WriteFileAtomic(p, "{\"nodes\": [", 0600); },
            "parse nodes: "},
           {"a folder", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }, "read file: read "},
       }) {
    std::system(("rm -rf " + path_).c_str());
    c.make(path_);
    // For the folder the read fails and this is empty, before and after alike; the comparison of
    // contents matters for the broken JSON.
    std::string before = fs::ReadFile(path_).value_or("");
    Store s(path_);
    auto loaded = s.Load();
    ASSERT_FALSE(loaded.ok()) << c.name;
    EXPECT_EQ(loaded.error().Message().rfind(c.loadErr, 0), 0u) << c.name << ": " << loaded.error().Message();
    common::Error e = s.Save({kA});
    EXPECT_EQ(e.Message(), "nodes store not loaded: " + loaded.error().Message()) << c.name;
    EXPECT_EQ(fs::ReadFile(path_).value_or(""), before) << c.name;
  }
  // An empty file holds nothing to lose; a file that loads later can be saved again.
  std::system(("rm -rf " + path_).c_str());
  Store s(path_);
  write("");
  // An empty file isn't valid JSON, so Load fails and the error is remembered, yet Save goes ahead
  // because the file has no bytes.
  ASSERT_FALSE(s.Load().ok());
  EXPECT_FALSE(s.Save({}));
  EXPECT_EQ(read(), "{\n  \"nodes\": []\n}");
  write("{");
  ASSERT_FALSE(s.Load().ok());
  write("[]");
  // The same Store has just failed on "{"; this load clears that error, without which the save
  // below would be refused.
  ASSERT_TRUE(s.Load().ok());
  EXPECT_FALSE(s.Save({kA}));
}

// Relies on the atomic replacement in Save: at whatever moment the child dies, the path must name
// a complete old or a complete new document.
TEST_F(StoreTest, KilledSaverNeverLeavesACutFile) {
  std::vector<NodeEntry> many;
  for (int i = 0; i < 300; ++i) many.push_back({std::to_string(i), "node " + std::to_string(i), "10.0.0.1", 22, 7373});
  Store seed(path_);
  // A full file exists before the first round, so even a child killed before its first save leaves
  // something to parse.
  ASSERT_FALSE(seed.Save(many));
  for (int round = 0; round < 20; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child never leaves this loop and so never runs the rest of the test; only the signal
    // ends it.
    if (child == 0) {
      Store s(path_);
      std::vector<NodeEntry> mine = many;
      for (int n = 0;; ++n) {
        // The count runs from 100 to 299 and starts over, so successive files differ in length and
        // a partial overwrite would show. Entries added by growing are default ones, which load as
        // well.
        mine.resize(100 + n % 200);
        (void)s.Save(mine);
      }
    }
    // The delay grows from 5 ms in the first round to 62 ms in the last, to hit the saver at
    // different points.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round * 3));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    auto doc = json::ParseObject(read());
    ASSERT_TRUE(doc.ok()) << "round " << round << ": " << doc.error().Message();
    auto entries = Store(path_).Load();
    ASSERT_TRUE(entries.ok());
    // Neither the 300 seeded entries nor any list the child saves has fewer than 100.
    EXPECT_GE(entries->size(), 100u);
  }
}

}  // namespace
}  // namespace korvane::nodecfg
