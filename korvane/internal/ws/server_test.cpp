#include "korvane/internal/ws/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/fsutil.h"
#include "common/json.h"
#include "common/log_capture.h"
#include "common/net/http.h"
#include "common/raw_http_testing.h"
#include "korvane/internal/node/manager.h"
#include "korvane/internal/proxy/proxy.h"
#include "korvane/internal/ws/handler.h"
#include "korvane/internal/ws/phone_testing.h"
#include "korvane/internal/ws/sanitize.h"

namespace korvane::ws {
namespace {

namespace net = common::net;
using namespace std::chrono_literals;
using testutil::FakeKorvid;
using testutil::KorvidDaemon;
using testutil::Phone;
using testutil::WaitFor;

constexpr const char* kToken = "gw-token";

node::ManagerOptions fastManager() {
  node::ManagerOptions o;
  o.proxy.redialStep = 20ms;
  o.connectRetryStep = 20ms;
  return o;
}

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvane-ws-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    store_ = std::make_shared<nodecfg::Store>(dir_ + "/nodes.json");
  }
  void TearDown() override {
    if (http_) http_->Shutdown();
    if (serve_.joinable()) serve_.join();
    std::system(("rm -rf " + dir_).c_str());
  }
  void start(ServerOptions so = {}, node::ManagerOptions mo = fastManager()) {
    manager_ = node::Manager::NewManager(
        store_, "",
        [](const tunnel::Config&) -> common::Result<std::shared_ptr<tunnel::Tunnel>> {
          return common::Error::New("no forwards in this test");
        },
        mo);
    server_ = Server::New(manager_, kToken, so);
    routeNodeEvents(*manager_, server_);
    http_ = std::make_unique<net::HttpServer>();
    auto s = server_;
    http_->HandleStream("/ws", [s](net::HttpExchange& ex) { s->ServeHTTP(ex); },
                        [s](const net::Request& r) { return s->Admit(r); });
    ASSERT_FALSE(http_->Listen("127.0.0.1:0"));
    serve_ = std::thread([this] { (void)http_->Serve(); });
  }
  std::string addNode(const std::string& name, const std::string& host, int port, const std::string& token = "t") {
    nodecfg::NodeEntry e;
    e.Name = name;
    e.Host = host;
    e.KorvidPort = port;
    e.Token = token;
    e.SSHPort = 22;
    return manager_->Add(e).id;
  }
  std::unique_ptr<Phone> phone(net::WsOptions o = {}) {
    auto p = Phone::Dial(http_->Port(), kToken, o);
    EXPECT_TRUE(p);
    return p;
  }
  static std::string call(Phone& p, const std::string& method, const json::Object& params) {
    return p.Call(json::Marshal(json::Object{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}));
  }
  static std::string errorText(const json::Object& reply) {
    const json::Object* e = json::GetObject(reply, "error");
    return e == nullptr ? "" : json::GetString(*e, "message");
  }
  static std::vector<std::string> statuses(const std::vector<json::Object>& evs, const std::string& nodeId) {
    std::vector<std::string> out;
    for (const auto& ev : evs) {
      if (json::GetString(ev, "method") != "node.status_changed") continue;
      const json::Object* p = json::GetObject(ev, "params");
      if (p != nullptr && json::GetString(*p, "nodeId") == nodeId) out.push_back(json::GetString(*p, "status"));
    }
    return out;
  }

  std::string dir_;
  std::shared_ptr<nodecfg::Store> store_;
  std::shared_ptr<node::Manager> manager_;
  std::shared_ptr<Server> server_;
  std::unique_ptr<net::HttpServer> http_;
  std::thread serve_;
};

