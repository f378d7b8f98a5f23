/*
 * Runs a daemon on a local port and checks what its WebSocket server puts on the wire: token
 * admission, exact answers, keep-alive, fan-out to many clients and the mapping of manager events
 * to notifications. A test dials one or more clients, then either sends requests or calls the
 * server's listeners by hand, and compares the frames that arrive. Clients are registered on
 * server threads, so a test that broadcasts first waits for the expected client count; an earlier
 * event would miss them. A few tests need no daemon and call the parameter decoders and small
 * helpers directly.
 */
#include "korvid/internal/ws/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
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
#include "korvid/internal/ws/rpc_testutil.h"

namespace korvid::ws {
namespace {

using namespace std::chrono_literals;
namespace net = common::net;
using ::testing::HasSubstr;

using testutil::Daemon;
using testutil::frameObject;
using testutil::kToken;

// A successful upgrade must stay up, so the request side is not half-closed.
std::string rawHTTP(uint16_t port, const std::string& request) { return common::RawHTTP(port, request, false, 2); }

// An empty authHeader leaves the Authorization line out altogether, which is how the query-only
// and no-token cases are made. The key can be fixed because the tests look at the status line and
// body, not at the accept value computed from it.
std::string upgradeRequest(const std::string& target, const std::string& authHeader) {
  std::string r = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                  "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  if (!authHeader.empty()) r += "Authorization: " + authHeader + "\r\n";
  return r + "\r\n";
}

// Pins which token counts. A token in the header decides alone, even when it is wrong and the
// query's is right; the query is used when the header is missing or holds nothing after "Bearer ".
// The comparison is exact, so one byte too many is refused like a 31-character prefix.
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
      // The blank line that ends the headers is four bytes long, hence the + 4. Comparing the
      // whole remainder also pins that the body has no trailing line feed.
      EXPECT_EQ(resp.substr(resp.find("\r\n\r\n") + 4), "unauthorized") << c.name;
    }
  }
  // Each accepted case opened a real connection, and all of them must have left the registry once
  // their sockets are closed.
  EXPECT_TRUE(d.waitClients(0));
}

TEST(ServerAccess, PlainGetWithoutTokenIs401AndWithTokenIsUpgradeFailure) {
  std::vector<std::string> logs;
  std::mutex logMu;
  // The sink is called from the server's threads, so the vector needs its mutex. The daemon lives
  // in an inner scope and is gone before the old sink is put back and the lines are counted.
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
    // Any 4xx other than 401 will do: it shows that the token was accepted and that the request
    // failed later, for want of the upgrade headers.
    EXPECT_THAT(resp, ::testing::Not(::testing::StartsWith("HTTP/1.1 401")));
    EXPECT_EQ(d.server->ClientCount(), 0);
  }
  common::SetLogSink(prev);
  std::lock_guard lock(logMu);
  int upgrades = 0;
  for (const auto& l : logs) upgrades += l.find("ws upgrade: ") != std::string::npos;
  // Two requests but one line: the one refused with 401 did not get as far as the upgrade.
  EXPECT_EQ(upgrades, 1);
}

// Replaces the varying Unix seconds of a frame with T.
std::string maskTime(const std::string& s) {
  // The quote directly before time is part of the pattern, so "time":1234 becomes "time":T while a
  // key such as lastMessageTime is left alone.
  static const std::regex re(R"("time":\d+)");
  return std::regex_replace(s, re, "\"time\":T");
}

// Compares whole answers, byte for byte. Member names match in any case but method names do not; a
// missing id and a null id both give an answer without one; the version must be a string, yet
// "1.0" passes. Number ids come back in normal form (1e21 as 1e+21), and <, > and & are escaped in
// messages. A bare null counts as a request with an empty method, while text after the object is a
// parse error.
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
  // All cases share one connection, so a missing or extra answer to one request would also upset
  // the comparisons after it.
  for (const auto& tc : cases) {
    ASSERT_FALSE(c->Send(std::make_shared<const std::string>(tc.request)));
    auto got = c->Read();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    // The line feed belongs to the frame: the server ends each record with one inside the text
    // message.
    EXPECT_EQ(maskTime(*got), tc.response + "\n") << tc.request;
  }
  // The loop went on after every bad message.
  EXPECT_EQ(d.server->ClientCount(), 1);
}

