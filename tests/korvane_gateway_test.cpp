// Runs the korvane executable as a user would: commands and exits, its HTTP endpoints, phones
// on its WebSocket (python3-websockets), and real korvid nodes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/exec.h"
#include "common/fsutil.h"
#include "common/json.h"
#include "common/loopback_testing.h"
#include "common/raw_http_testing.h"
#include "tests/idle_flood_testing.h"
#include "tests/korvane_cli_testing.h"

namespace {

using testutil::KorvaneCli;
using testutil::kKorvane;
namespace fs = common::fs;
namespace json = common::json;
using namespace std::chrono_literals;

// The expected usage text comes from the source tree, and the cases below compare it with standard
// output byte for byte.
std::string golden() {
  std::ifstream f(KORV_SOURCE_DIR "/korvane/cmd/korvane/testdata/usage.txt");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Checks exit codes and both output streams for commands that end by themselves, so no server is
// left running. Having no arguments prints the same usage as asking for help, but exits with 1
// instead of 0.
TEST_F(KorvaneCli, CommandsAndExits) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string errStart;
  };
  // Standard output must match exactly, while standard error need only begin with the given text.
  // An empty errStart therefore accepts anything there. "Start" shows that command names are
  // case-sensitive, and "--bogus" is reported with a single dash.
  for (const Case& c : std::vector<Case>{
           {{}, 1, golden(), ""},
           {{"help"}, 0, golden(), ""},
           {{"-h"}, 0, golden(), ""},
           {{"--help"}, 0, golden(), ""},
           {{"Start"}, 1, "", "unknown command: Start\n"},
           {{"version"}, 0, "korvane v1.0.12\n", ""},
           {{"start", "--bogus"}, 2, "", "flag provided but not defined: -bogus\n"},
       }) {
    auto r = run(c.args);
    EXPECT_EQ(r.output.exitCode, c.code) << fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(r.output.out, c.out) << fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_THAT(r.output.err, ::testing::StartsWith(c.errStart)) << fmt::format("{}", fmt::join(c.args, " "));
  }
  // The two streams are joined because the test does not care which of them carries the flag help.
  auto h = run({"start", "-h"});
  EXPECT_EQ(h.output.exitCode, 0);
  EXPECT_NE((h.output.out + h.output.err).find("-tunnel-url"), std::string::npos);
  auto bogus = run({"start", "--bogus"});
  EXPECT_NE(bogus.output.err.find("-tunnel-url"), std::string::npos) << bogus.output.err;
  // Neither asking for help on start nor giving it an unknown flag gets far enough to write
  // anything into the home.
  EXPECT_FALSE(fs::Exists(home_ + "/.korvane")) << "only start creates the configuration";
}