TEST_F(GatewayTest, ProtocolAnswersExactlyAndServesTheNextMessage) {
  start();
  auto p = phone();
  ASSERT_TRUE(p);
  const std::string parseError = "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"parse error\"}}\n";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"[]", parseError},
      {"not json", parseError},
      {R"({"jsonrpc":"2.0","id":1,"method":"rpc.ping","params":[]})", parseError},
      {R"({"id":1,"method":5})", parseError},
      {R"({"id":1,"method":"rpc.ping","jsonrpc":2})", parseError},
      {"null", "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32601,\"message\":\"method not found: \"}}\n"},
      {R"({"jsonrpc":"2.0","id":0,"method":"agent.scan"})",
       "{\"jsonrpc\":\"2.0\",\"id\":0,\"error\":{\"code\":-32601,\"message\":\"method not found: agent.scan\"}}\n"},
      {R"({"jsonrpc":"2.0","id":"x","method":"agent.attach"})",
       "{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"error\":{\"code\":-32601,\"message\":\"method not found: agent.attach\"}}\n"},
      {R"({"jsonrpc":"2.0","id":null,"method":"system.mkdir"})",
       "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32601,\"message\":\"method not found: system.mkdir\"}}\n"},
      {R"({"jsonrpc":"2.0","id":2.50,"method":"Node.List"})",
       "{\"jsonrpc\":\"2.0\",\"id\":2.5,\"error\":{\"code\":-32601,\"message\":\"method not found: Node.List\"}}\n"},
      {R"({"jsonrpc":"2.0","id":3,"method":"agent.list"})",
       "{\"jsonrpc\":\"2.0\",\"id\":3,\"error\":{\"code\":-32000,\"message\":\"node \\\"\\\" not found\"}}\n"},
      {R"({"jsonrpc":"2.0","id":4,"method":"conversation.send","params":{"nodeId":5}})",
       "{\"jsonrpc\":\"2.0\",\"id\":4,\"error\":{\"code\":-32000,\"message\":\"node \\\"\\\" not found\"}}\n"},
      {R"({"jsonrpc":"2.0","id":5,"method":"agent.stop","params":{"nodeId":"n\"1"}})",
       "{\"jsonrpc\":\"2.0\",\"id\":5,\"error\":{\"code\":-32000,\"message\":\"node \\\"n\\\\\\\"1\\\" not found\"}}\n"},
      {R"({"jsonrpc":"2.0","method":"node.list"})", "{\"jsonrpc\":\"2.0\",\"result\":[]}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(p->Call(c.in), c.want) << c.in;

  auto ping = json::ParseObject(p->Call(R"({"jsonrpc":"2.0","id":9,"method":"rpc.ping"})"));
  ASSERT_TRUE(ping.ok());
  EXPECT_EQ(json::Marshal(*json::Get(*ping, "id")), "9");
  const json::Object* r = json::GetObject(*ping, "result");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(json::GetBool(*r, "ok"), true);
  EXPECT_GT(json::GetInt(*r, "time").value_or(0), 1700000000);
}

TEST_F(GatewayTest, TokenIsCheckedBeforeTheUpgrade) {
  start();
  common::LogCapture logs;
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  for (const std::string& auth : {std::string(""), std::string("Authorization: Bearer wrong\r\n"),
                                  std::string("Authorization: bearer gw-token\r\n")}) {
    std::string resp = common::RawHTTP(http_->Port(), "GET /ws HTTP/1.1\r\nHost: x\r\n" + auth + upgrade);
    EXPECT_THAT(resp, ::testing::StartsWith("HTTP/1.1 401")) << auth;
    EXPECT_THAT(resp, ::testing::EndsWith("\r\n\r\nunauthorized")) << auth;
  }
  // The right token on a request that is no upgrade: the WebSocket layer answers, nobody joins.
  std::string plain =
      common::RawHTTP(http_->Port(), "GET /ws?token=gw-token HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(plain, ::testing::StartsWith("HTTP/1.1 4"));
  ASSERT_TRUE(WaitFor([&] { return logs.Contains("ws upgrade: "); }));
  EXPECT_EQ(server_->ClientCount(), 0);
  std::string ok = common::RawHTTP(http_->Port(), "GET /ws?token=gw-token HTTP/1.1\r\nHost: x\r\n" + upgrade, false);
  EXPECT_THAT(ok, ::testing::StartsWith("HTTP/1.1 101"));
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find("gw-token"), std::string::npos) << l;
}

