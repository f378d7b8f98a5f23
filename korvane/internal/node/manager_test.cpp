#include "korvane/internal/node/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/exec.h"
#include "common/fsutil.h"
#include "common/json.h"
#include "common/log_capture.h"
#include "common/net/http.h"
#include "korvane/internal/node/fake_tunnel_testing.h"
#include "korvane/internal/proxy/daemon_testing.h"
#include "korvane/internal/proxy/proxy.h"

namespace korvane::node {
namespace {

namespace fs = common::fs;
namespace json = common::json;
namespace net = common::net;
using namespace std::chrono_literals;
using nodecfg::NodeEntry;
using testutil::WaitFor;

// Every event the manager hands on, from the clients' read tasks.
struct Events {
  void attach(Manager& m) {
    m.GetProxyManager().SetOnEvent([this](const std::string& id, json::Object ev) {
      std::lock_guard lock(mu);
      all.emplace_back(id, std::move(ev));
    });
  }
  std::vector<std::pair<std::string, json::Object>> snapshot() {
    std::lock_guard lock(mu);
    return all;
  }
  int count(std::string_view method, const std::string& nodeId = "") {
    int n = 0;
    for (const auto& [id, ev] : snapshot()) {
      if (json::GetString(ev, "method") == method && (nodeId.empty() || id == nodeId)) ++n;
    }
    return n;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, json::Object>> all;
};

using testutil::FakeTunnel;

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvane-manager-XXXXXX";
    dir_ = mkdtemp(tmpl);
    store_ = std::make_shared<nodecfg::Store>(dir_ + "/nodes.json");
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  std::shared_ptr<Manager> make(ManagerOptions o = fastOptions()) {
    auto m = Manager::NewManager(store_, "", [this](const tunnel::Config& c) -> common::Result<std::shared_ptr<tunnel::Tunnel>> {
      std::lock_guard lock(mu_);
      opened_.push_back(c);
      tunnels_.push_back(std::make_shared<FakeTunnel>(c.RemotePort));
      return std::shared_ptr<tunnel::Tunnel>(tunnels_.back());
    }, o);
    events_.attach(*m);
    return m;
  }
  static ManagerOptions fastOptions() {
    ManagerOptions o;
    o.proxy.redialStep = 20ms;
    o.connectRetryStep = 20ms;
    o.healthInterval = 1h;
    return o;
  }
  // Drops the manager and waits for its background tasks, which hold it while they run.
  static void finish(std::shared_ptr<Manager>& m) {
    std::weak_ptr<Manager> w = m;
    m.reset();
    EXPECT_TRUE(WaitFor([&] { return w.expired(); }));
  }
  // Waits until nothing holds the node's last client any more (its read task has ended, after
  // any disconnect report it made).
  static bool clientGone(std::weak_ptr<proxy::Proxy> w) {
    return WaitFor([&] { return w.expired(); });
  }

  std::string dir_;
  std::shared_ptr<nodecfg::Store> store_;
  Events events_;
  std::mutex mu_;
  std::vector<tunnel::Config> opened_;
  std::vector<std::shared_ptr<FakeTunnel>> tunnels_;
};

class RealDaemonManagerTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    ASSERT_EQ(korvid_.Start(), "");
  }
  NodeEntry entry(const std::string& host, const std::string& name = "n") {
    return {"", name, host, 22, korvid_.Port(), "", korvid_.Token(), ""};
  }
  testutil::KorvidDaemon korvid_;
};

