/*
 * Runs the gateway end to end: a served gateway with a node manager behind it, fake or real
 * daemons on loopback as its nodes, and phones that speak JSON-RPC to it over WebSocket. A test
 * sets its options, calls start(), registers nodes, connects them and dials a phone, then compares
 * answers, events, log lines and manager state. Requests travel from phone to gateway to daemon
 * and back, while daemon events and node status changes come to the phones by broadcast. Much of
 * this happens on other threads, so tests wait for a condition (an event count, a client count, a
 * log line) before they assert on what follows from it.
 */
#include "korvane/internal/ws/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <map>
#include <mutex>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/fsutil.h"
#include "common/json.h"
#include "common/log_capture.h"
#include "common/timefmt.h"
#include "common/net/http.h"
#include "common/raw_http_testing.h"
#include "korvane/internal/node/manager.h"
#include "korvane/internal/proxy/proxy.h"
#include "korvane/internal/ws/gateway_testing.h"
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

// The token the gateway is started with and phones dial with. The raw HTTP requests below spell it
// out as gw-token, so the two must change together.
constexpr const char* kToken = "gw-token";

// Cuts the pauses between re-dials and between connect attempts to 20ms, so that tests which
// expect a connect to fail finish quickly. Other settings keep their defaults; tests that depend
// on healthInterval set it themselves.
node::ManagerOptions fastManager() {
  node::ManagerOptions o;
  o.proxy.redialStep = 20ms;
  o.connectRetryStep = 20ms;
  return o;
}

// Shared setup for the tests. SetUp makes just the directory and the node store; manager_, gw_ and
// server_ are null until the test calls start(), which lets each test choose its own options
// first. addNode() and phone() therefore need start() to have run.
class GatewayTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters in place, so the template has to be a writable array, not a
  // string literal. Each test gets a directory, and so a nodes.json, of its own.
  void SetUp() override {
    char tmpl[] = "/tmp/korvane-ws-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    store_ = std::make_shared<nodecfg::Store>(dir_ + "/nodes.json");
  }
  // The gateway goes first and the directory under its node store after it. manager_, store_ and
  // server_ hold shared references that last until the fixture itself is destroyed.
  void TearDown() override {
    gw_.reset();
    std::system(("rm -rf " + dir_).c_str());
  }
  // The tunnel factory given to the manager always fails, so just the nodes reached directly on
  // loopback can connect. A remote node ends in "ssh tunnel: no forwards in this test", a text
  // several tests compare.
  void start(ServerOptions so = {}, node::ManagerOptions mo = fastManager()) {
    manager_ = node::Manager::NewManager(
        store_, "",
        [](const tunnel::Config&) -> common::Result<std::shared_ptr<tunnel::Tunnel>> {
          return common::Error::New("no forwards in this test");
        },
        mo);
    gw_ = std::make_unique<testutil::ServedGateway>(manager_, kToken, so);
    server_ = gw_->server;
    // A fatal assertion in a helper returns from the helper, not from the test that called it.
    ASSERT_FALSE(gw_->listenError);
  }
  // Goes straight to the manager, past the checks of the node.add method and without the connect
  // that node.add starts. Tests call Connect themselves, and can store entries that node.add would
  // refuse, such as a 70000 byte token.
  std::string addNode(const std::string& name, const std::string& host, int port, const std::string& token = "t") {
    nodecfg::NodeEntry e;
    e.Name = name;
    e.Host = host;
    e.KorvidPort = port;
    e.Token = token;
    e.SSHPort = 22;
    return manager_->Add(e).id;
  }
  // Returns null when the dial fails and records that without stopping the test, so callers assert
  // the pointer before they use it.
  std::unique_ptr<Phone> phone(net::WsOptions o = {}) {
    auto p = Phone::Dial(gw_->Port(), kToken, o);
    EXPECT_TRUE(p);
    return p;
  }
  // Returns the answer's exact text, with its trailing newline. The id is fixed at 1, which is why
  // the expected strings begin with "id":1.
  static std::string call(Phone& p, const std::string& method, const json::Object& params) {
    return p.Call(json::Marshal(json::Object{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}));
  }
  // Gives an empty text when the reply has no error, so comparing with a non-empty text also
  // proves that the call failed.
  static std::string errorText(const json::Object& reply) {
    const json::Object* e = json::GetObject(reply, "error");
    return e == nullptr ? "" : json::GetString(*e, "message");
  }
  // The status history of one node in the order the phone received it, other nodes and other
  // events left out. Tests wait for its length and then compare the whole list, which also catches
  // a status sent twice.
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
  std::unique_ptr<testutil::ServedGateway> gw_;
  // The same server that gw_ runs, kept at hand for ClientCount and for setting the restart and
  // upgrade hooks.
  std::shared_ptr<Server> server_;
};

// Compares whole answers byte for byte: field order, the missing id and the closing newline are
// part of what phones see.
TEST_F(GatewayTest, ProtocolAnswersExactlyAndServesTheNextMessage) {
  start();
  auto p = phone();
  ASSERT_TRUE(p);
  // A message that cannot be decoded is answered without an id, even if one could be read from it:
  // {"id":1,"method":5} gets this same text.
  const std::string parseError = "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"parse error\"}}\n";
  // A field of the wrong type is a parse error, while null decodes to an empty request whose
  // method is "". A null id counts as no id, 2.50 comes back as 2.5, and method names are
  // case-sensitive. A nodeId of 5 reads as "". The id n"1 is escaped twice: the message text holds
  // "n\"1", and JSON escapes those quotes and the backslash once more.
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
  // The cases share one connection, so each answer also shows that the message before it, parse
  // errors included, left the connection usable.
  for (const auto& c : cases) EXPECT_EQ(p->Call(c.in), c.want) << c.in;

  // The ping answer carries the current time and cannot be compared as a fixed text, so it is
  // parsed and the time just has to exceed a lower bound; a missing time reads as 0 and fails.
  auto ping = json::ParseObject(p->Call(R"({"jsonrpc":"2.0","id":9,"method":"rpc.ping"})"));
  ASSERT_TRUE(ping.ok());
  EXPECT_EQ(json::Marshal(*json::Get(*ping, "id")), "9");
  const json::Object* r = json::GetObject(*ping, "result");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(json::GetBool(*r, "ok"), true);
  EXPECT_GT(json::GetInt(*r, "time").value_or(0), 1700000000);
}

// A refused token must end in a plain 401 before any WebSocket handshake, and an accepted one must
// not turn an ordinary GET into a client.
TEST_F(GatewayTest, TokenIsCheckedBeforeTheUpgrade) {
  start();
  // Capturing starts before the first request, so the last check covers the log lines of every
  // request in this test.
  common::LogCapture logs;
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  // No header, a wrong token, and the right token under a lower-case scheme: "bearer" is refused,
  // so the prefix is compared with its case.
  for (const std::string& auth : {std::string(""), std::string("Authorization: Bearer wrong\r\n"),
                                  std::string("Authorization: bearer gw-token\r\n")}) {
    std::string resp = common::RawHTTP(gw_->Port(), "GET /ws HTTP/1.1\r\nHost: x\r\n" + auth + upgrade);
    EXPECT_THAT(resp, ::testing::StartsWith("HTTP/1.1 401")) << auth;
    EXPECT_THAT(resp, ::testing::EndsWith("\r\n\r\nunauthorized")) << auth;
  }
  // The right token on a request that is no upgrade: the WebSocket layer answers, nobody joins.
  std::string plain =
      common::RawHTTP(gw_->Port(), "GET /ws?token=gw-token HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(plain, ::testing::StartsWith("HTTP/1.1 4"));
  // The log line may come after the response has arrived, hence the wait. ClientCount is read
  // after it, when the failed upgrade has been dealt with.
  ASSERT_TRUE(WaitFor([&] { return logs.Contains("ws upgrade: "); }));
  EXPECT_EQ(server_->ClientCount(), 0);
  // The query parameter is the second way to present the token; rawPhone uses the header.
  std::string ok = common::RawHTTP(gw_->Port(), "GET /ws?token=gw-token HTTP/1.1\r\nHost: x\r\n" + upgrade, false);
  EXPECT_THAT(ok, ::testing::StartsWith("HTTP/1.1 101"));
  // Two of the requests carried the token in their URL, so a log line that printed the request
  // target would fail here.
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find("gw-token"), std::string::npos) << l;
}