// A daemon whose answers show what the gateway does with each shape of result.
std::string scriptedAnswer(const json::Object& req) {
  std::string m = json::GetString(req, "method");
  if (m == "agent.list") return FakeKorvid::Reply(req, R"("result":[{"id":"a1"},{"id":"a2","nodeLocation":"old"},7])");
  if (m == "session.catalog") {
    return FakeKorvid::Reply(
        req, R"("result":{"managed":[{"id":"m"}],"attachable":[{"pid":1},"x"],"opencodeFiles":[{"f":1}],"count":2})");
  }
  if (m == "conversation.send") return FakeKorvid::Reply(req, "\"result\":" + json::Marshal(*json::Get(req, "params")));
  if (m == "agent.stop") return FakeKorvid::Reply(req, R"("error":{"code":-32602,"message":"agentId is required"})");
  if (m == "system.info") return FakeKorvid::Reply(req, R"("other":1)");
  if (m == "agent.remove") return "";  // never answered
  return FakeKorvid::Reply(req, R"("error":{"code":-32601,"message":"method not found: )" + m + "\"}");
}

TEST_F(GatewayTest, ForwardsToTheNamedNodeAndTagsLists) {
  FakeKorvid daemon(scriptedAnswer);
  ServerOptions so;
  so.forwardTimeout = 300ms;
  start(so);
  std::string id = addNode("box", "127.0.0.1", daemon.Port());
  ASSERT_FALSE(manager_->Connect(id));
  std::string idle = addNode("idle", "127.0.0.1", 1);
  auto p = phone();
  ASSERT_TRUE(p);

  const std::string loc = R"({"displayName":"box","host":"127.0.0.1","nodeId":")" + id + "\"}";
  struct Case {
    std::string method;
    json::Object params;
    std::string want;  // the whole answer after the id
  } cases[] = {
      {"agent.list", {{"nodeId", id}},
       R"(,"result":[{"id":"a1","nodeLocation":)" + loc + R"(},{"id":"a2","nodeLocation":)" + loc + "},7]}"},
      {"session.catalog", {{"nodeId", id}},
       R"(,"result":{"attachable":[{"nodeLocation":)" + loc + R"(,"pid":1},"x"],"count":2,"managed":[{"id":"m","nodeLocation":)" +
           loc + R"(}],"opencodeFiles":[{"f":1}]}})"},
      {"conversation.send", {{"nodeId", id}, {"agentId", "a1"}, {"message", "<hi>"}},
       R"(,"result":{"agentId":"a1","message":"\u003chi\u003e"}})"},
      {"agent.stop", {{"nodeId", id}},
       R"(,"error":{"code":-32000,"message":"rpc error: map[code:-32602 message:agentId is required]"}})"},
      {"system.info", {{"nodeId", id}}, "}"},
      {"agent.remove", {{"nodeId", id}}, R"(,"error":{"code":-32000,"message":"timeout after 300ms"}})"},
      {"system.skills", {{"nodeId", idle}},
       R"(,"error":{"code":-32000,"message":"node \")" + idle + R"(\" not connected"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(*p, c.method, c.params), "{\"jsonrpc\":\"2.0\",\"id\":1" + c.want + "\n") << c.method;
  }
  // The daemon got every param but nodeId, always as an object, under ids of the gateway's own.
  auto reqs = daemon.Requests();
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(json::Marshal(*json::Get(reqs[0], "params")), "{}");
  EXPECT_EQ(json::Marshal(*json::Get(reqs[2], "params")), R"({"agentId":"a1","message":"\u003chi\u003e"})");
  EXPECT_EQ(json::Marshal(*json::Get(reqs[2], "id")), "3");
  EXPECT_EQ(p->Call(R"({"jsonrpc":"2.0","id":"p","method":"agent.list","params":{"nodeId":")" + id + "\"}}").substr(0, 28),
            R"({"jsonrpc":"2.0","id":"p","r)");
}