TEST_F(RealDaemonManagerTest, ConnectsLocalHostsAndForwards) {
  common::LogCapture logs;
  auto m = make();
  std::string byAddress = m->Add(entry("127.0.0.1", "by address")).id;
  std::string byName = m->Add(entry("localhost", "by name")).id;
  std::string v6 = m->Add(entry("::1", "v6")).id;

  // localhost resolves to more than one address on some machines: every one is tried. The
  // daemon listens on 127.0.0.1 alone, which "::1" is dialled at.
  for (const auto& id : {byAddress, byName, v6}) {
    ASSERT_FALSE(m->Connect(id)) << id;
    EXPECT_EQ(m->GetRegistry().Get(id)->GetStatus(), Status::Connected);
    auto pong = m->ForwardCall(id, "rpc.ping", nullptr, 30s);
    ASSERT_TRUE(pong.ok()) << pong.error().Message();
  }
  EXPECT_TRUE(logs.Contains(fmt::format("node \"by name\" connected (ws://localhost:{}/ws)", korvid_.Port())));
  EXPECT_TRUE(logs.Contains(fmt::format("node \"v6\" connected (ws://127.0.0.1:{}/ws)", korvid_.Port())));
  EXPECT_TRUE(opened_.empty());  // no forward for local nodes

  struct Case {
    std::string id, method, want;
  };
  for (const Case& c : std::vector<Case>{
           {"nope", "rpc.ping", "node \"nope\" not found"},
           {byAddress, "x", "rpc error: map[code:-32601 message:method not found: x]"},
       }) {
    auto r = m->ForwardCall(c.id, c.method, nullptr, 30s);
    ASSERT_FALSE(r.ok()) << c.id;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  EXPECT_EQ(m->Connect("nope").Message(), "node \"nope\" not found");

  // Another client of the daemon: both nodes' clients see it, each stamped with its node's id.
  auto py = common::exec::Run({"/usr/bin/python3", KORV_SOURCE_DIR "/tests/ws_connect_once.py", korvid_.URL(),
                               korvid_.Token()},
                              {.timeout = 60s});
  ASSERT_FALSE(py.error) << py.output.err;
  ASSERT_TRUE(WaitFor([&] {
    return events_.count("client.connected", byAddress) >= 1 && events_.count("client.connected", byName) >= 1;
  }));
  for (const auto& [id, ev] : events_.snapshot()) {
    const json::Object* params = json::GetObject(ev, "params");
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(json::GetString(*params, "nodeId"), id);
  }
  for (const auto& id : {byAddress, byName}) ASSERT_FALSE(m->Remove(id));
}

// While the client re-dials a daemon that died, a forwarded call is answered as for a node
// that is not connected, from the first call after the death on: never in the transport's words.
TEST_F(RealDaemonManagerTest, CallsToADeadDaemonAreNotConnectedWhileItIsRedialled) {
  ManagerOptions o = fastOptions();
  o.proxy.redialStep = 1h;  // the re-dials outlast the test; the removal ends them
  auto m = make(o);
  std::string id = m->Add(entry("127.0.0.1")).id;
  ASSERT_FALSE(m->Connect(id));
  ASSERT_TRUE(m->ForwardCall(id, "rpc.ping", nullptr, 30s).ok());
  std::weak_ptr<proxy::Proxy> client = m->GetRegistry().Get(id)->GetProxy();

  korvid_.Kill();
  for (int i = 0; i < 3; ++i) {
    auto r = m->ForwardCall(id, "rpc.ping", nullptr, 30s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "node \"" + id + "\" not connected") << "call " << i;
  }
  EXPECT_EQ(m->GetRegistry().Get(id)->GetStatus(), Status::Connected);  // still being re-dialled
  ASSERT_FALSE(m->Remove(id));
  EXPECT_TRUE(clientGone(client));
}

TEST_F(RealDaemonManagerTest, LinkLostForGoodIsOneDisconnectedEvent) {
  auto m = make();
  // A remote node whose forward leads to the daemon: the forward goes with the link.
  std::string id = m->Add({"", "remote", "10.1.2.3", 22, korvid_.Port(), "", korvid_.Token(), "alias"}).id;
  ASSERT_FALSE(m->Connect(id));
  ASSERT_EQ(tunnels_.size(), 1u);
  auto n = m->GetRegistry().Get(id);
  std::weak_ptr<proxy::Proxy> client = n->GetProxy();

  korvid_.Kill();
  ASSERT_TRUE(clientGone(client));
  EXPECT_EQ(events_.count("node.status_changed"), 1);
  for (const auto& [evID, ev] : events_.snapshot()) {
    if (json::GetString(ev, "method") != "node.status_changed") continue;
    EXPECT_EQ(json::Marshal(ev),
              R"({"jsonrpc":"2.0","method":"node.status_changed","params":{"nodeId":")" + id +
                  R"(","status":"disconnected"}})");
  }
  EXPECT_EQ(n->GetStatus(), Status::Disconnected);
  EXPECT_EQ(n->GetProxy(), nullptr);
  EXPECT_EQ(n->GetTunnel(), nullptr);
  EXPECT_EQ(tunnels_[0]->closes, 1);

  // The reconnect loop brings it back once the daemon is there again.
  ASSERT_EQ(korvid_.Start(), "");
  ManagerOptions o = fastOptions();
  o.healthInterval = 20ms;
  auto m2 = make(o);
  m2->GetRegistry().LoadAll(store_->Load().value_or({}));
  m2->StartHealthCheck();
  ASSERT_TRUE(WaitFor([&] { return m2->GetRegistry().Get(id)->GetStatus() == Status::Connected; }));
  EXPECT_TRUE(m2->ForwardCall(id, "rpc.ping", nullptr, 30s).ok());
  ASSERT_FALSE(m2->Remove(id));
  finish(m2);
  finish(m);
}