// A daemon whose answers show what the gateway does with each shape of result.
std::string scriptedAnswer(const json::Object& req) {
  std::string m = json::GetString(req, "method");
  // Three kinds of element: an object without a location gets one, an object with an old
  // nodeLocation has it overwritten, and the number 7 must pass through as it is.
  if (m == "agent.list") return FakeKorvid::Reply(req, R"("result":[{"id":"a1"},{"id":"a2","nodeLocation":"old"},7])");
  // Objects under managed and attachable are tagged with the node's location. The string "x",
  // opencodeFiles and count must come out unchanged.
  if (m == "session.catalog") {
    return FakeKorvid::Reply(
        req, R"("result":{"managed":[{"id":"m"}],"attachable":[{"pid":1},"x"],"opencodeFiles":[{"f":1}],"count":2})");
  }
  // Echoes the params, so the phone's answer shows what the gateway passed on: everything except
  // nodeId.
  if (m == "conversation.send") return FakeKorvid::Reply(req, "\"result\":" + json::Marshal(*json::Get(req, "params")));
  if (m == "agent.stop") return FakeKorvid::Reply(req, R"("error":{"code":-32602,"message":"agentId is required"})");
  // Neither a result nor an error. The gateway then answers with jsonrpc and id alone, which is
  // why the expected rest of that answer is just "}".
  if (m == "system.info") return FakeKorvid::Reply(req, R"("other":1)");
  if (m == "agent.remove") return "";  // never answered
  return FakeKorvid::Reply(req, R"("error":{"code":-32601,"message":"method not found: )" + m + "\"}");
}

// Covers one call for each shape of daemon answer, then looks at what the daemon itself was sent.
TEST_F(GatewayTest, ForwardsToTheNamedNodeAndTagsLists) {
  FakeKorvid daemon(scriptedAnswer);
  ServerOptions so;
  // Short enough that the unanswered agent.remove fails quickly; the figure also appears in the
  // expected text, "timeout after 300ms".
  so.forwardTimeout = 300ms;
  start(so);
  std::string id = addNode("box", "127.0.0.1", daemon.Port());
  // Connect returns an error object that is false on success, so ASSERT_FALSE means the node is
  // connected from here on. The node "idle" is left unconnected on purpose.
  ASSERT_FALSE(manager_->Connect(id));
  std::string idle = addNode("idle", "127.0.0.1", 1);
  auto p = phone();
  ASSERT_TRUE(p);

  // Marshal sorts keys by default, so this reads displayName, host, nodeId, and in the catalog
  // case nodeLocation stands before pid.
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
  // The assertions below read requests 0 (agent.list) and 2 (conversation.send), so fewer than
  // three would index past the end.
  ASSERT_GE(reqs.size(), 3u);
  // The phone sent nothing but nodeId; with that removed, the daemon still gets an empty object
  // and not a missing field.
  EXPECT_EQ(json::Marshal(*json::Get(reqs[0], "params")), "{}");
  EXPECT_EQ(json::Marshal(*json::Get(reqs[2], "params")), R"({"agentId":"a1","message":"\u003chi\u003e"})");
  // The third call on this link has id 3, although the phone used id 1 for each of its requests.
  EXPECT_EQ(json::Marshal(*json::Get(reqs[2], "id")), "3");
  // The first 28 characters end just inside the next key: "r" begins result, where a failure would
  // show "e" for error. They also show the phone's string id restored.
  EXPECT_EQ(p->Call(R"({"jsonrpc":"2.0","id":"p","method":"agent.list","params":{"nodeId":")" + id + "\"}}").substr(0, 28),
            R"({"jsonrpc":"2.0","id":"p","r)");
}

// Follows three daemon events through the manager and Broadcast to two phones, and compares each
// event as a whole.
TEST_F(GatewayTest, NodeEventsReachEveryPhoneStampedAndSanitised) {
  FakeKorvid daemon(scriptedAnswer);
  start();
  std::string id = addNode("box", "127.0.0.1", daemon.Port());
  ASSERT_FALSE(manager_->Connect(id));
  auto a = phone();
  auto b = phone();
  ASSERT_TRUE(a && b);
  // A completed dial does not yet mean the client is in the server's table, and a broadcast
  // reaches just those that are. Without this wait a phone could miss the first event.
  ASSERT_TRUE(WaitFor([&] { return server_->ClientCount() == 2; }));
  // The daemon's own nodeId, "theirs", must be replaced by the gateway's id for the node.
  daemon.Emit(R"({"jsonrpc":"2.0","method":"conversation.message","params":{"agentId":"x","nodeId":"theirs","text":"╭─ok─╮ → done"}})");
  // Params that are not an object are dropped and replaced by one that holds just the nodeId.
  daemon.Emit(R"({"jsonrpc":"2.0","method":"client.connected","params":"odd"})");
  daemon.Emit(R"({"jsonrpc":"2.0","method":"agent.status_changed","params":{"text":"╭─"}})");
  for (Phone* p : {a.get(), b.get()}) {
    ASSERT_TRUE(p->WaitEvents([](const auto& evs) { return evs.size() >= 3; }));
    auto evs = p->Events();
    // The expected text goes through sanitizeStatusLine and json::Quote, so this checks that the
    // rewrite is applied, not what its rules are.
    EXPECT_EQ(json::Marshal(evs[0]),
              R"({"jsonrpc":"2.0","method":"conversation.message","params":{"agentId":"x","nodeId":")" + id +
                  R"(","text":)" + json::Quote(sanitizeStatusLine("╭─ok─╮ → done")) + "}}");
    EXPECT_EQ(json::Marshal(evs[1]), R"({"jsonrpc":"2.0","method":"client.connected","params":{"nodeId":")" + id + "\"}}");
    // Only the two conversation message events have their text rewritten.
    EXPECT_EQ(json::Marshal(evs[2]),
              R"({"jsonrpc":"2.0","method":"agent.status_changed","params":{"nodeId":")" + id + R"(","text":"╭─"}})");
  }
  // Destroying the phone ends its connection, and the server has to notice and take it out of the
  // client table.
  a.reset();
  ASSERT_TRUE(WaitFor([&] { return server_->ClientCount() == 1; }));
}