// Runs start in an empty home, with no writeConfig call before it, and checks what the program
// creates for itself.
TEST_F(KorvaneCli, FirstStartCreatesAPrivateConfiguration) {
  // The default port may be taken on this machine: the files come before the listener either way.
  gateway_ = spawn(kKorvane, {"start"}, home_ + "/gateway.log", {"HOME=" + home_});
  // If the port is taken the process ends and waitLog returns false, so the log is searched for
  // the listen error as the other accepted outcome. Any other early end fails here, with the log
  // as the message.
  ASSERT_TRUE(waitLog(gateway_, home_ + "/gateway.log", "korvane listening on :") ||
              gatewayLog().find("listen: ") != std::string::npos)
      << gatewayLog();
  // The mask drops the file type bits and leaves the permissions: 0700 for the folder and 0600 for
  // the file that holds the token.
  struct stat st {};
  ASSERT_EQ(::stat((home_ + "/.korvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((home_ + "/.korvane/config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto cfg = json::ParseObject(fs::ReadFile(home_ + "/.korvane/config.json").value_or(""));
  ASSERT_TRUE(cfg.ok());
  std::string token = json::GetString(*cfg, "token");
  EXPECT_EQ(token.size(), 32u);
  // The generated token is in the private file only; the log must not repeat it.
  EXPECT_EQ(gatewayLog().find(token), std::string::npos);
  // The working directory is empty, so there is no static folder to serve.
  EXPECT_NE(gatewayLog().find("Warning: static directory not found"), std::string::npos);
}

TEST_F(KorvaneCli, StatusTokenRulesAndThePhoneProtocol) {
  // Port 0 lets the system pick a free port, which startGateway reads back from the log. The
  // status reply further down still reports the configured 0.
  writeConfig(R"({"port": 0, "token": "gw-secret"})");
  // The gateway runs in work_ and finds this file by its relative name. The three characters of
  // content account for the "3 bytes" in the log line.
  fs::WriteFileAtomic(work_ + "/korvid-linux", "abc", 0700);
  int port = startGateway();
  ASSERT_GT(port, 0);
  EXPECT_THAT(gatewayLog(), ::testing::HasSubstr("Loaded korvid binary from: korvid-linux (3 bytes)"));
  // A token in the header takes precedence over one in the query. An empty "Bearer " counts as no
  // header token, so the query decides and gives 200. Lower-case "bearer" is not recognised as the
  // scheme, so the header is a wrong token and the correct query does not rescue it: 401. The last
  // case drops one letter to show that a prefix of the token is not enough.
  struct Case {
    std::vector<std::string> headers;
    std::string query;
    int code;
  } cases[] = {
      {{}, "", 401},
      {{"Authorization: gw-secret"}, "", 200},
      {{"Authorization: Bearer gw-secret"}, "", 200},
      {{"Authorization: Bearer "}, "?token=gw-secret", 200},
      {{}, "?token=gw-secret", 200},
      {{"Authorization: bearer gw-secret"}, "?token=gw-secret", 401},
      {{"Authorization: Bearer gw-secre"}, "", 401},
  };
  for (const auto& c : cases) {
    Curl r = curl(port, "/status" + c.query, c.headers);
    EXPECT_EQ(r.code, c.code) << fmt::format("{} {}", fmt::join(c.headers, ","), c.query);
    // A refusal has a fixed plain text body, and nosniff stops a browser from guessing another
    // type for it.
    if (c.code == 401) {
      EXPECT_EQ(r.body, "unauthorized\n");
      EXPECT_THAT(r.headers, ::testing::HasSubstr("X-Content-Type-Options: nosniff"));
    }
  }
  Curl s = curl(port, "/status?token=gw-secret");
  auto status = json::ParseObject(s.body);
  ASSERT_TRUE(status.ok()) << s.body;
  EXPECT_THAT(s.headers, ::testing::HasSubstr("Content-Type: application/json"));
  // The counts are compared as text, so each state has to be present even at zero, and in this key
  // order.
  EXPECT_EQ(json::Marshal(*json::Get(*status, "statusCounts")),
            R"({"connected":0,"connecting":0,"deploying":0,"disconnected":0,"error":0})");
  // With no nodes the list is an empty array and not null, while the absent tunnel on the next
  // line is null.
  EXPECT_EQ(json::Marshal(*json::Get(*status, "nodes")), "[]");
  EXPECT_EQ(json::Marshal(*json::Get(*status, "tunnelStatus")), "null");
  EXPECT_EQ(json::GetString(*status, "tunnelUrl"), "");
  EXPECT_EQ(json::GetString(*status, "version"), "v1.0.12");
  EXPECT_EQ(json::GetInt(*status, "port"), 0);
  EXPECT_EQ(json::GetInt(*status, "nodeCount"), 0);
  EXPECT_EQ(s.body.back(), '\n');

  // Without a front-end, "/" is the phone server too.
  for (const std::string path : {"/ws", "/"}) {
    // The replies come back in the order of the messages. An array, and a ping whose params are an
    // array, are both parse errors. A bare null passes as a request with an empty method name. The
    // ids 0 and "x" are echoed with their own types, and a null id gives a reply without an id
    // field.
    std::string out = phone(fmt::format("ws://127.0.0.1:{}{}", port, path), "gw-secret",
                            {"[]", R"({"jsonrpc":"2.0","id":1,"method":"rpc.ping","params":[]})", "null",
                             R"({"jsonrpc":"2.0","id":0,"method":"agent.scan"})",
                             R"({"jsonrpc":"2.0","id":"x","method":"system.mkdir"})",
                             R"({"jsonrpc":"2.0","id":null,"method":"session.list_all"})"});
    EXPECT_EQ(out,
              "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"parse error\"}}\n"
              "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"parse error\"}}\n"
              "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32601,\"message\":\"method not found: \"}}\n"
              "{\"jsonrpc\":\"2.0\",\"id\":0,\"error\":{\"code\":-32601,\"message\":\"method not found: agent.scan\"}}\n"
              "{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"error\":{\"code\":-32601,\"message\":\"method not found: system.mkdir\"}}\n"
              "{\"jsonrpc\":\"2.0\",\"result\":{\"errors\":[],\"items\":[]}}\n")
        << path;
  }
  // Both phone processes have exited by now, so the gateway must have dropped them from its count.
  Curl c = curl(port, "/status?token=gw-secret");
  EXPECT_THAT(c.body, ::testing::HasSubstr("\"clientCount\":0"));
  // By this point the token has arrived in headers, in queries and from the phones, and none of
  // those routes may have put it in the log.
  EXPECT_EQ(gatewayLog().find("gw-secret"), std::string::npos) << gatewayLog();
}

TEST_F(KorvaneCli, StaticFrontEndStaysInsideItsFolder) {
  writeConfig(R"({"port": 0, "token": "gw-secret"})");
  // This folder gets no index.html, so that a request for it later shows a listing.
  fs::MkdirAll(work_ + "/static/sub", 0700);
  fs::WriteFileAtomic(work_ + "/static/index.html", "<p>front</p>", 0600);
  fs::WriteFileAtomic(work_ + "/static/app.js", "let x = 1;", 0600);
  // One link leads out of the folder directly to a file, the other to a directory through which a
  // file can be named.
  ASSERT_EQ(::symlink("/etc/passwd", (work_ + "/static/leak").c_str()), 0);
  ASSERT_EQ(::symlink("/etc", (work_ + "/static/etcdir").c_str()), 0);
  int port = startGateway();
  ASSERT_GT(port, 0);
  EXPECT_NE(gatewayLog().find("Serving static files from: static"), std::string::npos) << gatewayLog();
  std::string passwd = fs::ReadFile("/etc/passwd").value_or("root:");
  // These reach the gateway unnormalised, because curl runs with --path-as-is. They cover encoded
  // and plain dot segments, both links, a NUL and a cut-off escape. The loop checks only that no
  // account file comes back, as the status differs between paths.
  for (const std::string path : {"/%2e%2e/%2e%2e/etc/passwd", "/../../etc/passwd", "/leak", "/etcdir/passwd",
                                 "/sub/%2e%2e/%2e%2e/%2e%2e/etc/passwd", "/%00", "/a%2"}) {
    Curl r = curl(port, path);
    EXPECT_EQ(r.body.find("root:"), std::string::npos) << path;
  }
  // An unknown path gets the front page, but a link that leads outside is answered as not found.
  EXPECT_EQ(curl(port, "/leak").code, 404);
  EXPECT_EQ(curl(port, "/%00").code, 400);
  struct Case {
    std::string path;
    int code;
    std::string body, type;
  } cases[] = {
      {"/", 200, "<p>front</p>", "text/html; charset=utf-8"},
      {"/some/route", 200, "<p>front</p>", "text/html; charset=utf-8"},
      {"/app.js", 200, "let x = 1;", "text/javascript; charset=utf-8"},
      {"/./app.js", 200, "let x = 1;", "text/javascript; charset=utf-8"},
  };
  for (const auto& c : cases) {
    Curl r = curl(port, c.path);
    EXPECT_EQ(r.code, c.code) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_THAT(r.headers, ::testing::HasSubstr("Content-Type: " + c.type)) << c.path;
    EXPECT_THAT(r.headers, ::testing::HasSubstr("Cache-Control: no-cache, no-store, must-revalidate")) << c.path;
    EXPECT_THAT(r.headers, ::testing::HasSubstr("Pragma: no-cache")) << c.path;
    EXPECT_THAT(r.headers, ::testing::HasSubstr("Expires: 0")) << c.path;
  }
  // The file is "let x = 1;", ten bytes long. Offset 4 skips "let " and leaves the six bytes of "x
  // = 1;".
  Curl part = curl(port, "/app.js", {"Range: bytes=4-"});
  EXPECT_EQ(part.code, 206);
  EXPECT_EQ(part.body, "x = 1;");
  // A folder that exists is listed, and does not fall back to the front page as a missing path
  // would.
  Curl listing = curl(port, "/sub/");
  EXPECT_EQ(listing.code, 200);
  EXPECT_THAT(listing.body, ::testing::HasSubstr("<pre>"));
  // The phone server keeps /ws.
  EXPECT_EQ(phone(fmt::format("ws://127.0.0.1:{}/ws", port), "gw-secret", {"null"}),
            "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32601,\"message\":\"method not found: \"}}\n");
}

// Resident memory of a process in kB, or -1.
long residentKB(pid_t pid) {
  auto status = fs::ReadFile(fmt::format("/proc/{}/status", pid));
  if (!status.ok()) return -1;
  size_t at = status->find("VmRSS:");
  // The 6 is the length of "VmRSS:". atol then skips the padding and stops before the unit, so
  // "VmRSS:    20480 kB" gives 20480.
  return at == std::string::npos ? -1 : std::atol(status->c_str() + at + 6);
}

// What the gateway's memory grows by while `n` connections each send a head and 1 MB of body
// to `path` and stay open once answered.
long growthFromBodies(pid_t gateway, int port, const std::string& method, const std::string& path, int n) {
  const std::string body(1000000, 'b');
  const std::string head =
      fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n", method, path, body.size());
  // The baseline is taken anew on each call, so memory kept from an earlier round is not counted
  // again.
  long before = residentKB(gateway);
  std::vector<int> fds;
  // The results of the sends are ignored because a gateway that refuses from the head may close
  // before the body is through. MSG_NOSIGNAL turns a write to such a connection into an error,
  // where SIGPIPE would end the test.
  for (int i = 0; i < n; ++i) {
    int fd = common::DialLoopback(static_cast<uint16_t>(port));
    if (fd < 0) continue;
    fds.push_back(fd);
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    (void)::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
  }
  // Each answer is in, so each body has been read or dropped.
  for (int fd : fds) {
    // An answer or a close both wake the poll. Nothing is read from the socket, so the connection
    // stays as the gateway left it.
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, 60000);
  }
  // Memory is read before the connections are closed, so that whatever the gateway holds for them
  // is still counted.
  long grown = residentKB(gateway) - before;
  for (int fd : fds) ::close(fd);
  return grown;
}

// The front-end serves GET and HEAD: a stranger's body to any path is refused from its head and
// costs no more than one to a guarded route.
TEST_F(KorvaneCli, StaticFrontEndRefusesBodiesFromTheirHeads) {
  writeConfig(R"({"port": 0, "token": "gw-secret"})");
  fs::MkdirAll(work_ + "/static", 0700);
  fs::WriteFileAtomic(work_ + "/static/index.html", "<p>front</p>", 0600);
  int port = startGateway();
  ASSERT_GT(port, 0);
  // None of these cases sends a single byte of the body it announces, so a gateway that waited for
  // one would not answer. A method other than GET or HEAD gives 405; a GET with a body, sized or
  // chunked, gives 400.
  struct Case {
    std::string head;
    std::string status;
  } cases[] = {
      {"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n", "HTTP/1.1 405"},
      {"PUT / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 405"},
      {"GET /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n", "HTTP/1.1 400"},
      {"GET /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    int fd = common::DialLoopback(static_cast<uint16_t>(port));
    ASSERT_GE(fd, 0);
    (void)::send(fd, c.head.data(), c.head.size(), MSG_NOSIGNAL);
    bool closed = false;
    // The connection has to end as well: a body that was announced but not read would otherwise be
    // taken for the next request.
    std::string got = common::ReadUntilClosed(fd, 60s, &closed);
    ::close(fd);
    EXPECT_THAT(got, ::testing::StartsWith(c.status)) << c.head;
    EXPECT_TRUE(closed) << c.head;
  }
  // A length of zero announces no body. The POST is still refused for its method, now naming the
  // allowed ones, while the GET below is served normally.
  EXPECT_THAT(common::RawHTTP(static_cast<uint16_t>(port), "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"),
              ::testing::HasSubstr("Allow: GET, HEAD"));
  EXPECT_THAT(common::RawHTTP(static_cast<uint16_t>(port), "GET /x HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"),
              ::testing::HasSubstr("<p>front</p>"));
  EXPECT_THAT(common::RawHTTP(static_cast<uint16_t>(port), "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"),
              ::testing::StartsWith("HTTP/1.1 200"));

  constexpr int kBodies = 300;
  // The guarded route goes first, so growth that happens only once, on the first burst of
  // connections, falls on the reference figure and not on the front-end's.
  long guarded = growthFromBodies(gateway_, port, "POST", "/status", kBodies);
  long front = growthFromBodies(gateway_, port, "POST", "/x", kBodies);
  long frontGet = growthFromBodies(gateway_, port, "GET", "/x", kBodies);
  ASSERT_GE(guarded, -100000) << "no memory figure";
  // A body held per connection would be 300 MB.
  EXPECT_LT(front, guarded + 32 * 1024) << "kB";
  // The margin is 32768 kB over 300 connections, about 109 kB each, far below the 1 MB that each
  // of them sends.
  EXPECT_LT(frontGet, guarded + 32 * 1024) << "kB";
}

TEST_F(KorvaneCli, NodesFromStoreAndConfigurationWithARealDaemon) {
  // The daemon has to be up first, as its port goes into the gateway's configuration below.
  int kport = startDaemon("node-secret");
  // The node store is deliberately not JSON. The gateway must warn, carry on with the configured
  // nodes and later leave this file as it is.
  fs::WriteFileAtomic(home_ + "/nodes.json", "not json", 0600);
  // n2 repeats the host of n1, and n4 repeats the SSH alias of n3 under another address. Each
  // second one is dropped, which leaves two of the four. Doubled braces are literal ones for fmt.
  writeConfig(fmt::format(
      R"({{"port": 0, "token": "gw-secret", "nodes_file": "{0}/nodes.json", "nodes": [
        {{"id": "n1", "name": "here", "host": "127.0.0.1", "korvid_port": {1}, "token": "node-secret"}},
        {{"id": "n2", "name": "again", "host": "127.0.0.1", "korvid_port": {1}, "token": "node-secret"}},
        {{"id": "n3", "name": "far", "host": "10.9.9.9", "ssh_alias": "lab"}},
        {{"id": "n4", "name": "far2", "host": "10.9.9.10", "ssh_alias": "lab"}}]}})",
      home_, kport));
  int port = startGateway();
  ASSERT_GT(port, 0);
  EXPECT_THAT(gatewayLog(), ::testing::HasSubstr("warn: could not load nodes: "));
  // First wins by host and by SSH alias.
  std::string body;
  // The gateway listens before its nodes are connected, so the status is polled. The sleeps alone
  // allow 4800 times 25 ms, or 120 seconds. The lambda lets the loop return as soon as a node is
  // connected.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 4800; ++i) {
      body = curl(port, "/status?token=gw-secret").body;
      if (body.find("\"connected\":1") != std::string::npos) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }()) << body;
  auto status = json::ParseObject(body);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(json::GetInt(*status, "nodeCount"), 2);
  std::vector<std::string> ids;
  for (const auto& n : *json::GetArray(*status, "nodes")) ids.push_back(json::GetString(n.get_object(), "id"));
  // The order of the nodes in the reply is not part of what is tested.
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("n1", "n3"));
  EXPECT_THAT(body, ::testing::HasSubstr("\"location\":\"lab (10.9.9.9)\""));

  // The daemon answers through the gateway; a change cannot be saved over the unreadable store.
  std::string out = phone(fmt::format("ws://127.0.0.1:{}/ws", port), "gw-secret",
                          {R"({"jsonrpc":"2.0","id":1,"method":"agent.restart","params":{"nodeId":"n1"}})",
                           R"({"jsonrpc":"2.0","id":2,"method":"node.add","params":{"host":"127.0.0.2"}})"});
  // The daemon's own error is wrapped in the message, which shows that the call reached it. The
  // second request fails in the gateway, when it tries to save the new node.
  EXPECT_THAT(out, ::testing::HasSubstr(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"rpc error: map[code:)"));
  EXPECT_THAT(out, ::testing::HasSubstr(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"save nodes: )"));
  // The failed save must not have replaced the old content.
  EXPECT_EQ(fs::ReadFile(home_ + "/nodes.json").value_or(""), "not json");
  EXPECT_EQ(gatewayLog().find("gw-secret"), std::string::npos);
  EXPECT_EQ(gatewayLog().find("node-secret"), std::string::npos);
}

