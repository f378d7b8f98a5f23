/*
 * Checks how nodes are classed as local, how the registry gives out and keeps ids, and which URL
 * TunnelManager yields for a node. The registry test runs as one sequence on a single table, so
 * its later counts depend on the earlier steps. The tunnel test replaces the opener with a lambda
 * that records each configuration and returns a FakeTunnel, so no ssh is started.
 */
#include "korvane/internal/node/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "korvane/internal/node/fake_tunnel_testing.h"
#include "korvane/internal/node/tunnel_manager.h"

namespace korvane::node {
namespace {

using nodecfg::NodeEntry;

// Accepts the 36-character lower-case form with hyphens at 8, 13, 18 and 23; the "4" at index 14
// is the version digit of a random UUID.
bool isUUID(const std::string& s) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-' || s[14] != '4') return false;
  return s.find_first_not_of("0123456789abcdef-") == std::string::npos;
}

TEST(Node, LocalityAndLocation) {
  struct Case {
    std::string host, alias;
    bool local;
    std::string location;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1", "", true, "localhost"},
           {"localhost", "", true, "localhost"},
           {"::1", "", true, "localhost"},
           {"localhost", "devbox", true, "localhost"},
           {"LOCALHOST", "", false, "LOCALHOST"},
           {"localhost.", "", false, "localhost."},
           {"127.0.0.2", "", false, "127.0.0.2"},
           {"10.0.0.5", "build", false, "build (10.0.0.5)"},
           {"", "", false, ""},
       }) {
    Node n(NodeEntry{"id", "name", c.host, 22, 7373, "", "", c.alias});
    EXPECT_EQ(n.IsLocal(), c.local) << c.host;
    EXPECT_EQ(n.DisplayLocation(), c.location) << c.host;
    EXPECT_EQ(n.GetStatus(), Status::Disconnected);
  }
}

TEST(Registry, LoadAddRenameRemove) {
  Registry r;
  const std::vector<NodeEntry> twoWithoutIDs{{"", "a", "10.0.0.1"}, {"", "b", "10.0.0.2"}};
  r.LoadAll(twoWithoutIDs);
  auto first = r.ToEntries();
  ASSERT_EQ(first.size(), 2u);
  // ToEntries has no fixed order, so the two ids are compared with each other and not tied to "a"
  // or "b".
  EXPECT_NE(first[0].ID, first[1].ID);
  EXPECT_TRUE(isUUID(first[0].ID) && isUUID(first[1].ID)) << first[0].ID;

  // The next start gives them other ids, since none were saved.
  Registry again;
  again.LoadAll(twoWithoutIDs);
  std::set<std::string> ids;
  for (const auto& e : first) ids.insert(e.ID);
  for (const auto& e : again.ToEntries()) EXPECT_EQ(ids.count(e.ID), 0u);

  // Of two entries with one id both stay: the later gets an id of its own, and says so. Nodes
  // already there stay.
  common::LogCapture logs;
  // The two nodes from the first load remain, so these two bring the table to four.
  r.LoadAll({{"same", "old", "h1"}, {"same", "new", "h2", 2222, 7000, "/k", "t", "al"}});
  auto same = r.Get("same");
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(same->Name(), "old");
  EXPECT_EQ(r.List().size(), 4u);
  std::shared_ptr<Node> later;
  for (const auto& n : r.List()) {
    if (n->Name() == "new") later = n;
  }
  ASSERT_NE(later, nullptr);
  EXPECT_TRUE(isUUID(later->ID)) << later->ID;
  EXPECT_EQ(later->ToEntry(), (NodeEntry{later->ID, "new", "h2", 2222, 7000, "/k", "t", "al"}));
  // The log names the later entry by its alias "al" and not by "h2", as the alias is what ssh
  // would be given.
  EXPECT_EQ(logs.Count("nodes store: node id \"same\" appears twice; the later one (\"new\" \"al\") is node \"" + later->ID +
                       "\" now"),
            1u);
  ASSERT_FALSE(r.Remove(later->ID));

  std::string id = r.Add({"", "added", "h3", 22, 7373});
  EXPECT_TRUE(isUUID(id));
  // Add with a known id replaces the node, where LoadAll would have given the newcomer another id.
  // The count goes from 3 after the removal to 4 with "added", and stays at 4 here.
  EXPECT_EQ(r.Add({"same", "replaced", "h4"}), "same");
  EXPECT_EQ(r.Get("same")->Host, "h4");

  // An Error converts to true when it holds a failure, so EXPECT_FALSE means success. An empty
  // name is accepted.
  EXPECT_FALSE(r.Rename(id, ""));
  EXPECT_EQ(r.Get(id)->Name(), "");
  struct Case {
    std::string id, want;
  };
  // The third id shows that a quote and a newline are escaped in the message, which keeps it on
  // one line.
  for (const Case& c : std::vector<Case>{{"nope", "node \"nope\" not found"},
                                         {"", "node \"\" not found"},
                                         {"a\"b\n", "node \"a\\\"b\\n\" not found"}}) {
    EXPECT_EQ(r.Rename(c.id, "x").Message(), c.want);
    EXPECT_EQ(r.Remove(c.id).Message(), c.want);
  }
  EXPECT_EQ(r.List().size(), 4u);
  EXPECT_FALSE(r.Remove(id));
  EXPECT_EQ(r.Get(id), nullptr);
  EXPECT_EQ(r.List().size(), 3u);

  EXPECT_TRUE(Registry().ToEntries().empty());
}