// Walks the node methods in one session, so the order counts: the list is compared before the
// renames and removals, and later checks rely on what the cases changed.
TEST_F(GatewayTest, NodeMethods) {
  common::LogCapture logs;
  // Three shapes of agent.list answer: a bare array and an object with an agents array both count
  // 3, while agents:3 is no list and counts 0.
  FakeKorvid three([](const json::Object& req) { return FakeKorvid::Reply(req, R"("result":[{},{},{}])"); });
  FakeKorvid wrapped([](const json::Object& req) { return FakeKorvid::Reply(req, R"("result":{"agents":[{},{},{}]})"); });
  FakeKorvid odd([](const json::Object& req) { return FakeKorvid::Reply(req, R"("result":{"agents":3})"); });
  start();
  std::string b = addNode("b", "127.0.0.1", three.Port());
  std::string a = addNode("a", "localhost", wrapped.Port());
  // Nothing listens at c's port ("::1" is dialled at 127.0.0.1, where the daemons listen).
  std::string c = addNode("c", "::1", common::FreeLoopbackPort());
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
  // a and b have 3 agents each and are both connected, so the name decides between them. The other
  // three count 0, and among them the connected d stands before c and r.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "d", "c", "r"}));
  // Compared in insertion order, so this fixes the order in which the server writes the fields of
  // a row; the comparisons without AsInserted see sorted keys.
  EXPECT_EQ(json::Marshal((*nodes)[0], json::KeyOrder::AsInserted),
            R"({"id":")" + a + R"(","name":"a","host":"localhost","status":"connected","location":{"type":"local","host":"localhost","displayLocation":"localhost"},"agentCount":3})");
  EXPECT_EQ(json::GetInt((*nodes)[2].get_object(), "agentCount"), 0);
  // The loopback address is shown as localhost, while host keeps what the user entered.
  EXPECT_EQ(json::Marshal(*json::GetObject((*nodes)[3].get_object(), "location")),
            R"({"displayLocation":"localhost","host":"::1","type":"local"})");
  EXPECT_EQ(json::GetInt((*nodes)[3].get_object(), "agentCount"), 0);
  EXPECT_EQ(json::GetString((*nodes)[4].get_object(), "status"), "disconnected");
  // A node with an ssh alias is shown as the alias followed by the host in parentheses.
  EXPECT_EQ(json::Marshal(*json::GetObject((*nodes)[4].get_object(), "location")),
            R"x({"displayLocation":"lab (10.0.0.9)","host":"10.0.0.9","type":"remote"})x");

  // A missing host and a host of the wrong type get the same answer. The limit is inclusive: 4096
  // bytes pass, and the 4097 used here is the first length refused. Two cases have lasting
  // effects, the rename of c to c2 and the removal of r, and the checks after the loop look for
  // both.
  struct Case {
    std::string method;
    json::Object params;
    std::string want;
  } cases[] = {
      {"node.add", {{"name", "x"}}, R"("error":{"code":-32602,"message":"host is required"}})"},
      {"node.add", {{"host", 5}}, R"("error":{"code":-32602,"message":"host is required"}})"},
      {"node.add", {{"host", "h"}, {"token", std::string(70000, 't')}},
       R"x("error":{"code":-32602,"message":"token is too long (at most 4096 bytes)"}})x"},
      {"node.add", {{"host", "h"}, {"sshAlias", std::string(4097, 'a')}},
       R"x("error":{"code":-32602,"message":"sshAlias is too long (at most 4096 bytes)"}})x"},
      {"node.add", {{"host", "h"}, {"sshKeyPath", std::string(4097, 'k')}},
       R"x("error":{"code":-32602,"message":"sshKeyPath is too long (at most 4096 bytes)"}})x"},
      {"node.add", {{"host", std::string(4097, 'h')}},
       R"x("error":{"code":-32602,"message":"host is too long (at most 4096 bytes)"}})x"},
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
  // Five nodes were added and r was removed. The count comes from the file, so the removal was
  // saved and the refused node.add calls stored nothing.
  EXPECT_EQ(saved->size(), 4u);

  // Ports only from numbers, fractions dropped.
  struct Port {
    // A string is not a number and falls back to 22, 2222.7 becomes 2222, 1e300 is too large for a
    // port and falls back to 22, and the null entry stands for a request without sshPort.
    json::Value given;
    int want;
  } ports[] = {{json::Value("2222"), 22}, {json::Value(2222.7), 2222}, {json::Value(1e300), 22}, {json::Value(), 22}};
  for (const auto& pc : ports) {
    // korvidPort follows the same rule: 7000.9 is stored as 7000.
    json::Object params{{"host", "10.1.1.1"}, {"korvidPort", 7000.9}};
    if (!pc.given.is_null()) params["sshPort"] = pc.given;
    auto added = json::ParseObject(call(*p, "node.add", params));
    ASSERT_TRUE(added.ok());
    std::string nid = json::GetString(*json::GetObject(*added, "result"), "nodeId");
    auto n = manager_->GetRegistry().Get(nid);
    ASSERT_TRUE(n) << json::Marshal(*added);
    EXPECT_EQ(n->SSHPort, pc.want) << json::Marshal(pc.given);
    EXPECT_EQ(n->KorvidPort, 7000);
    // Its connect fails (no forward here): "disconnected", then "error" with why, which the
    // node's record in node.list carries as well.
    ASSERT_TRUE(p->WaitEvents([&](const auto& evs) { return statuses(evs, nid).size() == 2; }));
    // node.add itself reports "disconnected", and the connect it starts in the background then
    // reports "error". Two events are awaited first, so the comparison cannot run between them.
    EXPECT_EQ(statuses(p->Events(), nid), (std::vector<std::string>{"disconnected", "error"}));
    // The log line and the event come from background work in no order the test can rely on, so
    // the line is waited for separately.
    ASSERT_TRUE(WaitFor([&] { return logs.Contains("auto-connect node " + nid + ": ssh tunnel: "); }));
    auto list = json::ParseObject(call(*p, "node.list", {}));
    ASSERT_TRUE(list.ok());
    for (const auto& row : *json::GetArray(*list, "result")) {
      if (json::GetString(row.get_object(), "id") != nid) continue;
      EXPECT_EQ(json::GetString(row.get_object(), "status"), "error");
      EXPECT_EQ(json::GetString(row.get_object(), "error"), "ssh tunnel: no forwards in this test");
    }
  }
  // An event has an error text exactly when its status is "error". This runs before the
  // node.connect calls below, because c is a local node and its failure does not come from the
  // tunnel factory, so its text differs.
  for (const auto& ev : p->Events()) {
    const json::Object* params = json::GetObject(ev, "params");
    if (json::GetString(*params, "status") == "error") {
      EXPECT_EQ(json::GetString(*params, "error"), "ssh tunnel: no forwards in this test");
    } else {
      EXPECT_EQ(params->count("error"), 0u);
    }
  }

  // node.connect answers at once and reports the outcome as an event.
  for (const auto& [id, want] : {std::pair{b, "connected"}, {c, "error"}}) {
    EXPECT_EQ(call(*p, "node.connect", {{"nodeId", id}}),
              R"({"jsonrpc":"2.0","id":1,"result":{"ok":true,"message":"connecting"}})" "\n");
    ASSERT_TRUE(p->WaitEvents([&, id = id](const auto& evs) { return statuses(evs, id).size() == 1; })) << want;
    EXPECT_EQ(statuses(p->Events(), id), std::vector<std::string>{want});
  }
  ASSERT_TRUE(WaitFor([&] { return logs.Contains("connect node " + c + ": "); }));
}

// A stored token too long for any request header (this one came from an older store) fails its
// own node's dial; the process and the other nodes go on.
TEST_F(GatewayTest, ADaemonTokenThatCannotBeSentFailsOnlyItsNode) {
  common::LogCapture logs;
  FakeKorvid daemon([](const json::Object& req) { return FakeKorvid::Reply(req, R"("result":[])"); });
  start();
  // node.add refuses tokens over 4096 bytes, so the entry is put in through the manager directly.
  std::string longToken = addNode("long", "127.0.0.1", daemon.Port(), std::string(70000, 't'));
  // The same daemon and port as the other node, so the token is the one difference that can
  // explain the failure.
  std::string fine = addNode("fine", "127.0.0.1", daemon.Port());
  manager_->ConnectAll();
  auto reg = [&](const std::string& id) { return manager_->GetRegistry().Get(id); };
  ASSERT_TRUE(WaitFor([&] { return reg(fine)->GetStatus() == node::Status::Connected; }));
  // The connect gives up after its third attempt; the 20ms retry step from fastManager keeps that
  // short.
  ASSERT_TRUE(WaitFor([&] { return logs.Contains("connect node " + longToken + ": failed after 3 attempts"); }));
  EXPECT_EQ(reg(longToken)->GetStatus(), node::Status::Error);
  EXPECT_TRUE(logs.Contains("websocket handshake: "));
  // A phone that joins afterwards is still served, which shows that the failure stayed with its
  // node.
  auto p = phone();
  ASSERT_TRUE(p);
  EXPECT_THAT(call(*p, "rpc.ping", {}), ::testing::HasSubstr("\"result\""));
}

// Hands back what it was asked to probe; hosts whose name ends in 7 run a daemon.
struct RecordingProber : HostProber {
  // Returns one result per host in the order given, as the interface requires. h07 and h17 are
  // reported as found. The name must not be empty, since its last character is read.
  std::vector<ProbeResult> Probe(const std::vector<nodecfg::SSHHost>& hosts) override {
    std::vector<ProbeResult> out;
    std::lock_guard lock(mu);
    for (const auto& h : hosts) {
      probed.push_back(h.Name);
      out.push_back({h.Name.back() == '7', "id-" + h.Name});
    }
    return out;
  }
  // Covers probed while Probe runs on the gateway's side. The test reads probed without it, after
  // the node.discover answer has arrived and the probing is over.
  std::mutex mu;
  std::vector<std::string> probed;
};

// Has three parts: discovery from an ssh configuration, the checks on node.add and node.rename,
// and the events that follow node.deploy and node.restart.
TEST_F(GatewayTest, DiscoverDeployAndRestart) {
  common::LogCapture logs;
  // The gateway runs inside this process and finds the ssh configuration through HOME, so HOME
  // points at the test's directory until both node.discover calls are done.
  std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", dir_.c_str(), 1);
  std::string sshConfig = "Host known\n  HostName 10.9.9.9\nHost lab\n  HostName 10.7.7.7\n";
  for (int i = 0; i < 25; ++i) sshConfig += fmt::format("Host h{:02}\n  HostName 10.0.1.{}\n  Port {}\n", i, i, 2200 + i);
  ASSERT_FALSE(common::fs::MkdirAll(dir_ + "/.ssh", 0700));
  ASSERT_FALSE(common::fs::WriteFileAtomic(dir_ + "/.ssh/config", sshConfig, 0600));
  auto prober = std::make_shared<RecordingProber>();
  ServerOptions so;
  so.prober = prober;
  start(so);
  std::string remote = addNode("r", "10.9.9.9", 7373);
  nodecfg::NodeEntry aliased;
  aliased.Host = "10.8.8.8";
  aliased.SSHAlias = "lab";
  manager_->Add(aliased);
  std::string local = addNode("l", "127.0.0.1", 1);
  auto p = phone();
  ASSERT_TRUE(p);

  // Registered hosts and aliases are left out; 25 candidates, the first 20 probed.
  auto found = json::ParseObject(call(*p, "node.discover", {}));
  ASSERT_TRUE(found.ok());
  // scanned counts the 25 candidates, not the 20 that were probed. The id comes from the prober,
  // the other fields from the configuration.
  EXPECT_EQ(json::Marshal(*json::Get(*found, "result"), json::KeyOrder::AsInserted),
            R"({"scanned":25,"found":[{"id":"id-h07","name":"h07","host":"10.0.1.7","sshAlias":"h07","sshPort":2207},)"
            R"({"id":"id-h17","name":"h17","host":"10.0.1.17","sshAlias":"h17","sshPort":2217}]})");
  // The cut keeps the order of the file: the first 20 are h00 to h19, and h20 to h24 are not
  // probed.
  ASSERT_EQ(prober->probed.size(), 20u);
  EXPECT_EQ(prober->probed.front(), "h00");
  EXPECT_EQ(prober->probed.back(), "h19");
  // A single line of more than 70000 bytes is too long for the configuration reader. The failure
  // must reach the phone as an error, not as an empty list of hosts.
  ASSERT_FALSE(common::fs::WriteFileAtomic(dir_ + "/.ssh/config", "Host a\nHostName " + std::string(70000, 'x') + "\n", 0600));
  EXPECT_THAT(call(*p, "node.discover", {}),
              ::testing::StartsWith(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"parse ssh config: scan ssh config: )"));
  ::setenv("HOME", oldHome.c_str(), 1);

  // A host or alias that begins with a dash would be taken by ssh as an option, so both are
  // refused. A port that is a number but out of range, such as 0 or 70000, is an error and does
  // not fall back to the default. For node.rename the length is checked before the node is looked
  // up: the unknown id "nope" with a 6144 byte name gets the length error.
  struct Case {
    std::string method;
    json::Object params;
    std::string want;
  } cases[] = {
      {"node.deploy", {{"nodeId", "nope"}}, R"("error":{"code":-32000,"message":"node \"nope\" not found"}})"},
      {"node.restart", {{"nodeId", "nope"}}, R"("error":{"code":-32000,"message":"node \"nope\" not found"}})"},
      {"node.add", {{"host", "-oProxyCommand=touch M"}}, R"("error":{"code":-32602,"message":"invalid host"}})"},
      {"node.add", {{"host", "h\tx"}}, R"("error":{"code":-32602,"message":"invalid host"}})"},
      {"node.add", {{"host", "h"}, {"sshAlias", "-F/tmp/x"}}, R"("error":{"code":-32602,"message":"invalid host"}})"},
      {"node.add", {{"host", "h"}, {"sshPort", 0}}, R"("error":{"code":-32602,"message":"sshPort must be between 1 and 65535"}})"},
      {"node.add", {{"host", "h"}, {"korvidPort", 70000}},
       R"("error":{"code":-32602,"message":"korvidPort must be between 1 and 65535"}})"},
      {"node.add", {{"host", "h"}, {"name", std::string(6 * 1024, 'n')}},
       R"x("error":{"code":-32602,"message":"name is too long (at most 4096 bytes)"}})x"},
      {"node.rename", {{"nodeId", "nope"}, {"name", std::string(6 * 1024, 'n')}},
       R"x("error":{"code":-32602,"message":"name is too long (at most 4096 bytes)"}})x"},
  };
  for (const auto& k : cases) EXPECT_EQ(call(*p, k.method, k.params), "{\"jsonrpc\":\"2.0\",\"id\":1," + k.want + "\n") << k.method;
  // No host name, IPv4 or IPv6 address: a port or an interface inside, a label past 63 bytes,
  // an empty label, a path, an escape, a fragment, an address out of range.
  for (const std::string& host : std::vector<std::string>{"127.0.0.1:", "127.0.0.1:22", "[::1]:22", "fe80::1%lo",
                                                         std::string(300, 'a'), "a..b", "h/p", "%00", "127.0.0.1#x",
                                                         "127.0.0.300"}) {
    EXPECT_EQ(call(*p, "node.add", {{"host", host}}),
              R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid host"}})" "\n")
        << host;
  }
  // The three nodes added at the start of the test; none of the refused requests left an entry
  // behind.
  EXPECT_EQ(manager_->GetRegistry().List().size(), 3u);

  // Follow-ups report through events; without an executable the deploy fails at once.
  EXPECT_EQ(call(*p, "node.deploy", {{"nodeId", remote}, {"remoteDir", 5}}),
            R"({"jsonrpc":"2.0","id":1,"result":{"ok":true,"message":"deploy started"}})" "\n");
  ASSERT_TRUE(p->WaitEvents([&](const auto& evs) { return statuses(evs, remote).size() == 2; }));
  EXPECT_EQ(statuses(p->Events(), remote), (std::vector<std::string>{"deploying", "error"}));
  ASSERT_TRUE(WaitFor([&] { return logs.Contains("deploy node " + remote + ": no korvid binary embedded"); }));
  // Restarting a local node is not supported, but that is found out in the follow-up: the request
  // is answered with ok, and "deploying" and then "error" come as events.
  EXPECT_EQ(call(*p, "node.restart", {{"nodeId", local}}),
            R"({"jsonrpc":"2.0","id":1,"result":{"ok":true,"message":"restart started"}})" "\n");
  ASSERT_TRUE(p->WaitEvents([&](const auto& evs) { return statuses(evs, local).size() == 2; }));
  EXPECT_EQ(statuses(p->Events(), local), (std::vector<std::string>{"deploying", "error"}));
  std::vector<std::string> errors;
  for (const auto& ev : p->Events()) {
    const json::Object* params = json::GetObject(ev, "params");
    if (params && params->count("error")) errors.push_back(json::GetString(*params, "error"));
  }
  // The order is certain because the test waits for the deploy's error before it asks for the
  // restart.
  EXPECT_EQ(errors, (std::vector<std::string>{"no korvid binary embedded", "local node restart is not supported"}));
}