// The decoders return an error that tests true on failure, so !decodeParams means accepted. A null
// is taken for a string or a list, unknown members are ignored, and a value of the wrong type
// rejects the record.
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
    // A fresh record for each case, so that nothing decoded earlier can hide a failure.
    AgentStopParams p;
    auto obj = json::ParseObject(c.params);
    ASSERT_TRUE(obj.ok());
    EXPECT_EQ(!decodeParams(*obj, p), c.ok) << c.params;
  }
  AgentStopParams p;
  // Names match without regard to case here too: "agentid" fills agentId.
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
    // The image count is compared for accepted input alone; what a failed decode leaves in the
    // record is not pinned.
    if (c.ok) EXPECT_EQ(sp.images.size(), c.images) << c.params;
  }
  AgentCreateParams cp;
  // True means rejected in this line and the next: args has to be a list, and a number inside it
  // is refused as well.
  EXPECT_TRUE(decodeParams(*json::ParseObject(R"({"args":{"a":1}})"), cp));
  EXPECT_TRUE(decodeParams(*json::ParseObject(R"({"args":[1]})"), cp));
  AgentAttachParams ap;
  EXPECT_TRUE(decodeParams(*json::ParseObject(R"({"pid":"12"})"), ap));
  // A fractional pid is decoded unrounded, so turning it into a whole number is left to whoever
  // uses the record.
  ASSERT_FALSE(decodeParams(*json::ParseObject(R"({"pid":12.7})"), ap));
  EXPECT_EQ(ap.pid, 12.7);
}

// A prefix up to the comma is cut off when it names base64. A line break inside the data is
// skipped, but missing padding, a foreign character or data after the padding fails the whole
// input; empty input gives an empty result, not an error.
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
  // Since nothing is cut off here, the first illegal byte is the comma itself: "image/png" fills
  // positions 0 to 8, its slash being a valid base64 character, and the comma stands at 9.
  EXPECT_THAT(base64Decode("image/png,aGVsbG8=").error().Message(), HasSubstr("illegal base64 data at input byte 9"));

  // The fixed 4 is the version digit of a random UUID, and 8, 9, a or b is what its variant bits
  // allow at the start of the fourth group.
  static const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(generateUUID(), uuid));

  // An absent value and a value that is not an array both give an empty list, so callers need no
  // separate error path.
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
  // Only the second number is a counter. The exact step of one holds because no client connects
  // between the two calls.
  EXPECT_EQ(std::stoll(m2[2]), std::stoll(m1[2]) + 1);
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

  // The arrival has to be the very next frame of the first client, as its own ping has already
  // been answered and read.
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
  // Again the next frame in line: the second client has received nothing between its ping's answer
  // and this departure.
  auto gone = frameObject(*second->Read());
  EXPECT_EQ(json::GetString(gone, "method"), "client.disconnected");
  std::string firstId = json::GetString(*json::GetObject(gone, "params"), "clientId");
  // The notification names the client that left, not the one that is being told.
  EXPECT_NE(firstId, secondId);
  second->Close();
  EXPECT_TRUE(d.waitClients(0));
}

