#include "korvid/internal/ws/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "common/exec.h"
#include "common/log.h"
#include "common/log_capture.h"
#include "common/raw_http_testing.h"
#include "korvid/internal/ws/launch.h"
#include "korvid/internal/ws/handler.h"
#include "korvid/internal/ws/ws_testutil.h"

namespace korvid::ws {
namespace {

using namespace std::chrono_literals;
namespace net = common::net;
using ::testing::HasSubstr;

class FakeManager : public AgentManager {
 public:
  void SetOnOutput(OutputCallback cb) override {
    std::lock_guard lock(mu);
    output = std::move(cb);
  }
  void SetOnStatusChange(StatusCallback cb) override {
    std::lock_guard lock(mu);
    status = std::move(cb);
  }
  std::vector<AgentFacts> List() override {
    std::lock_guard lock(mu);
    std::vector<AgentFacts> out;
    for (auto& [k, v] : agents) out.push_back(v);
    return out;
  }
  std::optional<AgentFacts> Get(const std::string& id) override {
    std::lock_guard lock(mu);
    auto it = agents.find(id);
    if (it == agents.end()) return std::nullopt;
    return it->second;
  }
  AgentState DeriveAgentState(const std::string& id) override {
    if (!Get(id)) return {};
    return {"running", "attached", "watcher", "observe"};
  }
  common::Result<std::string> GetResumeSessionID(const std::string& id) override {
    std::lock_guard lock(mu);
    if (failStore) return common::Error::New("disk I/O error");
    return sessions[id];
  }
  common::Result<common::SysTime> LastConversationEventTime(const std::string& id) override {
    std::lock_guard lock(mu);
    auto it = lastEvent.find(id);
    return it == lastEvent.end() ? common::SysTime{} : it->second;
  }

  void fireOutput(const std::string& id, const EventData& m) {
    OutputCallback cb;
    {
      std::lock_guard lock(mu);
      cb = output;
    }
    cb(id, m);
  }
  void fireStatus(const std::string& id, const json::Object& n) {
    StatusCallback cb;
    {
      std::lock_guard lock(mu);
      cb = status;
    }
    cb(id, n);
  }

  std::mutex mu;
  OutputCallback output;
  StatusCallback status;
  std::map<std::string, AgentFacts> agents;
  std::map<std::string, std::string> sessions;
  std::map<std::string, common::SysTime> lastEvent;
  bool failStore = false;
};

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// A daemon endpoint on a free loopback port.
class Daemon {
 public:
  explicit Daemon(ServerOptions opts = {}, std::string nodeId = "") {
    if (opts.homeRoot == kHomeRoot) opts.homeRoot = homes.path();
    manager = std::make_shared<FakeManager>();
    server = Server::New(manager, kToken, nodeId, opts);
    http.HandleStream(
        "/ws", [s = server](net::HttpExchange& ex) { s->ServeHTTP(ex); },
        [s = server](const net::Request& r) { return s->Admit(r); });
    EXPECT_FALSE(http.Listen("127.0.0.1:0"));
    serving = std::thread([this] { (void)http.Serve(); });
  }
  // Before the server: no other user's files nor our own cc-switch store leak into a test.
  testutil::TempDir homes;
  testutil::ScopedEnv home{"HOME", homes.path()};