// The three methods that ask every node are run with no nodes, with one unreachable node, and with
// three that answer in different shapes beside it.
TEST_F(GatewayTest, FanOutGathersEveryNodeAndReportsEachFailure) {
  start();
  auto p = phone();
  ASSERT_TRUE(p);
  // With no nodes both fields are empty arrays, neither null nor absent.
  EXPECT_EQ(call(*p, "session.list_all", {}), R"({"jsonrpc":"2.0","id":1,"result":{"errors":[],"items":[]}})" "\n");
  EXPECT_EQ(call(*p, "session.catalog_all", {}), R"({"jsonrpc":"2.0","id":1,"result":{"errors":[],"items":[]}})" "\n");
  auto health = p->Request("system.health");
  const json::Object* hr = json::GetObject(health, "result");
  ASSERT_NE(hr, nullptr) << json::Marshal(health);
  // With no nodes at all the gateway counts as healthy.
  EXPECT_EQ(json::GetString(*hr, "status"), "healthy");
  EXPECT_EQ(json::Marshal(*json::Get(*hr, "nodes")), "{}");
  auto stamp = common::ParseRFC3339(json::GetString(*hr, "timestamp"));
  EXPECT_TRUE(stamp.ok()) << json::GetString(*hr, "timestamp");
  // This node is never connected. It is the failing one in each fan-out below until it is removed.
  std::string d = addNode("d", "127.0.0.1", 1);
  // hr points into health, which the next line replaces, so it is cleared first to leave no stale
  // pointer.
  hr = nullptr;
  health = p->Request("system.health");
  // No node is up, so the status is "down". Entries are keyed by node name, not by id, and a node
  // that was not asked has latency 0. The comparison stops at uptime_seconds, whose value changes.
  EXPECT_THAT(json::Marshal(*json::Get(health, "result"), json::KeyOrder::AsInserted),
              ::testing::StartsWith(R"({"status":"down","nodes":{"d":{"status":"disconnected","latency_ms":0,"agents":0}},"uptime_seconds":)"));

  // Builds a daemon script from three fixed results: one for session.list, one for session.catalog
  // and one for every other method, here the agent count. The inner lambda copies the strings,
  // because it outlives this call.
  auto answers = [](std::string list, std::string catalog, std::string agents) {
    return [=](const json::Object& req) {
      std::string m = json::GetString(req, "method");
      const std::string& r = m == "session.list" ? list : m == "session.catalog" ? catalog : agents;
      return FakeKorvid::Reply(req, "\"result\":" + r);
    };
  };
  // The well-formed node: the entry's own nodeId "theirs" must be overwritten, the 5 in processes
  // is dropped for not being an object, and agents counts 3.
  FakeKorvid a(answers(R"({"processes":[{"pid":1,"nodeId":"theirs"},5],"count":2})", R"({"managed":[{"id":"m"}]})",
                       "[{},{},{}]"));
  // processes is present but no array, and is reported as missing. A catalog of 5 is invalid as a
  // whole, yet the agents object still counts 2.
  FakeKorvid b(answers(R"({"processes":"no"})", "5", R"({"agents":[1,2]})"));
  // A list that is an array and not an object is invalid. In the catalog the 7 under managed is
  // treated as an empty group, and the rest of the answer is kept.
  FakeKorvid c(answers("[]", R"({"attachable":[{"x":1}],"opencodeFiles":[{"f":2}],"managed":7})", "[]"));
  std::string ia = addNode("a", "127.0.0.1", a.Port());
  std::string ib = addNode("b", "127.0.0.1", b.Port());
  std::string ic = addNode("c", "127.0.0.1", c.Port());
  for (const auto& id : {ia, ib, ic}) ASSERT_FALSE(manager_->Connect(id));
  // Each node's failure is one element, in no fixed order.
  auto errorsOf = [](const json::Object& reply) {
    // Keyed by node id, so that the comparison does not depend on which node answered first.
    std::map<std::string, std::string> out;
    for (const auto& e : *json::GetArray(*json::GetObject(reply, "result"), "errors")) {
      out[json::GetString(e.get_object(), "nodeId")] = json::GetString(e.get_object(), "error");
    }
    return out;
  };
  auto list = p->Request("session.list_all");
  // Just one item is left of all the answers: a's first process, under the gateway's id for a.
  EXPECT_EQ(json::Marshal(*json::Get(*json::GetObject(list, "result"), "items")),
            R"([{"nodeId":")" + ia + R"(","pid":1}])");
  EXPECT_EQ(errorsOf(list), (std::map<std::string, std::string>{
                                {ib, "missing processes in session.list response"},
                                {ic, "invalid session.list response"},
                                {d, "node \"" + d + "\" not connected"}}));
  auto cat = p->Request("session.catalog_all");
  std::map<std::string, std::string> items;
  for (const auto& it : *json::GetArray(*json::GetObject(cat, "result"), "items")) {
    items[json::GetString(it.get_object(), "nodeId")] = json::Marshal(it);
  }
  // Each catalog item has all three groups, with an empty array for one that was missing or no
  // array. b and d add no item and appear under errors.
  EXPECT_EQ(items, (std::map<std::string, std::string>{
                       {ia, R"({"attachable":[],"managed":[{"id":"m"}],"nodeId":")" + ia + R"(","opencodeFiles":[]})"},
                       {ic, R"({"attachable":[{"x":1}],"managed":[],"nodeId":")" + ic + R"(","opencodeFiles":[{"f":2}]})"}}));
  EXPECT_EQ(errorsOf(cat), (std::map<std::string, std::string>{{ib, "invalid session.catalog response"},
                                                              {d, "node \"" + d + "\" not connected"}}));
  health = p->Request("system.health");
  hr = json::GetObject(health, "result");
  ASSERT_NE(hr, nullptr);
  // Three nodes are connected and d is not: some but not all gives "degraded".
  EXPECT_EQ(json::GetString(*hr, "status"), "degraded");
  const json::Object* nodes = json::GetObject(*hr, "nodes");
  ASSERT_NE(nodes, nullptr);
  for (auto [name, agents] : {std::pair{"a", 3}, {"b", 2}, {"c", 0}}) {
    const json::Object* e = json::GetObject(*nodes, name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(json::GetString(*e, "status"), "connected") << name;
    EXPECT_EQ(json::GetInt(*e, "agents"), agents) << name;
    EXPECT_EQ(e->count("error"), 0u);
  }
  // d was the one node not connected, so removing it is enough to make the status healthy again.
  manager_->Remove(d);
  EXPECT_EQ(json::GetString(*json::GetObject(p->Request("system.health"), "result"), "status"), "healthy");
}

// Uses a real daemon process to check what the fakes cannot: the connect through node.add, events
// caused by another client, real error codes, and a process that dies during a call.
TEST_F(GatewayTest, RealDaemonEventsErrorsAndALostLink) {
  KorvidDaemon k;
  // Start returns an error text, which is empty on success.
  ASSERT_EQ(k.Start(), "");
  start();
  auto p = phone();
  ASSERT_TRUE(p);
  // node.add starts a connect by itself, so this test does not call Connect and waits for the two
  // status events instead.
  auto added = p->Request(
      "node.add", {{"name", "k"}, {"host", "127.0.0.1"}, {"korvidPort", k.Port()}, {"token", k.Token()}});
  std::string id = json::GetString(*json::GetObject(added, "result"), "nodeId");
  ASSERT_FALSE(id.empty()) << json::Marshal(added);
  ASSERT_TRUE(p->WaitEvents([&](const auto& evs) { return statuses(evs, id).size() == 2; }));
  EXPECT_EQ(statuses(p->Events(), id), (std::vector<std::string>{"disconnected", "connected"}));

  // Another client of the daemon: its arrival reaches the phone under the gateway's node id.
  auto direct = net::DialWebSocket(k.URL(), {{"Authorization", "Bearer " + k.Token()}}, {});
  ASSERT_TRUE(direct.ok()) << direct.error().Message();
  // Looks for the event among all those received, since the daemon may send others. The node id
  // must be the gateway's own.
  ASSERT_TRUE(p->WaitEvents([&](const auto& evs) {
    for (const auto& ev : evs) {
      if (json::GetString(ev, "method") == "client.connected" &&
          json::GetString(*json::GetObject(ev, "params"), "nodeId") == id) {
        return true;
      }
    }
    return false;
  }));
  (*direct)->Close();

  // A daemon error keeps the daemon's own code only inside the text.
  std::string err = errorText(p->Request("agent.restart", {{"nodeId", id}}));
  // Just the shape is checked, because the number and the message belong to the daemon.
  EXPECT_THAT(err, ::testing::MatchesRegex(R"(rpc error: map\[code:-32[0-9]+ message:.+\])"));

  // Stopped, then killed while a call waits: the call fails, the node is reported down once.
  k.Pause();
  // Written by the caller thread and read after join(), so it needs no lock.
  json::Object pending;
  std::thread caller([&] { pending = p->Request("agent.list", {{"nodeId", id}}); });
  // Makes sure that the call is really waiting when the daemon is killed. The daemon is paused
  // beforehand, so it cannot answer in the meantime.
  ASSERT_TRUE(WaitFor([&] {
    auto n = manager_->GetRegistry().Get(id);
    auto px = n ? n->GetProxy() : nullptr;
    return px && px->PendingCalls() > 0;
  }));
  k.Kill();
  caller.join();
  // The waiting call fails because the link is lost, with the same text as a call made to a node
  // that is already down, and not with a timeout.
  EXPECT_EQ(errorText(pending), "node \"" + id + "\" not connected");
  ASSERT_TRUE(p->WaitEvents([&](const auto& evs) { return statuses(evs, id).size() == 3; }));
  EXPECT_EQ(statuses(p->Events(), id).back(), "disconnected");
  EXPECT_EQ(manager_->GetRegistry().Get(id)->GetStatus(), node::Status::Disconnected);
  EXPECT_EQ(errorText(p->Request("agent.list", {{"nodeId", id}})), "node \"" + id + "\" not connected");
  // The second failed call must not report the node as down again, so the count stays at 3.
  EXPECT_EQ(statuses(p->Events(), id).size(), 3u);
}

// Checks the reconnect loop at its default interval, where the next test shortens the interval to
// look at the events.
TEST_F(GatewayTest, TheReconnectLoopBringsARestartedDaemonBackAtItsInterval) {
  KorvidDaemon k;
  ASSERT_EQ(k.Start(), "");
  node::ManagerOptions mo = fastManager();
  mo.healthInterval = node::ManagerOptions{}.healthInterval;  // the real one
  start({}, mo);
  std::string id = addNode("k", "127.0.0.1", k.Port(), k.Token());
  ASSERT_FALSE(manager_->Connect(id));
  manager_->StartHealthCheck();
  auto p = phone();
  ASSERT_TRUE(p);
  k.Kill();
  ASSERT_TRUE(p->WaitEvents([&](const auto& evs) { return statuses(evs, id).size() == 1; }));
  // The node's entry is not touched, so the daemon has to come back on the same port with the same
  // token for the loop to reach it.
  ASSERT_EQ(k.Start(), "");
  // The limit leaves ample room for the default interval; the wait ends as soon as the node is
  // connected.
  ASSERT_TRUE(WaitFor([&] { return manager_->GetRegistry().Get(id)->GetStatus() == node::Status::Connected; }, 180s));
  // An "rpc error: " text comes from the daemon's answer, so this shows that calls really pass
  // over the new link, beyond the status field.
  EXPECT_THAT(errorText(p->Request("agent.restart", {{"nodeId", id}})), ::testing::StartsWith("rpc error: "));
}

// Every background change of a node's status reaches the phones once: the lost link, the
// reconnect loop's failed attempts and its success.
TEST_F(GatewayTest, PhonesAreToldWhenTheReconnectLoopBringsANodeBack) {
  KorvidDaemon k;
  ASSERT_EQ(k.Start(), "");
  node::ManagerOptions mo = fastManager();
  // Short enough that several attempts can fail while the daemon is down. The expected history
  // still holds one "error": repeated failures are not reported again.
  mo.healthInterval = 50ms;
  start({}, mo);
  std::string id = addNode("k", "127.0.0.1", k.Port(), k.Token());
  ASSERT_FALSE(manager_->Connect(id));
  auto p = phone();
  ASSERT_TRUE(p);
  manager_->StartHealthCheck();
  k.Kill();
  // Past the client's re-dials, and past a reconnect attempt that failed.
  ASSERT_TRUE(p->WaitEvents([&](const auto& evs) { return statuses(evs, id).size() == 2; }));
  EXPECT_EQ(statuses(p->Events(), id), (std::vector<std::string>{"disconnected", "error"}));
  ASSERT_EQ(k.Start(), "");
  ASSERT_TRUE(p->WaitEvents([&](const auto& evs) { return statuses(evs, id).size() == 3; }));
  EXPECT_EQ(statuses(p->Events(), id), (std::vector<std::string>{"disconnected", "error", "connected"}));
  EXPECT_EQ(manager_->GetRegistry().Get(id)->GetStatus(), node::Status::Connected);
  // Answered through the new link; nothing more was reported.
  EXPECT_THAT(errorText(p->Request("agent.restart", {{"nodeId", id}})), ::testing::StartsWith("rpc error: "));
  EXPECT_EQ(statuses(p->Events(), id).size(), 3u);
}

// Uses the default options on purpose, since the expected text "timeout after 5s" comes from
// kAgentCountTimeout.
TEST_F(GatewayTest, HealthAndListWaitFiveSecondsForAStoppedDaemon) {
  KorvidDaemon up("tok-up"), stopped("tok-stopped");
  ASSERT_EQ(up.Start(), "");
  ASSERT_EQ(stopped.Start(), "");
  start();
  std::string iu = addNode("up", "127.0.0.1", up.Port(), up.Token());
  std::string is = addNode("stopped", "127.0.0.1", stopped.Port(), stopped.Token());
  for (const auto& id : {iu, is}) ASSERT_FALSE(manager_->Connect(id));
  auto p = phone();
  ASSERT_TRUE(p);
  // A paused process keeps its socket open, so the link still looks connected and just the missing
  // answer gives it away.
  stopped.Pause();
  auto health = p->Request("system.health");
  const json::Object* hr = json::GetObject(health, "result");
  ASSERT_NE(hr, nullptr) << json::Marshal(health);
  EXPECT_EQ(json::GetString(*hr, "status"), "degraded");
  const json::Object* e = json::GetObject(*json::GetObject(*hr, "nodes"), "stopped");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(json::GetString(*e, "status"), "unresponsive");
  EXPECT_EQ(json::GetString(*e, "error"), "timeout after 5s");
  // The latency covers the whole wait, so it cannot be under 5000 ms. The upper bound is wide, to
  // allow for a slow machine.
  EXPECT_GE(json::GetInt(*e, "latency_ms").value_or(0), 5000);
  EXPECT_LT(json::GetInt(*e, "latency_ms").value_or(0), 120000);
  EXPECT_EQ(json::GetInt(*e, "agents"), 0);
  const json::Object* u = json::GetObject(*json::GetObject(*hr, "nodes"), "up");
  ASSERT_NE(u, nullptr);
  // Says just that the working daemon did not time out; other answers from it are accepted.
  EXPECT_NE(json::GetString(*u, "error"), "timeout after 5s");

  auto list = p->Request("node.list");
  const json::Array* nodes = json::GetArray(list, "result");
  ASSERT_NE(nodes, nullptr) << json::Marshal(list);
  ASSERT_EQ(nodes->size(), 2u);
  // node.list shows the state of the link, which is still up, where system.health calls the same
  // node "unresponsive".
  for (const auto& n : *nodes) EXPECT_EQ(json::GetString(n.get_object(), "status"), "connected");
  stopped.Resume();
}

// node.list shows a node whose daemon was killed as calls find it, not connected, while its link
// is re-dialled; another node stays connected.
TEST_F(GatewayTest, ListShowsWhatCallsFindAfterADaemonIsKilled) {
  KorvidDaemon up("tok-up"), killed("tok-killed");
  ASSERT_EQ(up.Start(), "");
  ASSERT_EQ(killed.Start(), "");
  node::ManagerOptions mo = fastManager();
  mo.proxy.redialStep = 1h;  // the re-dials outlast the test
  start({}, mo);
  std::string iu = addNode("up", "127.0.0.1", up.Port(), up.Token());
  std::string ik = addNode("killed", "127.0.0.1", killed.Port(), killed.Token());
  for (const auto& id : {iu, ik}) ASSERT_FALSE(manager_->Connect(id));
  auto p = phone();
  ASSERT_TRUE(p);
  killed.Kill();
  // The gateway needs a moment to notice the lost link. The exact text is awaited, because a call
  // caught in the change may fail with another error first.
  ASSERT_TRUE(WaitFor([&] {
    auto r = manager_->ForwardCall(ik, "rpc.ping", nullptr, 30s);
    return !r.ok() && r.error().Message() == "node \"" + ik + "\" not connected";
  }));
  auto list = p->Request("node.list");
  const json::Array* nodes = json::GetArray(list, "result");
  ASSERT_NE(nodes, nullptr) << json::Marshal(list);
  // Looked up by id, since the order of the rows depends on status and agent counts.
  std::map<std::string, std::string> status;
  for (const auto& n : *nodes) status[json::GetString(n.get_object(), "id")] = json::GetString(n.get_object(), "status");
  EXPECT_EQ(status[iu], "connected");
  EXPECT_EQ(status[ik], "disconnected");
  // The node is removed while its link still has an hour-long re-dial step ahead of it; the
  // removal has to succeed in that state.
  ASSERT_FALSE(manager_->Remove(ik));
}

// A phone on a plain socket with a small receive window; it completes the handshake and then
// reads only what the test asks for.
int rawPhone(uint16_t port) {
  // The second argument asks for the small receive window, so unread data soon backs up towards
  // the gateway. The descriptor belongs to the caller, who closes it; -1 means that the dial
  // failed.
  int fd = common::DialLoopback(port, 4096);
  if (fd < 0) return -1;
  std::string req =
      "GET /ws HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer gw-token\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string head;
  // Read one byte at a time, so that nothing after the blank line is consumed: frames may follow
  // the response head directly.
  char ch;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &ch, 1, 0) == 1) head.push_back(ch);
  EXPECT_THAT(head, ::testing::StartsWith("HTTP/1.1 101"));
  return fd;
}