TEST(ServerKeepAlive, SilentPeerIsDroppedAnsweringPeerStays) {
  ServerOptions o;
  // A deadline many pings long, so a loaded machine's late pong never drops the lively client.
  o.pingInterval = 25ms;
  // With a ping every 25 ms, one deadline spans 40 of them; a single pong in that time renews it.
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
  // The wait is bounded so that a peer which is not dropped fails the assertion below instead of
  // hanging the test.
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!logs.Contains(timeoutLine) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  // The log line shows the reason for the drop, a read deadline that ran out; the client count
  // alone could not tell it from another kind of disconnect.
  ASSERT_TRUE(logs.Contains(timeoutLine));
  ASSERT_TRUE(d.waitClients(1));
  // Several deadlines later the answering client is still served.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(d.server->ClientCount(), 1);
  ASSERT_FALSE(lively->Send(std::make_shared<const std::string>(R"({"jsonrpc":"2.0","id":1,"method":"rpc.ping"})")));
  // Notifications about the mute client may come before the answer, so frames are skipped until
  // the ping's id turns up. The pattern starts with a quote, so it does not match inside
  // "clientId".
  for (;;) {
    auto f = lively->Read();
    ASSERT_TRUE(f.ok()) << f.error().Message();
    if (f->find("\"id\":1") != std::string::npos) break;
  }
  // The mute one finds its connection gone once it reads (after what was already sent).
  bool ended = false;
  for (int i = 0; i < 10 && !ended; ++i) ended = !mute->Read().ok();
  EXPECT_TRUE(ended);
  // One timeout in all: the mute client's. A second would mean that the answering client had run
  // into its deadline too.
  EXPECT_EQ(logs.Count(timeoutLine), 1u);
  lively->Close();
  mute->Close();
  ASSERT_TRUE(d.waitClients(0));
}