  ~Daemon() {
    http.Shutdown();
    serving.join();
  }
  std::string url(std::string_view query = "") const {
    return fmt::format("ws://127.0.0.1:{}/ws{}", http.Port(), query);
  }
  std::shared_ptr<net::WsConn> dial(net::WsOptions o = {}) {
    auto c = net::DialWebSocket(url(), {{"Authorization", std::string("Bearer ") + kToken}}, o, 5s);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? *c : nullptr;
  }
  // Waits until the registry holds n clients (each dial registers only after its handshake).
  bool waitClients(int n, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (server->ClientCount() != n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::shared_ptr<FakeManager> manager;
  std::shared_ptr<Server> server;
  net::HttpServer http;
  std::thread serving;
};

// A successful upgrade must stay up, so the request side is not half-closed.
std::string rawHTTP(uint16_t port, const std::string& request) { return common::RawHTTP(port, request, false, 2); }

std::string upgradeRequest(const std::string& target, const std::string& authHeader) {
  std::string r = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                  "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  if (!authHeader.empty()) r += "Authorization: " + authHeader + "\r\n";
  return r + "\r\n";
}

TEST(ServerAccess, TokenTable) {
  Daemon d;
  const std::string bearer = std::string("Bearer ") + kToken;
  struct Case {
    const char* name;
    std::string header;
    std::string query;
    bool accepted;
  } cases[] = {
      {"bearer header", bearer, "", true},
      {"bare header", kToken, "", true},
      {"query only", "", std::string("?token=") + kToken, true},
      {"bearer alone falls back to query", "Bearer ", std::string("?token=") + kToken, true},
      {"lower-case bearer is compared whole", std::string("bearer ") + kToken, "", false},
      {"wrong header beats right query", "Bearer nope", std::string("?token=") + kToken, false},
      {"no token", "", "", false},
      {"token prefix", std::string(kToken).substr(0, 31), "", false},
      {"token with extra byte", std::string(kToken) + "0", "", false},
  };
  for (const auto& c : cases) {
    std::string resp = rawHTTP(d.http.Port(), upgradeRequest("/ws" + c.query, c.header));
    if (c.accepted) {
      EXPECT_THAT(resp, ::testing::StartsWith("HTTP/1.1 101")) << c.name;
    } else {
      EXPECT_THAT(resp, ::testing::StartsWith("HTTP/1.1 401")) << c.name;
      EXPECT_EQ(resp.substr(resp.find("\r\n\r\n") + 4), "unauthorized") << c.name;
    }
  }
  EXPECT_TRUE(d.waitClients(0));
}

TEST(ServerAccess, PlainGetWithoutTokenIs401AndWithTokenIsUpgradeFailure) {
  std::vector<std::string> logs;
  std::mutex logMu;
  auto prev = common::SetLogSink([&](std::string_view l) {
    std::lock_guard lock(logMu);
    logs.emplace_back(l);
  });
  {
    Daemon d;
    std::string resp = rawHTTP(d.http.Port(), "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_THAT(resp, ::testing::StartsWith("HTTP/1.1 401"));
    resp = rawHTTP(d.http.Port(), std::string("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: ") + kToken + "\r\n\r\n");
    EXPECT_THAT(resp, ::testing::StartsWith("HTTP/1.1 4"));
    EXPECT_THAT(resp, ::testing::Not(::testing::StartsWith("HTTP/1.1 401")));
    EXPECT_EQ(d.server->ClientCount(), 0);
  }
  common::SetLogSink(prev);
  std::lock_guard lock(logMu);
  int upgrades = 0;
  for (const auto& l : logs) upgrades += l.find("ws upgrade: ") != std::string::npos;
  EXPECT_EQ(upgrades, 1);
}

// Replaces the varying Unix seconds of a frame with T.
std::string maskTime(const std::string& s) {
  static const std::regex re(R"("time":\d+)");
  return std::regex_replace(s, re, "\"time\":T");
}

TEST(ServerSession, RequestsAndExactResponses) {
  Daemon d;
  auto c = d.dial();
  ASSERT_TRUE(c);
  struct Case {
    std::string request;
    std::string response;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":0,"method":"rpc.ping"})", R"({"jsonrpc":"2.0","id":0,"result":{"ok":true,"time":T}})"},
      {R"({"jsonrpc":"2.0","id":"x","method":"rpc.ping"})", R"({"jsonrpc":"2.0","id":"x","result":{"ok":true,"time":T}})"},
      {R"({"jsonrpc":"2.0","id":2.5,"method":"rpc.ping"})", R"({"jsonrpc":"2.0","id":2.5,"result":{"ok":true,"time":T}})"},
      {R"({"jsonrpc":"2.0","id":1e21,"method":"rpc.ping"})", R"({"jsonrpc":"2.0","id":1e+21,"result":{"ok":true,"time":T}})"},
      {R"({"jsonrpc":"2.0","id":12345678901,"method":"rpc.ping"})",
       R"({"jsonrpc":"2.0","id":12345678901,"result":{"ok":true,"time":T}})"},
      {R"({"jsonrpc":"2.0","method":"rpc.ping"})", R"({"jsonrpc":"2.0","result":{"ok":true,"time":T}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"rpc.ping"})", R"({"jsonrpc":"2.0","result":{"ok":true,"time":T}})"},
      {R"({"jsonrpc":"1.0","id":7,"method":"rpc.ping"})", R"({"jsonrpc":"2.0","id":7,"result":{"ok":true,"time":T}})"},
      {R"({"JSONRPC":"2.0","ID":8,"Method":"rpc.ping"})", R"({"jsonrpc":"2.0","id":8,"result":{"ok":true,"time":T}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"rpc.ping","params":{"x":[1]}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"ok":true,"time":T}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"no.such"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found: no.such"}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"RPC.PING"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"method not found: RPC.PING"}})"},
      {R"({"jsonrpc":"2.0","id":5})", R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"method not found: "}})"},
      {R"(null)", R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found: "}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"<b>&"})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"method not found: \u003cb\u003e\u0026"}})"},
      // Not requests: the answer never carries the id.
      {R"({"jsonrpc":"2.0","id":9,"method":"rpc.ping","params":[1]})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"rpc.ping","params":"x"})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"}})"},
      {R"({"jsonrpc":2,"id":9,"method":"rpc.ping"})", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":7})", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"}})"},
      {R"(not json)", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"}})"},
      {R"([1,2])", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"rpc.ping"} {})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"}})"},
  };
  for (const auto& tc : cases) {
    ASSERT_FALSE(c->Send(std::make_shared<const std::string>(tc.request)));
    auto got = c->Read();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(maskTime(*got), tc.response + "\n") << tc.request;
  }
  // The loop went on after every bad message.
  EXPECT_EQ(d.server->ClientCount(), 1);
}