// One phone reads nothing while another reads normally. The first must be closed and the second
// must get every event in order.
TEST_F(GatewayTest, AStalledPhoneIsDroppedAndHoldsUpNobody) {
  FakeKorvid daemon(scriptedAnswer);
  ServerOptions so;
  // Shortens the default write timeout, so that the stalled phone is closed without a long wait.
  so.ws.writeTimeout = 500ms;
  start(so);
  std::string id = addNode("box", "127.0.0.1", daemon.Port());
  ASSERT_FALSE(manager_->Connect(id));
  auto p = phone();
  ASSERT_TRUE(p);
  int stalled = rawPhone(gw_->Port());
  ASSERT_GE(stalled, 0);
  ASSERT_TRUE(WaitFor([&] { return server_->ClientCount() == 2; }));
  // About 10 MiB of text in nearly ten times kMaxQueuedMessages events, far more than a phone that
  // does not read can leave waiting.
  constexpr int kEvents = 10000;
  const std::string text(1024, 'a');
  for (int i = 0; i < kEvents; ++i) {
    // Doubled braces are how fmt writes a literal brace; just the two single pairs are filled in.
    daemon.Emit(fmt::format(R"({{"jsonrpc":"2.0","method":"conversation.message","params":{{"seq":{},"text":"{}"}}}})",
                            i, text));
  }
  ASSERT_TRUE(p->WaitEvents([&](const auto& evs) { return evs.size() >= kEvents; }));
  auto evs = p->Events();
  ASSERT_EQ(evs.size(), static_cast<size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) {
    // Event i carries seq i, which together with the exact count rules out lost, doubled and
    // reordered events.
    ASSERT_EQ(json::GetInt(*json::GetObject(evs[i], "params"), "seq"), i);
  }
  ASSERT_TRUE(WaitFor([&] { return server_->ClientCount() == 1; }));
  EXPECT_EQ(p->Request("rpc.ping").count("result"), 1u);
  ::close(stalled);
}

