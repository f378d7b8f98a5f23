/*
 * Checks the status command in two layers: text alone through decodeStatus and renderStatus, then
 * showStatus over real loopback sockets. The text cases share one helper that puts the failing
 * step in front of the message, so an expectation can tell a decoding error from a rendering one.
 * The socket cases run against StatusServer, which answers /status with the handler it is given,
 * or against a port that is closed or stays silent.
 */
#include "korvane/cmd/korvane/status.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/loopback_testing.h"
#include "common/net/http.h"

namespace korvane::cmd {
namespace {

namespace net = common::net;

// The values sit on the edges between the forms: 59 is the last without minutes, 3600 has zero
// minutes and seconds that must still show, and 90061 passes a day without a day unit.
TEST(FormatDuration, Table) {
  struct Case {
    int64_t secs;
    const char* want;
  } cases[] = {{0, "0s"}, {59, "59s"}, {65, "1m5s"}, {3600, "1h0m0s"}, {3725, "1h2m5s"}, {90061, "25h1m1s"}};
  for (const auto& c : cases) EXPECT_EQ(formatDuration(std::chrono::seconds(c.secs)), c.want) << c.secs;
}

// Runs a body through both steps and always returns text, so one string comparison covers success
// and failure alike.
std::string render(const std::string& json) {
  auto s = decodeStatus(json);
  if (!s.ok()) return "decode: " + s.error().Message();
  auto t = renderStatus(*s);
  return t.ok() ? *t : "render: " + t.error().Message();
}

// Compares whole outputs, so blanks and line order count. The second case covers the most rules:
// fractions are dropped, the +01:00 offset is kept, the zero disconnect time gives no line,
// statuses with count 0 are left out, and the over-long name is not cut.
TEST(RenderStatus, Golden) {
  struct Case {
    const char* name;
    std::string json;
    std::string want;
  } cases[] = {
      {"no nodes, no tunnel",
       R"J({"version":"v1.0.12","uptimeSeconds":59,"port":7374,"clientCount":0,"nodeCount":0,
          "statusCounts":{"connected":0,"connecting":0,"deploying":0,"disconnected":0,"error":0},"nodes":[],
          "tunnelUrl":"","tunnelStatus":null})J",
       "korvane v1.0.12 (port 7374)\n"
       "uptime:   59s\n"
       "clients:  0\n"
       "nodes:    0 total\n"},
      {"connected tunnel with an error, two nodes",
       R"J({"version":"v1.0.12","uptimeSeconds":3725,"port":7374,"clientCount":2,"nodeCount":2,
          "statusCounts":{"connected":1,"connecting":0,"deploying":0,"disconnected":0,"error":1},
          "nodes":[{"id":"abc","name":"local","host":"127.0.0.1","location":"localhost","status":"connected"},
                   {"id":"0123456789abcdef","name":"a-rather-long-node-name-here","host":"10.0.0.2",
                    "location":"box (10.0.0.2)","status":"error"}],
          "tunnelUrl":"https://hub.example.com",
          "tunnelStatus":{"connected":true,"connectedAt":"2026-12-16T08:00:00.123456+01:00","lastHandshakeDurationMs":42,
            "lastHandshakeAt":"2026-12-16T08:00:00+01:00","lastCommunicationAt":"2026-12-16T07:10:05.5Z",
            "lastDisconnectedAt":"0001-01-01T00:00:00Z","lastError":"stream reset"}})J",
       "korvane v1.0.12 (port 7374)\n"
       "uptime:   1h2m5s\n"
       "clients:  2\n"
       "nodes:    2 total (connected=1, error=1)\n"
       "tunnel:   https://hub.example.com\n"
       "state:    connected\n"
       "handshake:42ms\n"
       "last comm:2026-12-16T07:10:05Z\n"
       "connected:2026-12-16T08:00:00+01:00\n"
       "last err: stream reset\n"
       "\n"
       "Nodes:\n"
       "  abc...       local                localhost       connected\n"
       "  01234567...  a-rather-long-node-name-here box (10.0.0.2)  error\n"},
      {"tunnel never connected, a status none of the five",
       R"J({"version":"v1.0.12","uptimeSeconds":3600,"port":9,"clientCount":0,"nodeCount":1,
          "statusCounts":{"odd":1},"nodes":[{"id":"n1","name":"\u00fc-\u540d\u524d","location":"x","status":"odd"}],
          "tunnelUrl":"https://hub.example.com","tunnelStatus":{"connected":false,"connectedAt":"0001-01-01T00:00:00Z",
          "lastHandshakeDurationMs":0,"lastHandshakeAt":"0001-01-01T00:00:00Z",
          "lastCommunicationAt":"0001-01-01T00:00:00Z","lastDisconnectedAt":"0001-01-01T00:00:00Z","lastError":""}})J",
       "korvane v1.0.12 (port 9)\n"
       "uptime:   1h0m0s\n"
       "clients:  0\n"
       "nodes:    1 total ()\n"
       "tunnel:   https://hub.example.com\n"
       "state:    disconnected\n"
       "\n"
       "Nodes:\n"
       "  n1...        \u00fc-\u540d\u524d                 x               odd\n"},
      {"missing members, a URL whose client is not up",
       R"J({"tunnelUrl":"https://h","tunnelStatus":{"connected":false}})J",
       "korvane  (port 0)\nuptime:   0s\nclients:  0\nnodes:    0 total\ntunnel:   https://h\nstate:    disconnected\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.json), c.want) << c.name;
}