// One client that does not read must be dropped without costing the twenty others an event or
// their order. Each event carries a sequence number, and each reader's list has to come out as 1,
// 2, 3 and so on up to the last one sent.
TEST(ServerFanOut, StalledClientIsDroppedReadersGetEverythingInOrder) {
  ServerOptions o;
  // The stalled client overruns its queue long before this; a bound this wide only keeps a
  // reader whose I/O thread a busy machine left waiting from being dropped too.
  o.writeTimeout = 5s;
  o.maxQueuedMessages = 64;
  // Keeps pings out of the test, so that queue lengths depend on its own events.
  o.pingInterval = 1h;
  Daemon d(o);
  constexpr int kReaders = 20;
  net::WsOptions stalledOpts;
  stalledOpts.readAhead = false;
  auto stalled = d.dial(stalledOpts);
  ASSERT_TRUE(d.waitClients(1));
  std::vector<std::shared_ptr<net::WsConn>> readers;
  for (int i = 0; i < kReaders; ++i) readers.push_back(d.dial());
  // Everyone must be registered before the first event, or a late reader's list would start above
  // 1.
  ASSERT_TRUE(d.waitClients(kReaders + 1));

  // Each list is written by its own reader thread and looked at after the join, so it needs no
  // lock. The counters are read by the sender while the readers run, so those are atomic.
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
        // A missing number is stored as -1, which fails the comparison at the end instead of
        // passing unseen.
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
    d.server->onOutput("agent-1", ev);
    // Pausing every 32 events keeps readers inside their 64-message queue. At 64 sent the sender
    // waits until every reader has at least 32; it then sends up to 96, when a reader can be at
    // most 64 behind. If the 10 s run out, it goes on regardless.
    if (sent % 32 != 0) return;
    // Let every reader keep within its queue, however slowly this machine schedules them.
    auto until = std::chrono::steady_clock::now() + 10s;
    for (int i = 0; i < kReaders; ++i) {
      while (got[i].load() < sent - 32 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    }
  };
  while (d.server->ClientCount() > kReaders && sent < 5000) send();
  for (int i = 0; i < 50; ++i) send();
  // Goes through the same queues after all the messages, so a reader that sees it has already
  // received everything before it.
  d.server->onOutput("agent-1", json::Object{{"type", "conversation.cleared"}});
  // Cannot hang on a dropped reader: its Read fails and its thread ends, and the count below then
  // shows the loss.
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

// Sends 10000 requests before reading one answer, against an event bound of 8. Were answers
// counted like events, the client would be dropped almost at once; instead each must arrive, in
// request order.
TEST(ServerFanOut, APingBurstIsAnsweredWholeHoweverLateTheClientReads) {
  ServerOptions o;
  o.maxQueuedMessages = 8;  // the event bound; responses must not count against it
  o.pingInterval = 1h;
  Daemon d(o);
  net::WsOptions co;
  // These are the client's own bounds, raised so that the whole burst fits in its send queue if
  // the server takes requests slowly.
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

// Dropping a slow client must not look like a broken line: it should still be able to read why it
// was closed. Both timeouts are a minute long, so the full queue is what ends the connection and
// the close frame has time to go out.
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
  // Large texts fill the socket buffers soon, after which frames stay in the queue of four. The
  // upper limit on n ends the loop if no drop comes.
  for (int n = 0; d.server->ClientCount() == 1 && n < 100000; ++n) {
    d.server->onOutput("agent-1", json::Object{{"text", text}});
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
  // The 4 is maxQueuedMessages from above. Only the start of the reason is compared, so the text
  // after it may vary.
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

// Pins the frame made from each kind of event. The agent id is the listener's argument, not the
// event's own "other"; empty session and message ids are left out, and a missing role becomes
// null. An update is recognised by a boolean _update, so the string "true" gives an ordinary
// message, and it takes precedence over a cleared type.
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
    d.server->onOutput("a1", *ev);
    // Each event must give exactly one frame: an extra one would be read as the answer to the next
    // case.
    auto f = c->Read();
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(*f, std::string(tc.frame) + "\n") << tc.event;
  }
}

// Shows where each status field comes from. The notification supplies the status and the name; its
// agent id, session id and runtime state are ignored in favour of the listener's argument, the
// store and the manager's derived state.
TEST(ServerListeners, StatusParams) {
  Daemon d;
  auto c = d.client();
  auto [id, err] = d.manager->Create("old name", "claude", "claude", "/", {"-p", "--permission-mode", "plan"}, {});
  ASSERT_FALSE(err);
  auto a = d.manager->Get(id);
  // This and the next steps give the expected frame its values: pid 42, attach mode tmux, session
  // sess-1, a last message time and, from the arguments above, permission mode plan.
  a->SetPID(42);
  a->SetAttachInputRoute(agent::AttachMode::Tmux, false, "", "w:0.0");
  ASSERT_FALSE(d.manager->UpdateResumeSessionID(id, "sess-1"));
  auto ev = std::make_shared<EventData>(json::Object{{"role", "user"}, {"text", "hi"}});
  ASSERT_TRUE(d.manager->RecordConversationEvent(id, ev).ok());
  a->SetStatus(agent::Status::Working);
  // The manager's own reports of those changes are in before the listener is called by hand.
  ASSERT_TRUE(c->waitStatus(id, "working"));

  auto notify = [](const std::string& params) {
    json::Object n;
    n["jsonrpc"] = "2.0";
    n["method"] = "agent.status_changed";
    n["params"] = *json::ParseObject(params);
    return n;
  };
  auto next = [&](const std::function<void()>& fire) {
    // Noted before firing, so that frames already received are passed over. The predicate below
    // accepts the first one after this point, whatever it is, and its method is checked
    // afterwards.
    size_t from = c->size();
    fire();
    json::Object got;
    EXPECT_TRUE(c->waitFrame([&](const json::Object& f) { return (got = f), true; }, from));
    EXPECT_EQ(json::GetString(got, "method"), "agent.status_changed");
    const json::Object* p = json::GetObject(got, "params");
    return p ? *p : json::Object{};
  };
  // The derived states are taken from the manager and not written out, so the test pins that they
  // are passed on, not how they are worked out.
  auto st = d.manager->DeriveAgentState(id);
  int64_t last = common::UnixMilli(*d.manager->LastConversationEventTime(id));
  ASSERT_GT(last, 0);
  json::Object p = next([&] {
    d.server->onStatusChange(id, notify(R"({"agentId":"x","status":"idle","runtimeState":"stale","name":"new name","sessionId":"zzz"})"));
  });
  EXPECT_EQ(json::Marshal(p),
            fmt::format(R"({{"agentId":"{}","attachMode":"tmux","lastMessageTime":{},"name":"new name","nodeId":"local","permissionMode":"plan","pid":42,"projectName":".","provider":"claude","providerReadOnlyReason":"attached runtime cannot guarantee immediate provider switch","providerScope":"root","providerState":"unknown","providerWriteMode":"read_only","readOnly":false,"runtimeState":"{}","sessionControl":"{}","sessionId":"sess-1","sessionState":"{}","sessionStateReason":"{}","status":"idle","workDir":"/"}})",
                        id, last, st.runtimeState, st.sessionControl, st.sessionState, st.sessionStateReason));

  // Without a status in the notification the agent's own is reported; the recorded mode wins
  // over the arguments; failing store reads give an empty session and no last time.
  a->SetCurrentPermissionMode("acceptEdits");
  a->SetAttachInputRoute(agent::AttachMode::Watcher, true, "observe only", "");
  sqlite3* db = nullptr;
  // A second connection to the daemon's own database file drops the tables underneath it, which
  // makes its next reads fail.
  ASSERT_EQ(sqlite3_open((d.dataDir() + "/agents.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE agents; DROP TABLE conversation_events;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  p = next([&] { d.server->onStatusChange(id, notify(R"({"agentId":"x"})")); });
  EXPECT_EQ(json::GetString(p, "status"), "working");
  EXPECT_EQ(json::GetString(p, "name"), "old name");
  EXPECT_EQ(json::GetString(p, "sessionId"), "");
  EXPECT_EQ(json::GetInt(p, "lastMessageTime"), 0);
  EXPECT_EQ(json::GetString(p, "permissionMode"), "acceptEdits");
  EXPECT_EQ(json::GetBool(p, "readOnly"), true);
  EXPECT_EQ(json::GetString(p, "readOnlyReason"), "observe only");
  EXPECT_EQ(json::GetString(p, "attachMode"), "watcher");

  // An agent that is gone: only ids, the given status and empty states.
  p = next([&] { d.server->onStatusChange("gone", notify(R"({"status":"stopped"})")); });
  EXPECT_EQ(json::Marshal(p),
            R"({"agentId":"gone","nodeId":"local","runtimeState":"","sessionControl":"","sessionState":"","sessionStateReason":"","status":"stopped"})");
  json::Object noParams;
  noParams["method"] = "agent.status_changed";
  p = next([&] { d.server->onStatusChange("gone", noParams); });
  // With no status given and no agent to ask, the member is left out, not sent empty.
  EXPECT_FALSE(p.contains("status"));
}

// The skip flag wins even when a mode is given after it, and a mode flag with no value behind it
// counts as none.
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

TEST(ServerListeners, NewInstallsTheListeners) {
  Daemon d;
  EXPECT_EQ(d.server->nodeID(), "local");
  auto c = d.client();
  // The manager's own events reach clients only through what New installed.
  auto [id, err] = d.manager->Create("n", "claude", "claude", "/tmp", {"-p"}, {});
  ASSERT_FALSE(err);
  EXPECT_TRUE(c->waitStatus(id, "idle"));
  EXPECT_EQ(c->events("agent.status_changed").front().at("nodeId"), "local");
}

// Checks the protocol against a WebSocket implementation that shares no code with the server, so
// an error common to both of the project's own ends would show.
TEST(ServerIndependentClient, PythonWebsockets) {
  Daemon d;
  std::string script = KORV_SOURCE_DIR "/tests/ws_rpc_client.py";
  common::exec::Options eo;
  eo.timeout = 30s;
  // Puts a Python traceback into the output that the assertion below prints.
  eo.mergeStderr = true;
  auto r = common::exec::Run({"/usr/bin/python3", script, d.url(), kToken}, eo);
  ASSERT_FALSE(r.error) << r.error.Message() << r.output.out;
  // Each answer is followed by two line feeds: one is part of the frame, the other comes from the
  // script's printing.
  EXPECT_EQ(maskTime(r.output.out),
            "bad token: 401\n"
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"ok\":true,\"time\":T}}\n\n"
            "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"parse error\"}}\n\n"
            "{\"jsonrpc\":\"2.0\",\"id\":\"b\",\"error\":{\"code\":-32601,\"message\":\"method not found: x.y\"}}\n\n");
  EXPECT_TRUE(d.waitClients(0));
}

}  // namespace
}  // namespace korvid::ws