// The gateway with the flood's descriptor limit; its port in `port`.
class FloodedGateway : public KorvaneCli {
 protected:
  // The port comes back through a reference because ASSERT macros need a void function. They end
  // only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
  void startWithFewDescriptors(int& port) {
    writeConfig(R"({"port": 0, "token": "gw-secret"})");
    ::unlink((home_ + "/gateway.log").c_str());
    // prlimit sets the limit and then becomes korvane by exec, so gateway_ is the pid of the
    // gateway itself and waitLog, waitpid and TearDown work as usual. Soft and hard limits are
    // both set to 1024.
    gateway_ = spawn("/usr/bin/prlimit", {fmt::format("--nofile={0}:{0}", testutil::kFloodLimit), kKorvane, "start"},
                     home_ + "/gateway.log", {"HOME=" + home_}, home_ + "/gateway.out");
    ASSERT_TRUE(waitLog(gateway_, home_ + "/gateway.log", "korvane listening on :")) << gatewayLog();
    std::string started = gatewayLog();
    // The 22 is the length of the text searched for, which puts atoi on the first digit of the
    // port.
    port = std::atoi(started.c_str() + started.find("korvane listening on :") + 22);
    ASSERT_GT(port, 0);
  }
};

TEST_F(FloodedGateway, ConnectionsThatOutnumberTheDescriptorsLeaveTheGatewayServing) {
  // The test holds its end of each connection, so it needs 1100 + 256 = 1356 descriptors of its
  // own.
  if (!testutil::RoomForFlood()) GTEST_SKIP() << "the test cannot hold enough connections";
  int port = 0;
  ASSERT_NO_FATAL_FAILURE(startWithFewDescriptors(port));
  {
    // The braces keep the flood open for these checks; its destructor closes the connections
    // before the gateway is asked to serve again.
    testutil::IdleFlood flood(static_cast<uint16_t>(port), testutil::kFloodConnections);
    EXPECT_EQ(flood.Connected(), static_cast<size_t>(testutil::kFloodConnections));
    // All 1100 connects succeed because the kernel completes them without the program. The last
    // one being closed shows that the gateway worked through its whole backlog.
    EXPECT_TRUE(flood.LastClosed());
    // A result of 0 from waitpid means that the gateway is still running.
    ASSERT_EQ(::waitpid(gateway_, nullptr, WNOHANG), 0) << gatewayLog();
  }
  Curl status;
  auto until = std::chrono::steady_clock::now() + 60s;
  // The gateway needs a moment to notice that the flood is gone and free its descriptors, so early
  // failures are retried for up to 60 seconds. The code starts at 0, which gets the loop going.
  while (status.code != 200 && std::chrono::steady_clock::now() < until) {
    status = curl(port, "/status?token=gw-secret");
    if (status.code != 200) std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(status.code, 200);
  EXPECT_THAT(phone(fmt::format("ws://127.0.0.1:{}/ws", port), "gw-secret", {R"({"jsonrpc":"2.0","id":1,"method":"rpc.ping"})"}),
              ::testing::HasSubstr(R"("id":1,"result")"));
  EXPECT_EQ(::waitpid(gateway_, nullptr, WNOHANG), 0);
  std::string log = gatewayLog();
  // The gateway's standard error is this log, so sanitizer reports would show up here even if it
  // kept running.
  EXPECT_THAT(testutil::SanitizerReports(log), ::testing::IsEmpty()) << log;
  // It listens on every interface of both families, and says so.
  EXPECT_THAT(log, ::testing::HasSubstr(fmt::format("http: accept tcp [::]:{}: connections hold all but the last 64 of "
                                                    "1024 descriptors; closing new ones until some end\n",
                                                    port)));
}

// Another user of this machine without the token that opens thousands of idle connections, from
// any loopback address, keeps only its own few; a phone finds room every time. Token-less
// requests are refused from their heads, before a byte of the body they announce.
TEST_F(FloodedGateway, APeerWithoutTheTokenHoldsOnlyItsShareAndSendsNoBodies) {
  constexpr int kIdle = 5000;
  // The log line expected at the end names this uid, so the two have to change together.
  constexpr uid_t kStranger = 65534;
  // Only root can switch the file system uid that makes the sockets belong to the other user.
  if (::geteuid() != 0) GTEST_SKIP() << "connections of another user need root";
  if (!testutil::RoomForFlood(kIdle)) GTEST_SKIP() << "the test cannot hold enough connections";
  int port = 0;
  ASSERT_NO_FATAL_FAILURE(startWithFewDescriptors(port));
  // This is a complete WebSocket handshake with the token in its header, so the raw request can be
  // answered with 101 without the phone script.
  const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer gw-secret\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  {
    // Unlike the test above, the flood stays open while phones connect, so they need room that the
    // stranger cannot take.
    testutil::IdleFlood flood(static_cast<uint16_t>(port), kIdle, "127.0.10.7", kStranger);
    ASSERT_EQ(flood.Connected(), static_cast<size_t>(kIdle));
    EXPECT_TRUE(flood.LastClosed());
    // Repeating the handshake shows that room is found each time and not by luck between two
    // closes.
    for (int i = 0; i < 20; ++i) {
      EXPECT_THAT(common::RawHTTP(static_cast<uint16_t>(port), upgrade, false, 60), ::testing::StartsWith("HTTP/1.1 101"))
          << "phone " << i;
    }
    EXPECT_THAT(phone(fmt::format("ws://127.0.0.1:{}/ws", port), "gw-secret", {R"({"jsonrpc":"2.0","id":1,"method":"rpc.ping"})"}),
                ::testing::HasSubstr(R"("id":1,"result")"));
  }
  // Each guarded route answers a head that announces 1 MiB and sends none of it.
  for (const char* path : {"/status", "/config/tunnel", "/apk", "/apk/version", "/v1/release/latest", "/qr.png", "/ws"}) {
    int fd = common::DialLoopback(static_cast<uint16_t>(port));
    ASSERT_GE(fd, 0);
    std::string head = fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n", path);
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    bool closed = false;
    std::string got = common::ReadUntilClosed(fd, 60s, &closed);
    ::close(fd);
    EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 401")) << path;
    EXPECT_TRUE(closed) << path;
  }
  ASSERT_EQ(::waitpid(gateway_, nullptr, WNOHANG), 0) << gatewayLog();
  std::string log = gatewayLog();
  EXPECT_THAT(testutil::SanitizerReports(log), ::testing::IsEmpty()) << log;
  // The limit follows the user who owns the sockets, not the address they come from: 32 held out
  // of 5000 tried.
  EXPECT_THAT(log, ::testing::HasSubstr("uid 65534 holds 32 connections that have shown no token; closing its new ones"));
}

}  // namespace