// Checks both sides of the read deadline: requests do not extend it for a phone that ignores
// pings, and pongs do extend it while a long request is being served.
TEST_F(GatewayTest, OnlyPongsKeepAPhoneAndABusyPhonesPongsCount) {
  // agent.remove takes 3s, three times the read timeout set below, so the request outlasts the
  // deadline if pongs are not read in the meantime.
  FakeKorvid daemon([](const json::Object& req) {
    if (json::GetString(req, "method") == "agent.remove") std::this_thread::sleep_for(3s);
    return FakeKorvid::Reply(req, R"("result":"late")");
  });
  ServerOptions so;
  // With a ping every 200ms and a deadline of 1s, a phone that answers renews its deadline about
  // five times over, so one slow pong does no harm.
  so.ws.pingInterval = 200ms;
  so.ws.readTimeout = 1s;
  start(so);
  std::string id = addNode("box", "127.0.0.1", daemon.Port());
  ASSERT_FALSE(manager_->Connect(id));
  auto p = phone();
  ASSERT_TRUE(p);
  // Reads everything, answers no ping, keeps sending requests: it goes all the same.
  int deaf = rawPhone(gw_->Port());
  ASSERT_GE(deaf, 0);
  ASSERT_TRUE(WaitFor([&] { return server_->ClientCount() == 2; }));
  // Shared between the two threads, hence atomic. The asker also stops by itself once a send
  // fails.
  std::atomic<bool> stop{false};
  std::thread asker([&] {
    // A masked text frame (the mask is zero, so the payload goes as it stands).
    const std::string req = R"({"jsonrpc":"2.0","id":1,"method":"rpc.ping"})";
    // 0x81 is a final text frame. The second byte is the mask bit plus the length, which works for
    // payloads up to 125 bytes: this request has 44, so the byte is 0xAC. The four zero bytes are
    // the mask.
    std::string frame = {'\x81', static_cast<char>(0x80 | req.size()), 0, 0, 0, 0};
    frame += req;
    while (!stop && ::send(deaf, frame.data(), frame.size(), MSG_NOSIGNAL) > 0) std::this_thread::sleep_for(100ms);
  });
  bool closed = false;
  // Reads on this thread while the asker sends, so the phone is not dropped for failing to read;
  // the missing pongs are the one thing wrong with it.
  std::string got = common::ReadUntilClosed(deaf, 120s, &closed);
  // The asker is stopped and joined before the descriptor is closed, so that it cannot send on a
  // number that has been reused.
  stop = true;
  asker.join();
  EXPECT_TRUE(closed);
  // Its requests were answered up to the end, so they were received and still did not extend the
  // deadline.
  EXPECT_THAT(got, ::testing::HasSubstr(R"("result":{"ok":true)"));
  ::close(deaf);
  ASSERT_TRUE(WaitFor([&] { return server_->ClientCount() == 1; }));
  // A request that takes longer than the read deadline: the phone's pongs are read meanwhile.
  EXPECT_EQ(call(*p, "agent.remove", {{"nodeId", id}}), R"({"jsonrpc":"2.0","id":1,"result":"late"})" "\n");
  EXPECT_EQ(server_->ClientCount(), 1);
  EXPECT_EQ(p->Request("rpc.ping").count("result"), 1u);
}

}  // namespace
}  // namespace korvane::ws