TEST_F(GatewayTest, NodeEventsReachEveryPhoneStampedAndSanitised) {
  FakeKorvid daemon(scriptedAnswer);
  start();
  std::string id = addNode("box", "127.0.0.1", daemon.Port());
  ASSERT_FALSE(manager_->Connect(id));
  auto a = phone();
  auto b = phone();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(WaitFor([&] { return server_->ClientCount() == 2; }));
  daemon.Emit(R"({"jsonrpc":"2.0","method":"conversation.message","params":{"agentId":"x","nodeId":"theirs","text":"╭─ok─╮ → done"}})");
  daemon.Emit(R"({"jsonrpc":"2.0","method":"client.connected","params":"odd"})");
  daemon.Emit(R"({"jsonrpc":"2.0","method":"agent.status_changed","params":{"text":"╭─"}})");
  for (Phone* p : {a.get(), b.get()}) {
    ASSERT_TRUE(p->WaitEvents([](const auto& evs) { return evs.size() >= 3; }));
    auto evs = p->Events();
    EXPECT_EQ(json::Marshal(evs[0]),
              R"({"jsonrpc":"2.0","method":"conversation.message","params":{"agentId":"x","nodeId":")" + id +
                  R"(","text":)" + json::Quote(sanitizeStatusLine("╭─ok─╮ → done")) + "}}");
    EXPECT_EQ(json::Marshal(evs[1]), R"({"jsonrpc":"2.0","method":"client.connected","params":{"nodeId":")" + id + "\"}}");
    // Only the two conversation message events have their text rewritten.
    EXPECT_EQ(json::Marshal(evs[2]),
              R"({"jsonrpc":"2.0","method":"agent.status_changed","params":{"nodeId":")" + id + R"(","text":"╭─"}})");
  }
  a.reset();
  ASSERT_TRUE(WaitFor([&] { return server_->ClientCount() == 1; }));
}

