#include "korvane/cmd/korvane/run_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/fsutil.h"
#include "common/json.h"
#include "common/log_capture.h"
#include "common/temp_dir_testing.h"
#include "korvane/internal/config/config.h"
#include "korvane/internal/node/registry.h"

namespace korvane::cmd {
namespace {

namespace fs = common::fs;
namespace json = common::json;

std::multiset<std::string> names(const std::vector<nodecfg::NodeEntry>& entries) {
  std::multiset<std::string> out;
  for (const auto& e : entries) out.insert(e.Name);
  return out;
}

// Start-up registers each daemon once and loses nothing at the next save: two daemons of one
// host on two ports are two nodes, a repeated daemon is logged and kept in the file, two
// entries with one id both become nodes, and keys of other versions stay.
TEST(StartupNodes, EveryStoredEntrySurvivesLoadAndSave) {
  common::testing::TempDir dir("korvane-startup-nodes");
  const std::string cfgPath = dir.path() + "/config.json";
  ASSERT_FALSE(fs::WriteFileAtomic(cfgPath, R"({"port": 7374, "token": "gw", "nodes": [
    {"id": "n1", "name": "a", "host": "127.0.0.1", "korvid_port": 7373},
    {"id": "n2", "name": "b", "host": "127.0.0.1", "korvid_port": 7374},
    {"id": "n3", "name": "c", "host": "127.0.0.1", "korvid_port": 7373},
    {"id": "n1", "name": "d", "host": "10.0.0.4", "korvid_port": 7373},
    {"id": "n6", "name": "lab", "ssh_alias": "lab", "ssh_user": "deploy"}]})", 0600));
  auto cfg = config::Load(cfgPath);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  nodecfg::Store store(cfgPath);
  node::Registry registry;
  common::LogCapture logs;
  loadStartupNodes(registry, store, *cfg);

  std::vector<nodecfg::NodeEntry> loaded;
  for (const auto& n : registry.List()) loaded.push_back(n->ToEntry());
  EXPECT_EQ(names(loaded), (std::multiset<std::string>{"a", "b", "d", "lab"}));
  EXPECT_EQ(registry.Get("n1")->Name(), "a");
  EXPECT_EQ(logs.Count("not loading"), 1u);
  EXPECT_EQ(logs.Count("nodes store: not loading node \"n3\" (127.0.0.1:7373): node \"n1\" is that daemon already\n"), 1u);
  EXPECT_EQ(logs.Count("nodes store: node id \"n1\" appears twice"), 1u);

  ASSERT_FALSE(store.Save(registry.ToEntries()));
  auto saved = store.Load();
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(names(*saved), (std::multiset<std::string>{"a", "b", "c", "d", "lab"}));
  for (const auto& e : *saved) {
    if (e.Name == "lab") EXPECT_EQ(json::Marshal(e.Extra), R"({"ssh_user":"deploy"})");
  }
  auto cfgAgain = config::Load(cfgPath);
  ASSERT_TRUE(cfgAgain.ok());
  EXPECT_EQ(cfgAgain->Token, "gw");
}

// With a nodes file of its own, the configuration's nodes come after the store's; one that
// repeats a stored daemon is logged, and stays where it is written (the configuration).
TEST(StartupNodes, AConfiguredRepeatOfAStoredDaemonIsLoggedAndLeftInItsFile) {
  common::testing::TempDir dir("korvane-startup-nodes");
  const std::string nodesPath = dir.path() + "/nodes.json";
  ASSERT_FALSE(fs::WriteFileAtomic(nodesPath, R"({"nodes": [{"id": "n1", "name": "a", "host": "localhost", "korvid_port": 7373}]})",
                                   0600));
  config::Config cfg;
  cfg.NodesFile = nodesPath;
  cfg.Nodes = {{"n5", "e", "localhost", 22, 7373}, {"n7", "f", "localhost", 22, 7400}};
  nodecfg::Store store(nodesPath);
  node::Registry registry;
  common::LogCapture logs;
  loadStartupNodes(registry, store, cfg);
  EXPECT_EQ(registry.List().size(), 2u);
  EXPECT_NE(registry.Get("n7"), nullptr);
  EXPECT_EQ(logs.Count("nodes store: not loading node \"n5\" (localhost:7373): node \"n1\" is that daemon already"), 1u);
  ASSERT_FALSE(store.Save(registry.ToEntries()));
  auto saved = store.Load();
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(names(*saved), (std::multiset<std::string>{"a", "f"}));
}

}  // namespace
}  // namespace korvane::cmd