TEST_F(RealDaemonManagerTest, RemovingOrReconnectingSendsNoEvent) {
  auto m = make();
  std::string keep = m->Add(entry("127.0.0.1", "keep")).id;
  std::string drop = m->Add(entry("127.0.0.1", "drop")).id;
  ASSERT_FALSE(m->Connect(keep));
  ASSERT_FALSE(m->Connect(drop));

  std::weak_ptr<proxy::Proxy> dropped = m->GetRegistry().Get(drop)->GetProxy();
  ASSERT_FALSE(m->Remove(drop));
  ASSERT_TRUE(clientGone(dropped));
  EXPECT_EQ(m->GetRegistry().Get(drop), nullptr);
  EXPECT_EQ(m->Remove(drop).Message(), "node \"" + drop + "\" not found");

  auto n = m->GetRegistry().Get(keep);
  std::weak_ptr<proxy::Proxy> before = n->GetProxy();
  ASSERT_FALSE(m->Connect(keep));  // already connected: a new client replaces the old
  ASSERT_TRUE(clientGone(before));
  EXPECT_EQ(n->GetStatus(), Status::Connected);
  EXPECT_TRUE(m->ForwardCall(keep, "rpc.ping", nullptr, 30s).ok());

  EXPECT_EQ(events_.count("node.status_changed"), 0);
  auto stored = store_->Load();
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].ID, keep);
  ASSERT_FALSE(m->Remove(keep));
}

// A scripted daemon that sends one event per params form and answers pings.
TEST_F(ManagerTest, EventsCarryTheGatewaysNodeID) {
  struct Case {
    std::string params;  // as the daemon sends it; empty: no params key
    std::string want;    // params as handed on, {ID} for the node id
  };
  const std::vector<Case> cases{
      {"", R"({"nodeId":"{ID}"})"},
      {"null", R"({"nodeId":"{ID}"})"},
      {"[1,2]", R"({"nodeId":"{ID}"})"},
      {"\"text\"", R"({"nodeId":"{ID}"})"},
      {"7", R"({"nodeId":"{ID}"})"},
      {R"({"nodeId":"local","agentId":"a1"})", R"({"agentId":"a1","nodeId":"{ID}"})"},
  };
  testutil::ScriptedDaemon daemon([&](int, net::HttpExchange& ex) {
    auto c = ex.UpgradeWebSocket({});
    if (!c.ok()) return;
    // Events go out once the gateway has asked something, so its event route is in place.
    auto req = (*c)->Read();
    if (!req.ok()) return;
    for (const Case& k : cases) {
      std::string ev = R"({"jsonrpc":"2.0","method":"conversation.message")";
      if (!k.params.empty()) ev += ",\"params\":" + k.params;
      (void)(*c)->Send(std::make_shared<const std::string>(ev + "}"));
    }
    (void)(*c)->Send(std::make_shared<const std::string>(R"({"jsonrpc":"2.0","id":1,"result":"sent"})"));
    while ((*c)->Read().ok()) {
    }
  });
  auto m = make();
  std::string id = m->Add({"", "scripted", "127.0.0.1", 22, daemon.Port(), "", "t", ""}).id;
  ASSERT_FALSE(m->Connect(id));
  ASSERT_TRUE(m->ForwardCall(id, "go", nullptr, 30s).ok());
  ASSERT_EQ(events_.snapshot().size(), cases.size());  // events come before the reply behind them
  auto got = events_.snapshot();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(got[i].first, id);
    std::string want = cases[i].want;
    want.replace(want.find("{ID}"), 4, id);
    EXPECT_EQ(json::Marshal(got[i].second.at("params")), want) << cases[i].params;
    EXPECT_EQ(json::GetString(got[i].second, "method"), "conversation.message");
  }
  ASSERT_FALSE(m->Remove(id));
}