TEST(ServerSession, ParamsRecordsDecode) {
  struct Case {
    const char* params;
    bool ok;
  } stop[] = {
      {R"({"agentId":"a"})", true},
      {R"({"agentId":null})", true},
      {R"({"AGENTID":"a","other":[1]})", true},
      {R"({"agentId":5})", false},
      {R"({"agentId":{"x":1}})", false},
  };
  for (const auto& c : stop) {
    AgentStopParams p;
    auto obj = json::ParseObject(c.params);
    ASSERT_TRUE(obj.ok());
    EXPECT_EQ(!decodeParams(*obj, p), c.ok) << c.params;
  }
  AgentStopParams p;
  ASSERT_FALSE(decodeParams(*json::ParseObject(R"({"agentid":"lower"})"), p));
  EXPECT_EQ(p.agentId, "lower");

  struct SendCase {
    const char* params;
    bool ok;
    size_t images;
  } send[] = {
      {R"({"agentId":"a","message":"hi","raw":true,"images":[{"data":"QQ==","mimeType":"image/png"}]})", true, 1},
      {R"({"message":"hi","images":null})", true, 0},
      {R"({"message":"hi","images":{"data":"QQ=="}})", false, 0},
      {R"({"message":"hi","images":[{"data":5}]})", false, 0},
      {R"({"message":"hi","raw":"yes"})", false, 0},
  };
  for (const auto& c : send) {
    ConversationSendParams sp;
    EXPECT_EQ(!decodeParams(*json::ParseObject(c.params), sp), c.ok) << c.params;
    if (c.ok) EXPECT_EQ(sp.images.size(), c.images) << c.params;
  }
  AgentCreateParams cp;
  EXPECT_TRUE(decodeParams(*json::ParseObject(R"({"args":{"a":1}})"), cp));
  EXPECT_TRUE(decodeParams(*json::ParseObject(R"({"args":[1]})"), cp));
  AgentAttachParams ap;
  EXPECT_TRUE(decodeParams(*json::ParseObject(R"({"pid":"12"})"), ap));
  ASSERT_FALSE(decodeParams(*json::ParseObject(R"({"pid":12.7})"), ap));
  EXPECT_EQ(ap.pid, 12.7);
}