TEST(RenderStatus, BadSnapshots) {
  // A number sent as a string is refused, not converted.
  EXPECT_EQ(render("{\"port\":\"7374\"}").rfind("decode: ", 0), 0u);
  EXPECT_EQ(render("[]").rfind("decode: ", 0), 0u);
  // The prefix shows that a bad time is already caught while decoding, before any line is
  // rendered.
  EXPECT_EQ(render(R"({"tunnelUrl":"x","tunnelStatus":{"connectedAt":"yesterday"}})").rfind("decode: parsing time", 0), 0u);
}

class StatusServer {
 public:
  explicit StatusServer(net::PlainHandler h) {
    http.Handle("/status", std::move(h));
    // Port 0 lets the system pick a free one, which the tests read back with Port(). Listening
    // happens before the thread starts, so a request sent right after construction finds an open
    // port.
    EXPECT_FALSE(http.Listen("127.0.0.1:0"));
    t = std::thread([this] { (void)http.Serve(); });
  }
  ~StatusServer() {
    // Has to come before the join: it ends Serve, without which the join would wait for ever.
    // Leaving out the join would end the process when the thread member is destroyed.
    http.Shutdown();
    t.join();
  }
  net::HttpServer http;
  std::thread t;
};

TEST(ShowStatus, Answers) {
  StatusServer s([](const net::Request& r) {
    // Compares the full header value, so the test also fails if the "Bearer " prefix is lost.
    if (r.HeaderValue("Authorization") != "Bearer good") return net::Response{401, "text/plain", "unauthorized\n", {}};
    return net::Response{200, "application/json", R"({"version":"v1.0.12","port":1,"nodeCount":0})", {}};
  });
  auto ok = showStatus(s.http.Port(), "good");
  EXPECT_EQ(ok.exitCode, 0);
  EXPECT_EQ(ok.out.rfind("korvane v1.0.12 (port 1)\n", 0), 0u);
  auto denied = showStatus(s.http.Port(), "bad");
  EXPECT_EQ(denied.exitCode, 1);
  EXPECT_EQ(denied.err, "unauthorized: token mismatch\n");
  EXPECT_EQ(denied.out, "");

  StatusServer broken([](const net::Request&) { return net::Response{500, "text/plain", "x", {}}; });
  EXPECT_EQ(showStatus(broken.http.Port(), "t").err, "korvane returned status 500\n");
  // Status 200 with a cut-off body gets past the status checks and fails in decoding, so the text
  // is expected in `fatal` and not in `err`.
  StatusServer garbled([](const net::Request&) { return net::Response{200, "application/json", "{", {}}; });
  auto g = showStatus(garbled.http.Port(), "t");
  EXPECT_EQ(g.exitCode, 1);
  EXPECT_EQ(g.fatal.rfind("decode response: ", 0), 0u);

  // Nothing listens on this port, so the connection itself fails.
  int closed = common::FreeLoopbackPort();
  auto none = showStatus(closed, "t");
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.err, fmt::format("korvane is not running (could not connect to port {})\n", closed));
}

// Runs into the request timeout, so it takes about kLocalRequestTimeout (5 s). The listener is
// closed only after the call, or the case would turn into a refused connection.
TEST(ShowStatus, ListenerThatNeverAnswers) {
  int lPort = 0;
  int l = common::SilentLoopbackListener(&lPort);
  auto o = showStatus(lPort, "t");
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_NE(o.err.find("is not running"), std::string::npos);
  ::close(l);
}

}  // namespace
}  // namespace korvane::cmd