TEST_F(ManagerTest, StartupRetriesThenTheReconnectLoop) {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> at;
  testutil::ScriptedDaemon refusing([&](int, net::HttpExchange& ex) {
    {
      std::lock_guard lock(mu);
      at.push_back(std::chrono::steady_clock::now());
    }
    net::Response r;
    r.status = 503;
    ex.Respond(r);
  });
  common::LogCapture logs;
  ManagerOptions o = fastOptions();
  o.connectRetryStep = 150ms;
  o.healthInterval = 10ms;  // ticks fall into the retries' waits
  auto m = make(o);
  m->GetRegistry().LoadAll({{"abcde", "five", "127.0.0.1", 22, refusing.Port()}});
  m->ConnectAll();
  m->StartHealthCheck();

  ASSERT_TRUE(WaitFor([&] { return logs.Contains("connect node abcde: failed after 3 attempts"); }));
  ASSERT_TRUE(WaitFor([&] { return logs.Contains("[health] node \"five\" still unreachable: "); }));
  auto lines = logs.lines();
  size_t end = 0;
  std::vector<std::string> tries;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("connect node abcde (attempt ") != std::string::npos) tries.push_back(lines[i]);
    if (lines[i].find("failed after 3 attempts") != std::string::npos) {
      end = i;
      break;
    }
  }
  ASSERT_EQ(tries.size(), 3u);
  std::string dialErr = fmt::format("ws proxy: dial ws://127.0.0.1:{}/ws: websocket: bad handshake", refusing.Port());
  for (int k = 0; k < 3; ++k) {
    EXPECT_NE(tries[k].find(fmt::format("connect node abcde (attempt {}/3): {}", k + 1, dialErr)), std::string::npos)
        << tries[k];
  }
  // No tick started an attempt while the retries slept.
  for (size_t i = 0; i < end; ++i) EXPECT_EQ(lines[i].find("[health]"), std::string::npos) << lines[i];
  EXPECT_TRUE(logs.Contains("[health] retrying node \"five\" (abcde)"));
  finish(m);
  // Phones hear of the failure once, not once per attempt.
  ASSERT_EQ(events_.count("node.status_changed", "abcde"), 1);
  EXPECT_EQ(json::Marshal(events_.snapshot()[0].second.at("params")),
            R"({"error":")" + dialErr + R"(","nodeId":"abcde","status":"error"})");
  std::lock_guard lock(mu);
  ASSERT_GE(at.size(), 3u);
  EXPECT_GE(at[1] - at[0], o.connectRetryStep);
  EXPECT_GE(at[2] - at[1], o.connectRetryStep * 2);
}

TEST_F(ManagerTest, OneAttemptPerNode) {
  // The daemon holds the first handshake until the test lets it go.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> ended{0};
  testutil::ScriptedDaemon daemon([&](int, net::HttpExchange& ex) {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    }
    auto c = ex.UpgradeWebSocket({});
    if (!c.ok()) return;
    while ((*c)->Read().ok()) {
    }
    ++ended;
  });
  auto letGo = [&] {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  };
  auto m = make();
  std::string id = m->Add({"", "slow", "127.0.0.1", 22, daemon.Port(), "", "t", ""}).id;

  // A phone's connect during a running attempt waits for it and reports its outcome.
  auto first = std::async(std::launch::async, [&] { return m->Connect(id); });
  ASSERT_TRUE(WaitFor([&] { return daemon.Connections() == 1; }));
  auto second = std::async(std::launch::async, [&] { return m->Connect(id); });
  ASSERT_TRUE(WaitFor([&] { return m->GetRegistry().Get(id)->AttemptWaiters() == 1; }));
  m->ConnectAll();  // the node is busy: the start-up retries leave it alone
  letGo();
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
  EXPECT_EQ(daemon.Connections(), 1);
  EXPECT_EQ(m->GetRegistry().Get(id)->GetStatus(), Status::Connected);

  // Removed while its attempt runs: the late client is closed, not left on the gone node.
  {
    std::lock_guard lock(mu);
    release = false;
  }
  std::string other = m->Add({"", "removed", "127.0.0.1", 22, daemon.Port(), "", "t", ""}).id;
  auto late = std::async(std::launch::async, [&] { return m->Connect(other); });
  ASSERT_TRUE(WaitFor([&] { return daemon.Connections() == 2; }));
  ASSERT_FALSE(m->Remove(other));
  letGo();
  EXPECT_EQ(late.get().Message(), "ws proxy: node \"" + other + "\" was removed");
  ASSERT_TRUE(WaitFor([&] { return ended == 1; }));
  ASSERT_FALSE(m->Remove(id));
  ASSERT_TRUE(WaitFor([&] { return ended == 2; }));
  finish(m);
}