TEST(ServerSession, Base64DecodeAndHelpers) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {
      {"data:image/png;base64,aGVsbG8=", true, "hello"},
      {"aGVsbG8=", true, "hello"},
      {"aGVs\nbG8=", true, "hello"},
      {"aGk=", true, "hi"},
      {"", true, ""},
      {"image/png,aGVsbG8=", false, ""},  // no "base64" before the comma: decoded whole
      {"aGVsbG8", false, ""},             // padding required
      {"aGVs*G8=", false, ""},
      {"aGk=aGk=", false, ""},
  };
  for (const auto& c : cases) {
    auto r = base64Decode(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok && r.ok()) EXPECT_EQ(*r, c.out) << c.in;
  }
  EXPECT_THAT(base64Decode("image/png,aGVsbG8=").error().Message(), HasSubstr("illegal base64 data at input byte 9"));

  static const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(generateUUID(), uuid));

  EXPECT_TRUE(toAnySlice(std::nullopt).empty());
  EXPECT_TRUE(toAnySlice(json::Value(json::Object{{"a", 1}})).empty());
  EXPECT_EQ(toAnySlice(json::Value(json::Array{1, "x"})).size(), 2u);
}

TEST(ServerSession, ClientIdsCountUp) {
  static const std::regex re(R"(client-(\d+)-(\d+))");
  std::smatch m1, m2;
  std::string a = generateClientID(), b = generateClientID();
  ASSERT_TRUE(std::regex_match(a, m1, re));
  ASSERT_TRUE(std::regex_match(b, m2, re));
  EXPECT_EQ(std::stoll(m2[2]), std::stoll(m1[2]) + 1);
}

json::Object frameObject(const std::string& frame) {
  EXPECT_FALSE(frame.empty());
  EXPECT_EQ(frame.back(), '\n');
  auto o = json::ParseObject(frame);
  EXPECT_TRUE(o.ok()) << frame;
  return o.ok() ? *o : json::Object{};
}

TEST(ServerClients, ConnectedAndDisconnectedReachOnlyTheOthers) {
  Daemon d;
  auto first = d.dial();
  // Answered only once its loop runs, that is after it announced itself (to nobody): a loaded
  // machine could otherwise let that announcement reach the second.
  ASSERT_FALSE(first->Send(std::make_shared<const std::string>(R"({"jsonrpc":"2.0","id":0,"method":"rpc.ping"})")));
  EXPECT_EQ(json::GetNumber(frameObject(*first->Read()), "id"), 0.0);
  auto second = d.dial();
  ASSERT_TRUE(d.waitClients(2));

  auto ev = frameObject(*first->Read());
  EXPECT_EQ(json::GetString(ev, "method"), "client.connected");
  std::string secondId = json::GetString(*json::GetObject(ev, "params"), "clientId");
  EXPECT_THAT(secondId, ::testing::StartsWith("client-"));
  EXPECT_TRUE(json::GetInt(*json::GetObject(ev, "params"), "time").has_value());

  // The second hears nothing of its own arrival: its first frame is the answer to its ping.
  ASSERT_FALSE(second->Send(std::make_shared<const std::string>(R"({"jsonrpc":"2.0","id":1,"method":"rpc.ping"})")));
  auto pong = frameObject(*second->Read());
  EXPECT_EQ(json::GetNumber(pong, "id"), 1.0);

  first->Close();
  ASSERT_TRUE(d.waitClients(1));
  auto gone = frameObject(*second->Read());
  EXPECT_EQ(json::GetString(gone, "method"), "client.disconnected");
  std::string firstId = json::GetString(*json::GetObject(gone, "params"), "clientId");
  EXPECT_NE(firstId, secondId);
  second->Close();
  EXPECT_TRUE(d.waitClients(0));
}

