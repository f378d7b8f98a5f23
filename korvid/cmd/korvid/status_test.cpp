#include "korvid/cmd/korvid/status.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/log_capture.h"
#include "common/timefmt.h"
#include "korvid/cmd/korvid/monitor.h"
#include "korvid/cmd/korvid/stacks.h"

namespace korvid::cmd {
namespace {

using namespace std::chrono;

// A TCP socket bound to a free port of 127.0.0.1, not yet listening.
int boundSocket(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and bind picks a free one; getsockname then tells which. A failed
  // bind gives -1, which the callers assert on.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

TEST(FormatDuration, Table) {
  struct Case {
    nanoseconds d;
    const char* want;
  };
  // The cases sit on either side of each change of unit, 59.9s against 60s and 3599s against
  // 3600s, and include a negative duration.
  for (const Case& c : std::vector<Case>{{milliseconds(59900), "59s"},
                                         {60s, "1m"},
                                         {3599s, "59m"},
                                         {3600s, "1h0m"},
                                         {90061s, "25h1m"},
                                         {milliseconds(-5500), "-5s"}}) {
    EXPECT_EQ(formatDuration(c.d), c.want);
  }
}

TEST(Status, JsonKeyOrderAndEmptySessions) {
  statusResponse s{kVersion, "2026-01-02T03:04:05.5Z", 2, {}};
  EXPECT_EQ(MarshalStatus(s),
            R"({"version":"korvid v1.0.12","uptime":"2026-01-02T03:04:05.5Z","gwConnections":2,"sessions":[]})"
            "\n");
  s.sessions.push_back({"id1", "n", "", "claude", "idle", 42, "live", "active", ""});
  // The first 92 bytes are the fields before the sessions and the opening bracket, already checked
  // above, so the comparison starts at the first session.
  EXPECT_EQ(MarshalStatus(s).substr(92),
            R"({"id":"id1","name":"n","sessionId":"","provider":"claude","status":"idle","pid":42,)"
            R"("runtimeState":"live","sessionState":"active","lastUpdated":""}]})"
            "\n");
  auto back = DecodeStatus(MarshalStatus(s));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->sessions.at(0).pid, 42);
  // A number in quotes is not accepted for an integer field.
  EXPECT_FALSE(DecodeStatus(R"({"gwConnections":"2"})").ok());
}

TEST(Status, RenderLayout) {
  auto start = *common::ParseRFC3339("2026-01-02T03:04:05Z");
  // Cast to the system clock's own duration so that the sum has the type RenderStatus takes. The
  // 90s added must show as "1m".
  auto now = system_clock::time_point(duration_cast<system_clock::duration>(start.time_since_epoch())) + 90s;
  statusResponse empty{kVersion, "2026-01-02T03:04:05Z", 0, {}};
  EXPECT_EQ(RenderStatus(empty, now),
            "Version:        korvid v1.0.12\nUptime:         1m\nGW Connections: 0\n\nNo active sessions.\n");

  statusResponse s{kVersion, "2026-01-02T03:04:05Z", 1, {}};
  // The name is exactly as long as its column and must stay whole, while the session id is one
  // byte too long and must be cut. The next row has a name one byte too long and empty fields that
  // become "N/A".
  s.sessions.push_back({"a", std::string(20, 'n'), std::string(25, 's'), "codex", "working", 7, "", "", "2026-01-02 03:04:05"});
  s.sessions.push_back({"b", std::string(21, 'm'), "", "claude", "idle", 0, "", "", ""});
  // The name column begins at byte 37, after 36 bytes of ID and a space; the 18 bytes compared
  // below are 15 of the name and three dots.
  s.sessions.push_back({"c", "名字名字名字名字", std::string(24, 't'), "x", "idle", 1, "", "", ""});
  std::istringstream lines(RenderStatus(s, now));
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  // Three summary lines, a blank one, the column heads, the rule and three rows.
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[4], "ID                                   Name                 SessionID                Provider   Status   PID          Last Updated        ");
  EXPECT_EQ(got[5], std::string(132, '-'));
  EXPECT_EQ(got[6], fmt::format("{:<36} {} {}... {:<10} {:<8} {:<12} {:<20}", "a", std::string(20, 'n'),
                                std::string(21, 's'), "codex", "working", 7, "2026-01-02 03:04:05"));
  EXPECT_EQ(got[7], fmt::format("{:<36} {}... {:<24} {:<10} {:<8} {:<12} {:<20}", "b", std::string(17, 'm'), "N/A",
                                "claude", "idle", 0, "N/A"));
  // 24 bytes of Chinese are longer than 20: cut at a character boundary (15 bytes), never inside one.
  EXPECT_EQ(got[8].substr(37, 18), "名字名字名...");
}

TEST(Status, PortOutOfRangeNeverReachesAnotherPort) {
  // Something listens on p; p + 65536 must not end up there.
  int p = 0;
  int fd = boundSocket(p);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  // Answers each connection with a valid reply, so a port that wrapped round to p would show up as
  // a successful GET. The loop ends when accept fails.
  std::thread server([fd] {
    for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ::close(c)) {
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  });
  // The first two have the same low 16 bits as p; -1 is out of range on its own account.
  for (int port : {p + 65536, -65536 + p, -1}) {
    auto r = HttpGet(port, "/status");
    EXPECT_FALSE(r.ok()) << port;
    EXPECT_EQ(r.error().Message(),
              fmt::format("Get \"http://localhost:{0}/status\": dial tcp: address {0}: invalid port", port));
  }
  ::shutdown(fd, SHUT_RDWR);
  // The shutdown has to come before this join: it makes the blocked accept fail, and without it
  // the server thread would never end.
  server.join();
  ::close(fd);
}

TEST(Status, DialNamesTheFirstAddressThatFailed) {
  // A port nobody listens on, on either loopback.
  int p = 0;
  // Keeping the port bound also stops another process from taking it and accepting during the
  // test.
  int fd = boundSocket(p);  // bound but not listening: refused
  ASSERT_GE(fd, 0);
  std::string addr;
  // Neither address has a listener, yet the message and the address text must both come from the
  // first.
  auto r = DialHosts({"127.0.0.1", "::1"}, p, addr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", p));
  EXPECT_EQ(addr, fmt::format("127.0.0.1:{}", p));

  // Listening is enough: the kernel completes the connection into the backlog, so no accept is
  // needed.
  ASSERT_EQ(::listen(fd, 1), 0);
  r = DialHosts({"127.0.0.1", "::1"}, p, addr);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ::close(*r);
  ::close(fd);
}

TEST(Status, LoopbackHosts) {
  // An empty port after the colon is allowed, as is a name under ".localhost".
  for (const char* ok : {"localhost", "localhost:7373", "127.0.0.1", "127.1.2.3:80", "[::1]:7373", "::1", "LOCALHOST",
                         "a.localhost", "localhost:", "[::1]"}) {
    EXPECT_TRUE(IsLoopbackHost(ok)) << ok;
  }
  // These begin or end like a loopback name but go on differently, have a part above 255, or carry
  // something other than digits as the port.
  for (const char* bad : {"", "evil.com", "127.0.0.1.evil.com", "localhost.evil.com", "10.0.0.1:7373",
                          "[::2]:1", "1270.0.0.1", "127.0.0.256", "localhost:x", "127.0.0.1:80x", "localhost:@evil.com",
                          "[::1]:7373a", "localhost: 80"}) {
    EXPECT_FALSE(IsLoopbackHost(bad)) << bad;
  }
}

TEST(Monitor, SnapshotsForManyLiveTasksOrManyThreadsSinceTheLastWake) {
  struct Wake {
    int tasks;
    uint64_t threadsCreated;  // over the whole life
    bool snapshot;
  };
  // One monitor across the wakes: a daemon that has created many threads over its life but
  // few since the last wake is not leaking.
  std::vector<Wake> wakes{{500, 200, false}, {10, 401, true}, {10, 600, false}, {501, 600, true},
                          {10, 800, false},  {10, 1001, true}, {10, 1001, false}};
  // Both limits must be exceeded, not just reached: 500 tasks and 200 new threads give no
  // snapshot. The later rows count from the row before: 401 - 200 is 201 and gives one, 600 - 401
  // is 199 and 800 - 600 is 200 and do not, 1001 - 800 is 201 and does.
  size_t at = 0;
  MonitorOptions o;
  // The hooks read the current row through a reference to at, so one monitor can be walked along
  // the whole table.
  o.tasks = [&] { return wakes[at].tasks; };
  o.threads = [&] { return wakes[at].threadsCreated; };
  o.stacks = [](size_t max) { return "STACKS" + std::to_string(max); };
  runtimeMonitor m(o);
  for (; at < wakes.size(); ++at) {
    const Wake& w = wakes[at];
    std::vector<std::string> lines;
    auto old = common::SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
    m.tick();
    // Put back before the assertions, since a failing ASSERT leaves the test and the sink would go
    // on pointing at a dead vector.
    common::SetLogSink(old);
    ASSERT_EQ(lines.size(), w.snapshot ? 2u : 1u) << "wake " << at;
    EXPECT_NE(lines[0].find(fmt::format("[Runtime] tasks={} threads_created={}\n", w.tasks, w.threadsCreated)),
              std::string::npos);
    if (w.snapshot) {
      // 1048576 is kMonitorSnapshotBytes, so this also shows that the size limit reaches the
      // stacks hook.
      EXPECT_NE(lines[1].find(fmt::format("[Runtime] stack snapshot (tasks={} threads={}):\nSTACKS1048576", w.tasks,
                                          w.threadsCreated)),
                std::string::npos);
    }
  }
}

TEST(Monitor, FirstWakeComesOneIntervalAfterTheStart) {
  // The sleeps the monitor asks for and its wakes, in order; it stops at the fourth sleep.
  std::mutex mu;
  // Written by the monitor thread and polled by the test, so both sides hold mu.
  std::vector<std::string> events;
  auto note = [&](std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  };
  common::LogCapture logs;
  MonitorOptions o;
  o.tasks = [&] {
    note("wake");
    return 1;
  };
  o.threads = [] { return uint64_t{1}; };
  int sleeps = 0;
  o.sleep = [&](std::stop_token, std::chrono::milliseconds d) {
    note(fmt::format("sleep {}ms", d.count()));
    // False on the fourth call ends the run, which makes four sleeps and three wakes, the seven
    // events waited for below.
    return ++sleeps < 4;
  };
  // Declared after everything its hooks refer to, so if an assertion leaves the test early the
  // thread is joined before those variables go.
  auto t = StartRuntimeMonitor(o);
  auto until = steady_clock::now() + 60s;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (events.size() >= 7) break;
    }
    ASSERT_LT(steady_clock::now(), until) << "the monitor never woke";
    std::this_thread::sleep_for(1ms);
  }
  t.join();
  // 30000ms is the default interval, as the options leave it unset.
  EXPECT_EQ(events, (std::vector<std::string>{"sleep 30000ms", "wake", "sleep 30000ms", "wake", "sleep 30000ms", "wake",
                                              "sleep 30000ms"}));
  EXPECT_EQ(logs.Count("[Runtime] tasks=1 threads_created=1"), 3u);
}

