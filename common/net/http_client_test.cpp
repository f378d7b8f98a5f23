/*
 * Runs the one-shot client against real servers on loopback, then uses that client to check how
 * the server sends files and passes on its listening socket. Tests of plain answers and of the
 * server register handlers on a Served, start it and send requests to its url(); handlers go in
 * first because serving runs on a second thread. Redirects, sinks and idle times are tried against
 * a FileServer, whose paths (/hop/N, /redirect, /trickle) choose how it answers. Failures are
 * mostly judged by the error's text, so rewording a client error breaks tests here.
 */
#include "common/net/http_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "common/fsutil.h"
#include "common/loopback_testing.h"
#include "common/net/http.h"
#include "common/raw_http_testing.h"
#include "common/temp_dir_testing.h"
#include "common/wait_testing.h"
#include "tests/stubs/file_server.h"

namespace common::net {
namespace {

using namespace std::chrono_literals;

// A server and the thread that serves it, tied to one scope. The thread holds `this`, so the
// object has to stay where it is until the thread is joined.
class Served {
 public:
  Served() = default;
  // Listening is done before the thread exists, so the port is known and connections can queue
  // even if Serve() has not begun. Port 0 lets the system choose a free one. A failed ASSERT
  // leaves only this function, not the test, and then no thread is started.
  void start() {
    ASSERT_FALSE(http.Listen("127.0.0.1:0"));
    run();
  }
  // Apart from start() so that a server given its socket by ListenFD() can serve without listening
  // anew.
  void run() {
    t = std::thread([this] { serveErr = http.Serve(); });
  }
  // Shutdown comes first, since it is what makes Serve() return; joining before it would wait for
  // ever. The thread may not be joinable: start() can fail before run(), and a test may have
  // joined it already.
  ~Served() {
    http.Shutdown();
    if (t.joinable()) t.join();
  }
  // Asks for the port at each call, so it is of use only once the server listens.
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", http.Port(), path); }
  HttpServer http;
  std::thread t;
  // Written by the serving thread; read it only after joining `t`.
  Error serveErr;
};

TEST(HttpGet, StatusHeadersAndBody) {
  Served s;
  // The handler puts the Authorization header it got into the body, so the one answer shows that
  // the request's header went out and that status, headers and body came back.
  s.http.Handle("/x", [](const Request& r) {
    Response resp{404, "application/json", "{\"auth\":\"" + r.HeaderValue("Authorization") + "\"}", {{"X-A", "1"}}};
    return resp;
  });
  s.start();
  // The options are filled by position: timeout, then headers. The route is "/x" although the
  // target is "/x?a=1", because the query is cut off before the lookup. The 404 is a result, not
  // an error.
  auto r = HttpGet(s.url("/x?a=1"), GetOptions{5s, {{"Authorization", "Bearer t"}}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "{\"auth\":\"Bearer t\"}");
  bool found = false;
  for (const auto& h : r->headers) found = found || (h.name == "X-A" && h.value == "1");
  EXPECT_TRUE(found);

  // localhost may name ::1 first, where nothing listens: the next address is tried.
  auto viaName = HttpGet(fmt::format("http://localhost:{}/x", s.http.Port()), GetOptions{5s});
  ASSERT_TRUE(viaName.ok()) << viaName.error().Message();
  EXPECT_EQ(viaName->status, 404);
}

TEST(HttpGet, Failures) {
  int closed = FreeLoopbackPort();
  std::string url = fmt::format("http://127.0.0.1:{}/", closed);
  auto refused = HttpGet(url, GetOptions{5s});
  ASSERT_FALSE(refused.ok());
  // rfind with position 0 matches only at the start, so this is a prefix test; what follows "dial
  // tcp" is left open.
  EXPECT_EQ(refused.error().Message().rfind("Get \"" + url + "\": dial tcp", 0), 0u) << refused.error().Message();

  // A listener that accepts and never answers: the deadline ends the request.
  int lPort = 0;
  int l = common::SilentLoopbackListener(&lPort);
  auto silent = HttpGet(fmt::format("http://127.0.0.1:{}/", lPort), GetOptions{200ms});
  ASSERT_FALSE(silent.ok());
  EXPECT_NE(silent.error().Message().find("Client.Timeout exceeded"), std::string::npos) << silent.error().Message();
  ::close(l);

  // An unsupported scheme, a URL without a host and one without a scheme. Only the failure is
  // checked, not its wording.
  for (const char* bad : {"ftp://127.0.0.1/", "http:///x", "not a url"}) {
    auto r = HttpGet(bad, GetOptions{1s});
    EXPECT_FALSE(r.ok()) << bad;
  }
}

TEST(HttpPost, BodyTypeAndLength) {
  Served s;
  // Method, target, both headers and body come back in one string, so a single comparison covers
  // the whole request.
  s.http.Handle("/echo", [](const Request& r) {
    return Response{201, "text/plain",
                    fmt::format("{} {} [{}] [{}] [{}]", r.method, r.target, r.HeaderValue("Content-Type"),
                                r.HeaderValue("Content-Length"), r.body),
                    {}};
  });
  s.start();
  // `want` is the echo in full. The JSON body {"userId":"u"} is 14 bytes long, hence [14]; the
  // form body is long enough to show that a large request arrives uncut.
  struct Case {
    std::string contentType, body, want;
  } cases[] = {
      {"application/json", "{\"userId\":\"u\"}", "POST /echo?a=1 [application/json] [14] [{\"userId\":\"u\"}]"},
      // An empty body still says so: some servers wait for a length on a POST.
      {"", "", "POST /echo?a=1 [] [0] []"},
      {"application/x-www-form-urlencoded", std::string(200000, 'b'),
       "POST /echo?a=1 [application/x-www-form-urlencoded] [200000] [" + std::string(200000, 'b') + "]"},
  };
  for (const auto& c : cases) {
    auto r = HttpPost(s.url("/echo?a=1"), c.contentType, c.body, ClientOptions{10s});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, c.want) << c.contentType;
  }

  std::string url = fmt::format("http://127.0.0.1:{}/x", FreeLoopbackPort());
  auto refused = HttpPost(url, "application/json", "{}", ClientOptions{5s});
  ASSERT_FALSE(refused.ok());
  // The message names the address that was dialled as well as the URL. The port after the last
  // colon is left out here, and the cause behind it is checked on its own below.
  EXPECT_EQ(refused.error().Message().rfind("Post \"" + url + "\": dial tcp 127.0.0.1:", 0), 0u)
      << refused.error().Message();
  EXPECT_NE(refused.error().Message().find(": connect: connection refused"), std::string::npos);
}

TEST(HttpGet, BodyLimit) {
  Served s;
  s.http.Handle("/big", [](const Request&) { return Response{200, "text/plain", std::string(10000, 'x'), {}}; });
  s.start();
  GetOptions o{5s};
  // 10000 bytes are served against a limit of 100: the request has to fail, not return a shortened
  // body.
  o.maxBodyBytes = 100;
  auto r = HttpGet(s.url("/big"), o);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("larger than 100 bytes"), std::string::npos);
}

// A path under the temporary directory of this process. Servers alive at the same time need
// different names, or they would share their files.
std::string scratchDir(std::string_view name) {
  return common::testing::ProcessTempDir().file(name);
}

TEST(HttpDo, FollowsRedirects) {
  ::testutil::FileServer plain(scratchDir("redirect"));
  ::testutil::TestCA ca(scratchDir("ca"));
  // Checked before anything depends on it: the https server is given this CA, and SSL_CERT_FILE
  // names its file for the client's certificate check.
  ASSERT_EQ(ca.problem(), "");
  ::testutil::FileServer secure(scratchDir("redirect-tls"), {.tls = &ca});
  // Another origin: the same host on another port.
  ::testutil::FileServer other(scratchDir("redirect-other"));
  ::setenv("SSL_CERT_FILE", ca.caFile().c_str(), 1);
  // The same path holds a different text on each server, so the body tells which of them answered.
  plain.put("final", "plain file");
  secure.put("final", "secure file");
  // The URL of a redirect on `from` that points at `target`. A bare path such as "/echo" stays on
  // the same origin, a full URL can leave it. The target goes into the query unescaped, so it must
  // not contain an ampersand.
  auto to = [](const ::testutil::FileServer& from, int code, const std::string& target) {
    return from.url(fmt::format("/redirect?code={}&to={}", code, target));
  };
  // "/hop/N" redirects N times and ends at "/hop/0", which answers "done " and the Authorization
  // header it received; a bare "done " therefore means that the credentials were dropped. From
  // "/hop/11" ten redirects lead to "/hop/1", and its redirect to "/hop/0" would be the eleventh,
  // so the error names "/hop/0". "/echo" answers with the method and the body. `status` is not
  // looked at when `failed` is set.
  struct Case {
    std::string name;
    ClientRequest req;
    std::vector<Header> headers;
    int maxRedirects;
    int status;
    std::string body;   // or the error's end
    bool failed;
  } cases[] = {
      {"ten hops", {"GET", plain.url("/hop/10")}, {}, kMaxRedirects, 200, "done ", false},
      {"eleven hops", {"GET", plain.url("/hop/11")}, {}, kMaxRedirects, 0, "/hop/0\": stopped after 10 redirects", true},
      {"not followed", {"GET", plain.url("/hop/1")}, {}, 0, 302, "", false},
      {"credentials on the same host", {"GET", plain.url("/hop/2")}, {{"Authorization", "Bearer t"}}, kMaxRedirects,
       200, "done Bearer t", false},
      {"credentials not to another host", {"GET", to(plain, 302, fmt::format("http://localhost:{}/hop/0", plain.port()))},
       {{"Authorization", "Bearer t"}}, kMaxRedirects, 200, "done ", false},
      {"http to https", {"GET", to(plain, 301, secure.url("/final"))}, {}, kMaxRedirects, 200, "secure file", false},
      {"https to https", {"GET", to(secure, 302, secure.url("/hop/3"))}, {}, kMaxRedirects, 200, "done ", false},
      {"https to http", {"GET", to(secure, 302, plain.url("/final"))}, {}, kMaxRedirects, 0,
       "/final\": redirect from https to http refused", true},
      {"303 fetches", {"POST", to(plain, 303, "/echo"), "body", "text/plain"}, {}, kMaxRedirects, 200, "GET ", false},
      {"307 repeats", {"POST", to(plain, 307, "/echo"), "body", "text/plain"}, {}, kMaxRedirects, 200, "POST body", false},
      {"308 repeats", {"PUT", to(plain, 308, "/echo"), "body", "text/plain"}, {}, kMaxRedirects, 200, "PUT body", false},
      // A body repeated to another origin (host, port or scheme) is not sent: the redirect is the answer.
      {"307 keeps the body from another host",
       {"POST", to(plain, 307, fmt::format("http://localhost:{}/echo", plain.port())), "secret", "text/plain"}, {},
       kMaxRedirects, 307, "", false},
      {"308 keeps the body from another port", {"PUT", to(plain, 308, other.url("/echo")), "secret", "text/plain"}, {},
       kMaxRedirects, 308, "", false},
      {"307 keeps the body from another scheme",
       {"POST", to(plain, 307, fmt::format("https://127.0.0.1:{}/echo", plain.port())), "secret", "text/plain"}, {},
       kMaxRedirects, 307, "", false},
      {"303 to another origin fetches without the body", {"POST", to(plain, 303, other.url("/echo")), "secret", "text/plain"},
       {}, kMaxRedirects, 200, "GET ", false},
      {"307 without a body to another origin", {"GET", to(plain, 307, other.url("/hop/0"))}, {}, kMaxRedirects, 200,
       "done ", false},
      {"credentials not to another port", {"GET", to(plain, 302, other.url("/hop/0"))}, {{"Authorization", "Bearer t"}},
       kMaxRedirects, 200, "done ", false},
  };
  for (const auto& c : cases) {
    ClientOptions o{30s, c.headers};
    o.maxRedirects = c.maxRedirects;
    auto r = HttpDo(c.req, o);
    if (c.failed) {
      ASSERT_FALSE(r.ok()) << c.name;
      const std::string m = r.error().Message();
      // A suffix test, since the start of the message varies with the URL. The size is compared
      // first: for a shorter message the subtraction would wrap round and substr would throw.
      EXPECT_TRUE(m.size() >= c.body.size() && m.substr(m.size() - c.body.size()) == c.body) << c.name << ": " << m;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
  }
  // The refused redirects never reached where they pointed.
  for (const auto& path : plain.requests()) EXPECT_NE(path, "/final");
  // This server was the target of the 308 that carried a body and of the 303 that had to drop one.
  // GETs may appear in its log, but a POST or PUT would mean that a body was sent on.
  for (const auto& line : other.log()) EXPECT_EQ(line.find("POST"), std::string::npos) << line;
  for (const auto& line : other.log()) EXPECT_EQ(line.find("PUT"), std::string::npos) << line;

  // Each response of the chain is held to the size cap.
  plain.put("big", std::string(5000, 'x'));
  ClientOptions capped{30s};
  // The redirect's own answer fits in 1000 bytes and the 5000 of the target do not, so the failure
  // comes from the second response.
  capped.maxBodyBytes = 1000;
  auto big = HttpGet(to(plain, 302, "/big"), capped);
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().Message().find("larger than 1000 bytes"), std::string::npos) << big.error().Message();
  ::unsetenv("SSL_CERT_FILE");
}

TEST(HttpDo, BodySink) {
  ::testutil::FileServer plain(scratchDir("sink"));
  // One mebibyte, so that the body comes in more than one piece; the count of statuses is checked
  // for that below.
  const std::string big(1 << 20, 'b');
  plain.put("big", big);
  // One status is stored per call of the sink, so the length of `statuses` is the number of
  // pieces.
  struct Got {
    std::vector<int> statuses;
    std::string body;
  };
  // The sink keeps a reference to `got`, which has to outlive the request.
  auto sinkInto = [](Got& got) {
    return [&got](int status, std::string_view chunk) {
      got.statuses.push_back(status);
      got.body.append(chunk);
      return Error();
    };
  };

  // Only the final answer of a redirect chain reaches the sink, in pieces, and none is kept.
  Got got;
  ClientOptions o{30s};
  o.bodySink = sinkInto(got);
  auto r = HttpGet(plain.url("/redirect?code=302&to=/big"), o);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  // Compared inside EXPECT_TRUE so that a failure prints the size and not a megabyte of text.
  EXPECT_TRUE(got.body == big) << got.body.size();
  EXPECT_GT(got.statuses.size(), 1u);
  // A 302 among them would mean that the redirect's own answer had reached the sink.
  EXPECT_EQ(std::count(got.statuses.begin(), got.statuses.end(), 200), std::ssize(got.statuses));

  // The cap still holds, and an error from the sink ends the request with it.
  Got capped;
  ClientOptions small{30s};
  small.maxBodyBytes = 1000;
  small.bodySink = sinkInto(capped);
  auto over = HttpGet(plain.url("/big"), small);
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.error().Message().find("larger than 1000 bytes"), std::string::npos) << over.error().Message();
  // Pieces may be handed over before the limit is met, but never more bytes than it allows.
  EXPECT_LE(capped.body.size(), 1000u);