TEST(ServerKeepAlive, SilentPeerIsDroppedAnsweringPeerStays) {
  ServerOptions o;
  // A deadline many pings long, so a loaded machine's late pong never drops the lively client.
  o.pingInterval = 25ms;
  o.readTimeout = 1s;
  // Outlives the server, whose threads may still log while it shuts down.
  common::LogCapture logs;
  const std::string_view timeoutLine = "[Handler] connection closed: read: i/o timeout";
  Daemon d(o);
  // The answering client first: the mute one may be gone again before a slow machine has seen
  // both registered, so only its drop is waited for.
  auto lively = d.dial();
  ASSERT_TRUE(d.waitClients(1));
  // Reads only on demand and never asks: its pings go unanswered.
  net::WsOptions silent;
  silent.readAhead = false;
  auto mute = d.dial(silent);
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!logs.Contains(timeoutLine) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(logs.Contains(timeoutLine));
  ASSERT_TRUE(d.waitClients(1));
  // Several deadlines later the answering client is still served.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(d.server->ClientCount(), 1);
  ASSERT_FALSE(lively->Send(std::make_shared<const std::string>(R"({"jsonrpc":"2.0","id":1,"method":"rpc.ping"})")));
  for (;;) {
    auto f = lively->Read();
    ASSERT_TRUE(f.ok()) << f.error().Message();
    if (f->find("\"id\":1") != std::string::npos) break;
  }
  // The mute one finds its connection gone once it reads (after what was already sent).
  bool ended = false;
  for (int i = 0; i < 10 && !ended; ++i) ended = !mute->Read().ok();
  EXPECT_TRUE(ended);
  EXPECT_EQ(logs.Count(timeoutLine), 1u);
  lively->Close();
  mute->Close();
  ASSERT_TRUE(d.waitClients(0));
}

TEST(ServerFanOut, StalledClientIsDroppedReadersGetEverythingInOrder) {
  ServerOptions o;
  // The stalled client overruns its queue long before this; a bound this wide only keeps a
  // reader whose I/O thread a busy machine left waiting from being dropped too.
  o.writeTimeout = 5s;
  o.maxQueuedMessages = 64;
  o.pingInterval = 1h;
  Daemon d(o);
  constexpr int kReaders = 20;
  net::WsOptions stalledOpts;
  stalledOpts.readAhead = false;
  auto stalled = d.dial(stalledOpts);
  ASSERT_TRUE(d.waitClients(1));
  std::vector<std::shared_ptr<net::WsConn>> readers;
  for (int i = 0; i < kReaders; ++i) readers.push_back(d.dial());
  ASSERT_TRUE(d.waitClients(kReaders + 1));

  std::vector<std::vector<int64_t>> seen(kReaders);
  std::vector<std::atomic<int>> got(kReaders);
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&, i] {
      for (;;) {
        auto f = readers[i]->Read();
        if (!f) break;
        auto o = json::ParseObject(*f);
        if (!o) continue;
        std::string method = json::GetString(*o, "method");
        if (method == "conversation.cleared") break;  // the end of the stream
        if (method != "conversation.message") continue;
        seen[i].push_back(json::GetInt(*json::GetObject(*o, "params"), "seq").value_or(-1));
        ++got[i];
      }
    });
  }
  // Events until the stalled client's socket buffers are full and it is dropped, then a few more.
  const std::string text(32 * 1024, 'x');
  int sent = 0;
  auto send = [&] {
    EventData ev;
    ev["role"] = "assistant";
    ev["text"] = text;
    ev["seq"] = ++sent;
    d.manager->fireOutput("agent-1", ev);
    if (sent % 32 != 0) return;
    // Let every reader keep within its queue, however slowly this machine schedules them.
    auto until = std::chrono::steady_clock::now() + 10s;
    for (int i = 0; i < kReaders; ++i) {
      while (got[i].load() < sent - 32 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    }
  };
  while (d.server->ClientCount() > kReaders && sent < 5000) send();
  for (int i = 0; i < 50; ++i) send();
  d.manager->fireOutput("agent-1", json::Object{{"type", "conversation.cleared"}});
  for (auto& t : threads) t.join();
  EXPECT_EQ(d.server->ClientCount(), kReaders);
  for (int i = 0; i < kReaders; ++i) {
    ASSERT_EQ(seen[i].size(), static_cast<size_t>(sent)) << "reader " << i;
    for (int n = 0; n < sent; ++n) ASSERT_EQ(seen[i][n], n + 1) << "reader " << i;
  }
  for (auto& r : readers) r->Close();
  stalled->Close();
  EXPECT_TRUE(d.waitClients(0));
}