TEST(Monitor, RealSleepEndsAtOnceOnStop) {
  MonitorOptions o;  // the 30 s interval
  o.tasks = [] { return 1; };
  o.threads = [] { return uint64_t{1}; };
  common::LogCapture logs;
  auto t = StartRuntimeMonitor(o);
  // The stop may come before or during the first sleep; either way no tick may run.
  t.request_stop();
  t.join();  // would take the whole interval if the sleep ignored the stop
  EXPECT_EQ(logs.Count("[Runtime]"), 0u);
}

TEST(StackPage, OneCaptureAtATimeSharedByThoseWhoWaitAndReusedForAWhile) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> captures{0};
  auto now = steady_clock::time_point{};
  std::mutex nowMu;
  stackPage page(
      [&](size_t max) {
        // Counted before blocking, so the test can tell that a capture has begun while it is still
        // held up.
        int n = ++captures;
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
        return fmt::format("capture {} of at most {}", n, max);
      },
      [&] {
        // The page calls the clock from the request threads, hence the mutex. The time stands
        // still until the test moves it.
        std::lock_guard lock(nowMu);
        return now;
      });
  constexpr int kRequests = 8;
  std::vector<std::shared_ptr<const std::string>> got(kRequests);
  std::vector<std::thread> requests;
  requests.emplace_back([&] { got[0] = page.Get(); });
  while (captures.load() == 0) std::this_thread::sleep_for(1ms);
  // These arrive while the first capture runs.
  for (int i = 1; i < kRequests; ++i) requests.emplace_back([&, i] { got[i] = page.Get(); });
  // Gives the other requests time to start waiting. One that comes later still gets the first
  // text, because the clock has not moved and the text has no age.
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : requests) t.join();
  EXPECT_EQ(captures.load(), 1);
  for (const auto& g : got) {
    ASSERT_TRUE(g);
    // 2097152 is kStackPageBytes, 2 << 20.
    EXPECT_EQ(*g, "capture 1 of at most 2097152");
  }
  // Within the reuse time the same text; after it a new capture.
  {
    std::lock_guard lock(nowMu);
    // 999ms is just under the reuse time. One more millisecond makes the age equal to it, and as
    // the page asks for strictly less, that triggers the second capture.
    now += kStackPageReuse - 1ms;
  }
  EXPECT_EQ(*page.Get(), "capture 1 of at most 2097152");
  {
    std::lock_guard lock(nowMu);
    now += 1ms;
  }
  EXPECT_EQ(*page.Get(), "capture 2 of at most 2097152");
}

}  // namespace
}  // namespace korvid::cmd