TEST_F(ManagerTest, ChangesAreSaved) {
  auto m = make();
  auto added = m->Add({"", "first", "10.0.0.1", 22, 7373, "", "tok", ""});
  ASSERT_FALSE(added.err);
  ASSERT_FALSE(m->Rename(added.id, "renamed"));
  EXPECT_EQ(m->Rename("nope", "x").Message(), "node \"nope\" not found");
  auto stored = store_->Load();
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0], (NodeEntry{added.id, "renamed", "10.0.0.1", 22, 7373, "", "tok", ""}));

  // Concurrent adds: the file ends with every node, never an older snapshot saved last.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 10; ++k) m->Add({"", fmt::format("n{}-{}", t, k), "10.0.1.1"});
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(store_->Load().value_or({}).size(), 81u);
  ASSERT_FALSE(m->Remove(added.id));
  EXPECT_EQ(store_->Load().value_or({}).size(), 80u);
}

// Entries that cannot become nodes are written back as they were by every save.
TEST_F(ManagerTest, EveryStoredEntrySurvivesRenameAddAndRemove) {
  const std::vector<NodeEntry> original = {
      {"a-alias", "alias only", "", 0, 7373, "", "ta", "box"},
      {"b-blank", "blank host", "my box", 22, 7373, "/k", "tb", ""},
      {"c-local", "local", "127.0.0.1", 22, 7373, "", "tc", ""},
      {"d-option", "option host", "-oProxyCommand=touch M", 22, 7373, "", "td", ""},
  };
  ASSERT_FALSE(store_->Save(original));
  auto m = make();
  m->GetRegistry().LoadAll(store_->Load().value_or({}));
  std::vector<std::string> loaded;
  for (const auto& n : m->GetRegistry().List()) loaded.push_back(n->ID);
  std::sort(loaded.begin(), loaded.end());
  EXPECT_EQ(loaded, (std::vector<std::string>{"a-alias", "c-local"}));

  auto storedByID = [&] {
    auto all = store_->Load().value_or({});
    std::sort(all.begin(), all.end(), [](const NodeEntry& x, const NodeEntry& y) { return x.ID < y.ID; });
    return all;
  };
  auto want = original;
  ASSERT_FALSE(m->Rename("a-alias", "renamed"));
  want[0].Name = "renamed";
  EXPECT_EQ(storedByID(), want);
  auto added = m->Add({"e-extra", "extra", "10.0.0.9", 22, 7373, "", "te", ""});
  ASSERT_FALSE(added.err);
  EXPECT_EQ(storedByID().size(), 5u);
  ASSERT_FALSE(m->Remove("e-extra"));
  EXPECT_EQ(storedByID(), want);
  // An entry that is not a node cannot be renamed or removed.
  EXPECT_EQ(m->Remove("b-blank").Message(), "node \"b-blank\" not found");
  EXPECT_EQ(storedByID(), want);
}

TEST_F(ManagerTest, UnreadableStoreKeepsChangesInMemoryOnly) {
  ASSERT_FALSE(fs::WriteFileAtomic(store_->Path(), "{not json", 0600));
  ASSERT_FALSE(store_->Load().ok());
  auto m = make();
  auto added = m->Add({"", "kept", "10.0.0.1"});
  EXPECT_EQ(added.err.Message().rfind("save nodes: nodes store not loaded: parse nodes: ", 0), 0u)
      << added.err.Message();
  EXPECT_NE(m->GetRegistry().Get(added.id), nullptr);
  EXPECT_EQ(m->Rename(added.id, "x").Message().rfind("nodes store not loaded: ", 0), 0u);
  EXPECT_EQ(fs::ReadFile(store_->Path()).value_or(""), "{not json");
}

}  // namespace
}  // namespace korvane::node