  size_t calls = 0;
  ClientOptions refusing{30s};
  refusing.bodySink = [&calls](int, std::string_view) {
    ++calls;
    return Error::New("no room");
  };
  auto refused = HttpGet(plain.url("/big"), refusing);
  ASSERT_FALSE(refused.ok());
  // The sink's error stands as the cause behind the usual prefix with method and URL.
  EXPECT_EQ(refused.error().Message(), fmt::format("Get \"{}\": no room", plain.url("/big")));
  // Once the sink has refused a piece, it is not called for the rest of the body.
  EXPECT_EQ(calls, 1u);
}

// The idle bound ends a request whose server goes silent at any step, and only then: a body that
// takes longer than the bound in all but keeps coming is read whole.
TEST(HttpGet, IdleBound) {
  // Held by pointer so that it can be destroyed in the middle of a request that does not end by
  // itself.
  auto srv = std::make_unique<::testutil::FileServer>(scratchDir("idle"));
  int silentPort = 0;
  int silent = common::SilentLoopbackListener(&silentPort);
  // In the trickle case 8 pieces come half a second apart, so at least 3.5 s pass in all. That is
  // beyond the 3 s bound, while no single gap comes near it.
  struct Case {
    const char* name;
    std::string url;
    std::chrono::milliseconds idle;
    std::string want;  // the body, or the error
  } cases[] = {
      {"never answers", fmt::format("http://127.0.0.1:{}/", silentPort), 200ms, "no data received for 200ms"},
      {"stalls mid-body", srv->url("/a/stall"), 200ms, "no data received for 200ms"},
      {"slow but steady", srv->url("/trickle?n=8&gap=0.5"), 3s, "xxxxxxxx"},
  };
  for (const auto& c : cases) {
    // Once gathered into the body and once through a sink, as both ways of reading have to keep
    // the bound.
    for (bool sink : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, sink ? ", streamed" : ""));
      std::string streamed;
      ClientOptions o;
      // The timeout for the whole exchange stays at zero, so nothing but the idle bound can end
      // the request.
      o.idleTimeout = c.idle;
      if (sink) {
        o.bodySink = [&streamed](int, std::string_view chunk) {
          streamed.append(chunk);
          return Error();
        };
      }
      bool inTime = false;
      // Past the bound the servers go, so that the request returns.
      auto r = common::testutil::CallWithin([&] { return HttpGet(c.url, o); },
                                            [&] {
                                              ::close(std::exchange(silent, -1));
                                              srv.reset();
                                            },
                                            inTime);
      // By now both servers are gone if the call was late, so the remaining cases could not run
      // and the test stops.
      ASSERT_TRUE(inTime) << "the request outlived the idle bound";
      if (r.ok()) {
        // A request that wrongly succeeds in a stalling case fails here too, because `want` then
        // holds the error text.
        EXPECT_EQ(sink ? streamed : r->body, c.want);
      } else {
        EXPECT_EQ(r.error().Message(), fmt::format("Get \"{}\": {}", c.url, c.want));
      }
    }
  }
  // The callback above leaves -1 behind when it has closed the socket, which prevents a second
  // close.
  if (silent >= 0) ::close(silent);
}