namespace korvane::ws {
namespace {

// First without any hooks, when each method answers with its own error, then with a restart hook
// that fails.
TEST_F(GatewayTest, RestartAndUpgradeMethods) {
  start();
  auto p = phone();
  ASSERT_TRUE(p);
  EXPECT_EQ(errorText(p->Request("gateway.restart")), "gateway restart not configured");
  EXPECT_EQ(errorText(p->Request("package.upgrade.check")), "package upgrade not configured");
  EXPECT_EQ(errorText(p->Request("package.upgrade.apply")), "package upgrade not configured");

  common::LogCapture log;
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> calls;
  // The hook returns an error in place of restarting, so the test process goes on and the failure
  // can be found in the log. It captures locals by reference, so it must have run before the test
  // ends.
  server_->SetGatewayRestartFunc([&] {
    std::lock_guard lock(mu);
    calls.push_back(std::chrono::steady_clock::now());
    return common::Error::New("boom");
  });
  // Taken before the request is sent, so the measured time cannot come out shorter than the real
  // delay.
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(p->Call(R"({"jsonrpc":"2.0","id":7,"method":"gateway.restart"})"),
            "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"ok\":true,\"message\":\"restarting gateway\"}}\n");
  // This line is logged after the hook has returned, so calls is complete when it is read below.
  ASSERT_TRUE(WaitFor([&] { return log.Contains("gateway restart failed: boom"); }));
  std::lock_guard lock(mu);
  ASSERT_EQ(calls.size(), 1u);
  // The hook waits its half second after the answer, which came after the question.
  EXPECT_GE(calls[0] - asked, kRestartDelay);
  // The gateway goes on serving the same phone.
  EXPECT_EQ(json::GetBool(*json::GetObject(p->Request("rpc.ping"), "result"), "ok"), true);
}

// Answers what the test set and counts the applies.
struct ScriptedUpgrade : UpgradeService {
  // Both results start as errors, so a call the test has not prepared for fails with the text
  // "unset".
  common::Result<json::Object> check = common::Error::New("unset");
  common::Result<json::Object> applied = common::Error::New("unset");
  // Raised on the gateway's side and read by the test, hence atomic.
  std::atomic<int> applies{0};
  common::Result<json::Object> Check() override { return check; }
  common::Result<json::Object> ApplyWithoutRestart() override {
    ++applies;
    return applied;
  }
};

TEST_F(GatewayTest, UpgradeMethodsAnswerFromTheService) {
  start();
  auto p = phone();
  ASSERT_TRUE(p);
  auto svc = std::make_shared<ScriptedUpgrade>();
  // The service is set while the server is running and a phone is connected, and it applies to
  // that phone's next request.
  server_->SetUpgradeService(svc);
  const json::Object checked{{"currentVersion", "v1.0.12"}, {"hasUpdate", true}};
  const json::Object upgraded{{"previousVersion", "v1.0.12"}, {"upgradedNodes", json::Array{}}};

  svc->check = common::Error::New("fetch manifest: http 404");
  // The service's error text reaches the phone unchanged, under code -32000.
  EXPECT_EQ(p->Call(R"({"jsonrpc":"2.0","id":2,"method":"package.upgrade.check"})"),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"fetch manifest: http 404"}})" "\n");
  svc->check = checked;
  EXPECT_EQ(p->Call(R"({"jsonrpc":"2.0","id":3,"method":"package.upgrade.check"})"),
            R"({"jsonrpc":"2.0","id":3,"result":{"currentVersion":"v1.0.12","hasUpdate":true}})" "\n");