TEST(ServerFanOut, APingBurstIsAnsweredWholeHoweverLateTheClientReads) {
  ServerOptions o;
  o.maxQueuedMessages = 8;  // the event bound; responses must not count against it
  o.pingInterval = 1h;
  Daemon d(o);
  net::WsOptions co;
  co.maxQueuedMessages = 20000;
  co.maxQueuedBytes = 64 << 20;
  co.writeTimeout = 60s;
  auto c = d.dial(co);
  ASSERT_TRUE(c);
  constexpr int kPings = 10000;
  for (int i = 1; i <= kPings; ++i) {
    ASSERT_FALSE(c->Send(std::make_shared<const std::string>(
        fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"rpc.ping"}})", i))));
  }
  // Nothing read for a while: the answers pile up on the server's side.
  std::this_thread::sleep_for(300ms);
  for (int i = 1; i <= kPings; ++i) {
    auto f = c->Read();
    ASSERT_TRUE(f.ok()) << "answer " << i << ": " << f.error().Message();
    auto o = frameObject(*f);
    ASSERT_EQ(json::GetNumber(o, "id"), static_cast<double>(i));
    ASSERT_EQ(json::GetBool(*json::GetObject(o, "result"), "ok"), true);
  }
  EXPECT_EQ(d.server->ClientCount(), 1);
  c->Close();
}

TEST(ServerFanOut, AClientDroppedForFallingBehindGetsACloseFrame) {
  ServerOptions o;
  o.maxQueuedMessages = 4;
  o.pingInterval = 1h;
  o.writeTimeout = 60s;
  o.closeTimeout = 60s;
  Daemon d(o);
  net::WsOptions co;
  co.readAhead = false;  // reads nothing until asked
  auto c = d.dial(co);
  ASSERT_TRUE(d.waitClients(1));
  const std::string text(64 * 1024, 'x');
  for (int n = 0; d.server->ClientCount() == 1 && n < 100000; ++n) {
    d.manager->fireOutput("agent-1", json::Object{{"text", text}});
  }
  ASSERT_EQ(d.server->ClientCount(), 0);
  // What went out before the drop, then the reason.
  common::Error end;
  for (int i = 0; i < 100000; ++i) {
    auto f = c->Read();
    if (!f) {
      end = f.error();
      break;
    }
  }
  EXPECT_THAT(end.Message(), ::testing::StartsWith("websocket: close 1013 (try again later): send queue full (4 messages"));
  c->Close();
}

// Reads frames until one with the given method arrives.
json::Object nextEvent(net::WsConn& c, std::string_view method) {
  for (;;) {
    auto f = c.Read();
    EXPECT_TRUE(f.ok());
    if (!f) return {};
    auto o = frameObject(*f);
    if (json::GetString(o, "method") == method) return o;
  }
}