TEST(HttpServer, FileBodies) {
  common::testing::TempDir tmp;
  const std::string& dir = tmp.path();
  std::string path = dir + "/filebody.bin";
  std::string data;
  // The alphabet repeats every 26 bytes, so a piece sent from a wrong offset shows unless it is
  // off by a multiple of 26.
  for (int i = 0; i < (3 << 20); ++i) data.push_back(static_cast<char>('a' + i % 26));
  ASSERT_FALSE(fs::WriteFileAtomic(path, data, 0644));
  Served s;
  // Opens the file anew for each answer, because the descriptor belongs to the FileBody of that
  // one response. `n` is the length promised to the client, whether or not the file holds that
  // much.
  auto fileAnswer = [path](uint64_t off, uint64_t n, uint64_t fileLen) {
    Response r;
    r.contentType = "application/octet-stream";
    r.file = std::make_shared<FileBody>();
    r.file->fd = fs::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    r.file->offset = off;
    r.file->length = n;
    (void)fileLen;
    return r;
  };
  s.http.Handle("/all", [&](const Request&) { return fileAnswer(0, data.size(), data.size()); });
  // Bytes 1000 to 1025. As 1000 % 26 is 12, the part begins with 'm'.
  s.http.Handle("/part", [&](const Request&) { return fileAnswer(1000, 26, data.size()); });
  // Promises 100 bytes where 10 are left in the file.
  s.http.Handle("/short", [&](const Request&) { return fileAnswer(data.size() - 10, 100, data.size()); });
  s.start();
  auto all = HttpGet(s.url("/all"), GetOptions{30s});
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_TRUE(all->body == data);
  auto part = HttpGet(s.url("/part"), GetOptions{30s});
  ASSERT_TRUE(part.ok());
  EXPECT_EQ(part->body, data.substr(1000, 26));
  // HEAD: the length of the body, none of its bytes; the connection then serves the next.
  std::string head = RawHTTP(s.http.Port(), "HEAD /all HTTP/1.1\r\nHost: x\r\n\r\nGET /part HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(head.find(fmt::format("Content-Length: {}\r\n", data.size())), std::string::npos);
  // The GET was sent right behind the HEAD on one connection. Its 26 bytes at the very end show
  // that the connection was still in step after the HEAD.
  EXPECT_EQ(head.substr(head.size() - 26), data.substr(1000, 26));
  // A file shorter than promised ends the connection instead of hanging or padding.
  auto shortened = HttpGet(s.url("/short"), GetOptions{30s});
  EXPECT_FALSE(shortened.ok());
}

// Passes a listening socket from one running server to another, as when a new instance takes over
// the port without a gap.
TEST(HttpServer, ListenerHandOver) {
  Served a;
  a.http.Handle("/who", [](const Request&) { return Response{200, "text/plain", "a", {}}; });
  a.start();
  auto dup = a.http.DupListener();
  ASSERT_TRUE(dup.ok()) << dup.error().Message();
  // Without this flag the copy would leak into any program the process executes.
  EXPECT_EQ(::fcntl(*dup, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  Served b;
  b.http.Handle("/who", [](const Request&) { return Response{200, "text/plain", "b", {}}; });
  // Takes the place of Listen(): the socket already listens, so run() is called below and not
  // start().
  ASSERT_FALSE(b.http.ListenFD(*dup));
  EXPECT_EQ(b.http.Port(), a.http.Port());
  b.run();

  // Closing the listener also makes Serve() return, without which the join would hang. The join
  // has to come before serveErr is read, and the destructor then finds nothing left to join.
  ASSERT_FALSE(a.http.CloseListener());
  a.t.join();
  EXPECT_EQ(a.serveErr.Message(), "http: Server closed");
  // With the listener gone there is nothing to copy, and closing it a second time is an error.
  EXPECT_FALSE(a.http.DupListener().ok());
  EXPECT_TRUE(a.http.CloseListener());
  // Only the new server accepts now, on the same port.
  auto r = HttpGet(b.url("/who"), GetOptions{10s});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->body, "b");

  // Descriptors that are no listening TCP socket are refused.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  int unbound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A pipe end is no socket, the second is a TCP socket that was never bound or put to listen, and
  // 999 is a number expected not to be open.
  for (int fd : {fds[0], unbound, 999}) {
    HttpServer c;
    EXPECT_TRUE(c.ListenFD(fd)) << fd;
  }
  ::close(fds[0]);
  ::close(fds[1]);
  ::close(unbound);
}

}  // namespace
}  // namespace common::net