  // A failing upgrade, then one that worked while no restart is set up: neither restarts.
  svc->applied = common::Error::New("korvid asset not found for linux/amd64");
  EXPECT_EQ(errorText(p->Request("package.upgrade.apply")), "korvid asset not found for linux/amd64");
  svc->applied = upgraded;
  // The upgrade itself succeeds, but without a restart hook the phone is given that error instead
  // of the result. The count of 2 below shows that the upgrade was applied all the same.
  EXPECT_EQ(errorText(p->Request("package.upgrade.apply")), "gateway restart not configured");
  EXPECT_EQ(svc->applies.load(), 2);

  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> calls;
  server_->SetGatewayRestartFunc([&] {
    std::lock_guard lock(mu);
    calls.push_back(std::chrono::steady_clock::now());
    return common::Error();
  });
  // With the hook now in place, a failed upgrade must answer with its error and leave the gateway
  // running.
  svc->applied = common::Error::New("upgrade gateway binary: sha256 mismatch: got a want b");
  EXPECT_EQ(errorText(p->Request("package.upgrade.apply")), "upgrade gateway binary: sha256 mismatch: got a want b");
  svc->applied = upgraded;
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(p->Call(R"({"jsonrpc":"2.0","id":4,"method":"package.upgrade.apply"})"),
            R"({"jsonrpc":"2.0","id":4,"result":{"previousVersion":"v1.0.12","upgradedNodes":[]}})" "\n");
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return !calls.empty();
  }));
  std::lock_guard lock(mu);
  // A restart scheduled by the failed upgrade would come due before the rightful one. It would
  // show up as a second call, or as a first call too close to asked for the next check.
  ASSERT_EQ(calls.size(), 1u) << "a failed upgrade restarted the gateway";
  EXPECT_GE(calls[0] - asked, kRestartDelay);
}

}  // namespace
}  // namespace korvane::ws