TEST(ServerListeners, OutputMapping) {
  Daemon d({}, "node-7");
  auto c = d.dial();
  ASSERT_TRUE(d.waitClients(1));
  struct Case {
    const char* event;
    const char* frame;
  } cases[] = {
      {R"({"role":"assistant","text":"hi","seq":3,"sessionId":"s1","raw":false,"msg_id":"m1","kind":"tool_use",
          "toolName":"Bash","toolSummary":"ls","timestamp":5,"askUserQuestion":{"q":1},"permissionRequest":null})",
       R"({"jsonrpc":"2.0","method":"conversation.message","params":{"agentId":"a1","askUserQuestion":{"q":1},"kind":"tool_use","msg_id":"m1","nodeId":"node-7","permissionRequest":null,"raw":false,"role":"assistant","seq":3,"sessionId":"s1","text":"hi"}})"},
      {R"({"text":"x","sessionId":"","raw":"yes","msg_id":"","kind":"","permissionRequest":{"a":1}})",
       R"({"jsonrpc":"2.0","method":"conversation.message","params":{"agentId":"a1","nodeId":"node-7","role":null,"text":"x"}})"},
      {R"({"_update":true,"agentId":"other","text":"more","seq":4,"sessionId":"s2","role":"assistant"})",
       R"({"jsonrpc":"2.0","method":"conversation.message_update","params":{"agentId":"a1","msg_id":null,"nodeId":"node-7","seq":4,"sessionId":"s2","text":"more"}})"},
      {R"({"_update":true,"type":"conversation.cleared","msg_id":"m","text":"t","seq":1,"sessionId":""})",
       R"({"jsonrpc":"2.0","method":"conversation.message_update","params":{"agentId":"a1","msg_id":"m","nodeId":"node-7","seq":1,"text":"t"}})"},
      {R"({"_update":"true","text":"t"})",
       R"({"jsonrpc":"2.0","method":"conversation.message","params":{"agentId":"a1","nodeId":"node-7","role":null,"text":"t"}})"},
      {R"({"type":"conversation.cleared","agentId":"a1","sessionId":"s9"})",
       R"({"jsonrpc":"2.0","method":"conversation.cleared","params":{"agentId":"a1","nodeId":"node-7","sessionId":"s9"}})"},
      {R"({"type":"conversation.cleared"})",
       R"({"jsonrpc":"2.0","method":"conversation.cleared","params":{"agentId":"a1","nodeId":"node-7"}})"},
  };
  for (const auto& tc : cases) {
    auto ev = json::ParseObject(tc.event);
    ASSERT_TRUE(ev.ok()) << tc.event;
    d.manager->fireOutput("a1", *ev);
    auto f = c->Read();
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(*f, std::string(tc.frame) + "\n") << tc.event;
  }
}