TEST_F(GatewayTest, NodeMethods) {
  common::LogCapture logs;
  FakeKorvid three([](const json::Object& req) { return FakeKorvid::Reply(req, R"("result":[{},{},{}])"); });
  FakeKorvid wrapped([](const json::Object& req) { return FakeKorvid::Reply(req, R"("result":{"agents":[{},{},{}]})"); });
  FakeKorvid odd([](const json::Object& req) { return FakeKorvid::Reply(req, R"("result":{"agents":3})"); });
  start();
  std::string b = addNode("b", "127.0.0.1", three.Port());
  std::string a = addNode("a", "localhost", wrapped.Port());
  std::string c = addNode("c", "::1", odd.Port());
  std::string d = addNode("d", "127.0.0.1", odd.Port());
  for (const auto& id : {a, b, d}) ASSERT_FALSE(manager_->Connect(id));
  nodecfg::NodeEntry remote;
  remote.Name = "r";
  remote.Host = "10.0.0.9";
  remote.SSHAlias = "lab";
  std::string r = manager_->Add(remote).id;
  auto p = phone();
  ASSERT_TRUE(p);

  // Most agents first, then status, then name; c has no daemon client and d's answer has no
  // list: both count 0.
  auto list = json::ParseObject(call(*p, "node.list", {}));
  ASSERT_TRUE(list.ok());
  const json::Array* nodes = json::GetArray(*list, "result");
  ASSERT_NE(nodes, nullptr);
  std::vector<std::string> order;
  for (const auto& n : *nodes) order.push_back(json::GetString(n.get_object(), "name"));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "d", "c", "r"}));
  EXPECT_EQ(json::Marshal((*nodes)[0], json::KeyOrder::AsInserted),
            R"({"id":")" + a + R"(","name":"a","host":"localhost","status":"connected","location":{"type":"local","host":"localhost","displayLocation":"localhost"},"agentCount":3})");
  EXPECT_EQ(json::GetInt((*nodes)[2].get_object(), "agentCount"), 0);
  EXPECT_EQ(json::Marshal(*json::GetObject((*nodes)[3].get_object(), "location")),
            R"({"displayLocation":"localhost","host":"::1","type":"local"})");
  EXPECT_EQ(json::GetInt((*nodes)[3].get_object(), "agentCount"), 0);
  EXPECT_EQ(json::GetString((*nodes)[4].get_object(), "status"), "disconnected");
  EXPECT_EQ(json::Marshal(*json::GetObject((*nodes)[4].get_object(), "location")),
            R"x({"displayLocation":"lab (10.0.0.9)","host":"10.0.0.9","type":"remote"})x");

  struct Case {
    std::string method;
    json::Object params;
    std::string want;
  } cases[] = {
      {"node.add", {{"name", "x"}}, R"("error":{"code":-32602,"message":"host is required"}})"},
      {"node.add", {{"host", 5}}, R"("error":{"code":-32602,"message":"host is required"}})"},
      {"node.rename", {{"nodeId", a}}, R"("error":{"code":-32602,"message":"nodeId and name are required"}})"},
      {"node.rename", {{"nodeId", "nope"}, {"name", "z"}}, R"("error":{"code":-32000,"message":"node \"nope\" not found"}})"},
      {"node.rename", {{"nodeId", c}, {"name", "c2"}}, R"("result":{"ok":true}})"},
      {"node.remove", {}, R"("error":{"code":-32000,"message":"node \"\" not found"}})"},
      {"node.remove", {{"nodeId", r}}, R"("result":{"ok":true}})"},
      {"node.connect", {{"nodeId", "nope"}}, R"("error":{"code":-32000,"message":"node \"nope\" not found"}})"},
  };
  for (const auto& k : cases) EXPECT_EQ(call(*p, k.method, k.params), "{\"jsonrpc\":\"2.0\",\"id\":1," + k.want + "\n") << k.method;
  EXPECT_EQ(manager_->GetRegistry().Get(c)->Name(), "c2");
  EXPECT_EQ(manager_->GetRegistry().Get(r), nullptr);
  auto saved = store_->Load();
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->size(), 4u);

  // Ports only from numbers, fractions dropped.
  struct Port {
    json::Value given;
    int want;
  } ports[] = {{json::Value("2222"), 22}, {json::Value(2222.7), 2222}, {json::Value(1e300), 22}, {json::Value(), 22}};
  for (const auto& pc : ports) {
    json::Object params{{"host", "10.1.1.1"}, {"korvidPort", 7000.9}};
    if (!pc.given.is_null()) params["sshPort"] = pc.given;
    auto added = json::ParseObject(call(*p, "node.add", params));
    ASSERT_TRUE(added.ok());
    std::string nid = json::GetString(*json::GetObject(*added, "result"), "nodeId");
    auto n = manager_->GetRegistry().Get(nid);
    ASSERT_TRUE(n) << json::Marshal(*added);
    EXPECT_EQ(n->SSHPort, pc.want) << json::Marshal(pc.given);
    EXPECT_EQ(n->KorvidPort, 7000);
    // Its connect fails (no forward here): "disconnected", then "error" without a text.
    ASSERT_TRUE(p->WaitEvents([&](const auto& evs) { return statuses(evs, nid).size() == 2; }));
    EXPECT_EQ(statuses(p->Events(), nid), (std::vector<std::string>{"disconnected", "error"}));
    ASSERT_TRUE(WaitFor([&] { return logs.Contains("auto-connect node " + nid + ": ssh tunnel: "); }));
  }
  for (const auto& ev : p->Events()) EXPECT_EQ(json::GetObject(ev, "params")->count("error"), 0u);

  // node.connect answers at once and reports the outcome as an event.
  for (const auto& [id, want] : {std::pair{b, "connected"}, {c, "error"}}) {
    EXPECT_EQ(call(*p, "node.connect", {{"nodeId", id}}),
              R"({"jsonrpc":"2.0","id":1,"result":{"ok":true,"message":"connecting"}})" "\n");
    ASSERT_TRUE(p->WaitEvents([&, id = id](const auto& evs) { return statuses(evs, id).size() == 1; })) << want;
    EXPECT_EQ(statuses(p->Events(), id), std::vector<std::string>{want});
  }
  ASSERT_TRUE(WaitFor([&] { return logs.Contains("connect node " + c + ": "); }));
}

}  // namespace
}  // namespace korvane::ws