using testutil::FakeTunnel;

TEST(TunnelManager, LocalNodesDialDirectlyOthersThroughTheOpener) {
  std::vector<tunnel::Config> opened;
  std::vector<std::shared_ptr<FakeTunnel>> made;
  bool fail = false;
  TunnelManager tm([&](const tunnel::Config& c) -> common::Result<std::shared_ptr<tunnel::Tunnel>> {
    if (fail) return common::Error::New("port 4242 not open after 10s");
    opened.push_back(c);
    // The port is taken from the count before the push: the first fake gets 41000, the second
    // 41001.
    made.push_back(std::make_shared<FakeTunnel>(41000 + static_cast<int>(made.size())));
    return std::shared_ptr<tunnel::Tunnel>(made.back());
  });
  struct Case {
    NodeEntry e;
    std::string url;  // empty: through a forward
  };
  for (const Case& c : std::vector<Case>{{{"a", "", "127.0.0.1", 22, 7373}, "ws://127.0.0.1:7373/ws"},
                                         {{"b", "", "localhost", 22, 7000}, "ws://localhost:7000/ws"},
                                         {{"c", "", "::1", 22, 7373}, "ws://127.0.0.1:7373/ws"}}) {
    Node n(c.e);
    auto url = tm.Connect(n);
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(*url, c.url);
    EXPECT_EQ(n.GetTunnel(), nullptr);
  }
  EXPECT_TRUE(opened.empty());

  Node remote(NodeEntry{"r", "", "10.0.0.5", 2222, 7373, "/keys/id", "", ""});
  auto url = tm.Connect(remote);
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url, "ws://127.0.0.1:41000/ws");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].SSHHost, "10.0.0.5");
  EXPECT_EQ(opened[0].SSHPort, 2222);
  // The remote end is the loopback address as seen from the ssh host, not the node's own address.
  EXPECT_EQ(opened[0].RemoteHost, "127.0.0.1");
  EXPECT_EQ(opened[0].RemotePort, 7373);
  EXPECT_EQ(opened[0].SSHKeyPath, "/keys/id");
  EXPECT_EQ(opened[0].SSHUser, "");
  EXPECT_EQ(remote.GetTunnel(), made[0]);

  // A second connect closes the first forward before opening another.
  ASSERT_TRUE(tm.Connect(remote).ok());
  EXPECT_EQ(made[0]->closes, 1);
  EXPECT_EQ(remote.GetTunnel(), made[1]);
  tm.Disconnect(remote);
  EXPECT_EQ(made[1]->closes, 1);
  EXPECT_EQ(remote.GetTunnel(), nullptr);

  Node aliased(NodeEntry{"s", "", "10.0.0.6", 22, 7373, "", "", "buildbox"});
  ASSERT_TRUE(tm.Connect(aliased).ok());
  EXPECT_EQ(opened.back().SSHAlias, "buildbox");
  EXPECT_EQ(opened.back().SSHKeyPath, "");  // the alias's own configuration names the key

  // The lambda captures this flag by reference, so the manager built earlier fails from here on.
  fail = true;
  url = tm.Connect(remote);
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error().Message(), "ssh tunnel: port 4242 not open after 10s");
  EXPECT_EQ(remote.GetStatus(), Status::Error);
}

}  // namespace
}  // namespace korvane::node