TEST(ServerListeners, StatusParams) {
  Daemon d;
  auto c = d.dial();
  ASSERT_TRUE(d.waitClients(1));
  AgentFacts a;
  a.id = "a1";
  a.name = "old name";
  a.provider = "claude";
  a.workDir = "/";
  a.args = {"--permission-mode", "plan"};
  a.pid = 42;
  a.status = "working";
  a.attachMode = "tmux";
  d.manager->agents["a1"] = a;
  d.manager->sessions["a1"] = "sess-1";
  d.manager->lastEvent["a1"] = common::FromUnixMilli(1700000000123);

  auto notify = [](const char* params) {
    json::Object n;
    n["jsonrpc"] = "2.0";
    n["method"] = "agent.status_changed";
    n["params"] = *json::ParseObject(params);
    return n;
  };
  d.manager->fireStatus("a1", notify(R"({"agentId":"a1","status":"idle","runtimeState":"stale","name":"new name","sessionId":"zzz"})"));
  auto p = *json::GetObject(nextEvent(*c, "agent.status_changed"), "params");
  EXPECT_EQ(json::Marshal(p),
            R"({"agentId":"a1","attachMode":"tmux","lastMessageTime":1700000000123,"name":"new name","nodeId":"local","permissionMode":"plan","pid":42,"projectName":".","provider":"claude","providerReadOnlyReason":"attached runtime cannot guarantee immediate provider switch","providerScope":"root","providerState":"unknown","providerWriteMode":"read_only","readOnly":false,"runtimeState":"running","sessionControl":"observe","sessionId":"sess-1","sessionState":"attached","sessionStateReason":"watcher","status":"idle","workDir":"/"})");

  // Without a status in the notification the agent's own is reported; a failing store gives
  // empty session and no last time.
  d.manager->failStore = true;
  d.manager->lastEvent.erase("a1");
  d.manager->agents["a1"].workDir = "/home/u/proj/";
  d.manager->agents["a1"].currentPermissionMode = "acceptEdits";
  d.manager->agents["a1"].attachReadOnly = true;
  d.manager->agents["a1"].attachReadOnlyReason = "observe only";
  d.manager->fireStatus("a1", notify(R"({"agentId":"a1"})"));
  p = *json::GetObject(nextEvent(*c, "agent.status_changed"), "params");
  EXPECT_EQ(json::GetString(p, "status"), "working");
  EXPECT_EQ(json::GetString(p, "name"), "old name");
  EXPECT_EQ(json::GetString(p, "projectName"), "proj");
  EXPECT_EQ(json::GetString(p, "sessionId"), "");
  EXPECT_EQ(json::GetInt(p, "lastMessageTime"), 0);
  EXPECT_EQ(json::GetString(p, "permissionMode"), "acceptEdits");
  EXPECT_EQ(json::GetBool(p, "readOnly"), true);
  EXPECT_EQ(json::GetString(p, "readOnlyReason"), "observe only");

  // An agent that is gone: only ids, the given status and empty states.
  d.manager->fireStatus("gone", notify(R"({"status":"stopped"})"));
  p = *json::GetObject(nextEvent(*c, "agent.status_changed"), "params");
  EXPECT_EQ(json::Marshal(p),
            R"({"agentId":"gone","nodeId":"local","runtimeState":"","sessionControl":"","sessionState":"","sessionStateReason":"","status":"stopped"})");
  json::Object noParams;
  noParams["method"] = "agent.status_changed";
  d.manager->fireStatus("gone", noParams);
  p = *json::GetObject(nextEvent(*c, "agent.status_changed"), "params");
  EXPECT_FALSE(p.contains("status"));
}

TEST(ServerListeners, PermissionModeFromArgs) {
  struct Case {
    std::vector<std::string> args;
    const char* mode;
  } cases[] = {
      {{"--dangerously-skip-permissions", "--permission-mode", "plan"}, "bypassPermissions"},
      {{"-p", "--permission-mode", "plan"}, "plan"},
      {{"--permission-mode"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CurrentPermissionMode(c.args), c.mode);
}

TEST(ServerListeners, NothingIsSentBeforeNewNorToAnExcludedClient) {
  auto m = std::make_shared<FakeManager>();
  EXPECT_FALSE(m->output);
  auto s = Server::New(m, kToken, "");
  EXPECT_EQ(s->nodeID(), "local");
  ASSERT_TRUE(m->output && m->status);
  // No clients: nothing to write, nothing fails.
  m->fireOutput("a", json::Object{{"text", "x"}});
  EXPECT_EQ(s->ClientCount(), 0);
}

TEST(ServerIndependentClient, PythonWebsockets) {
  Daemon d;
  std::string script = KORV_SOURCE_DIR "/tests/ws_rpc_client.py";
  common::exec::Options eo;
  eo.timeout = 30s;
  eo.mergeStderr = true;
  auto r = common::exec::Run({"/usr/bin/python3", script, d.url(), kToken}, eo);
  ASSERT_FALSE(r.error) << r.error.Message() << r.output.out;
  EXPECT_EQ(maskTime(r.output.out),
            "bad token: 401\n"
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"ok\":true,\"time\":T}}\n\n"
            "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"parse error\"}}\n\n"
            "{\"jsonrpc\":\"2.0\",\"id\":\"b\",\"error\":{\"code\":-32601,\"message\":\"method not found: x.y\"}}\n\n");
  EXPECT_TRUE(d.waitClients(0));
}

}  // namespace
}  // namespace korvid::ws
