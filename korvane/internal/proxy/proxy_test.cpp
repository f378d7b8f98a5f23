#include "korvane/internal/proxy/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/exec.h"
#include "common/json.h"
#include "common/log_capture.h"
#include "common/net/http.h"
#include "korvane/internal/proxy/daemon_testing.h"

namespace korvane::proxy {
namespace {

namespace json = common::json;
namespace net = common::net;
using namespace std::chrono_literals;
using testutil::WaitFor;

// Collects what the callbacks report, from the read task.
struct Recorder {
  void attach(Proxy& p) {
    p.OnEvent([this](json::Object ev) {
      std::lock_guard lock(mu);
      events.push_back(std::move(ev));
    });
    p.OnDisconnect([this] { ++disconnects; });
  }
  std::vector<json::Object> snapshot() {
    std::lock_guard lock(mu);
    return events;
  }
  bool sawMethod(std::string_view m) {
    for (const auto& e : snapshot()) {
      if (json::GetString(e, "method") == m) return true;
    }
    return false;
  }
  std::mutex mu;
  std::vector<json::Object> events;
  std::atomic<int> disconnects{0};
};

std::string callError(Proxy& p, std::string_view method, std::chrono::nanoseconds wait,
                      const json::Value* params = nullptr) {
  auto r = p.Call(method, params, wait);
  return r.ok() ? "<no error>" : r.error().Message();
}

class RealDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(korvid_.Start(), ""); }
  Options fast() {
    Options o;
    o.pingInterval = 200ms;
    o.readTimeout = 10s;
    return o;
  }
  testutil::KorvidDaemon korvid_;
};

TEST_F(RealDaemonTest, AnswersErrorsAndEvents) {
  auto p = Proxy::NewWithReconnect(korvid_.URL(), korvid_.Token(), true, fast());
  ASSERT_TRUE(p.ok()) << p.error().Message();
  Recorder rec;
  rec.attach(**p);

  auto pong = (*p)->Call("rpc.ping", nullptr, 30s);
  ASSERT_TRUE(pong.ok()) << pong.error().Message();
  ASSERT_TRUE(pong->has_value() && (*pong)->is_object());
  EXPECT_EQ(json::GetBool((*pong)->as_object(), "ok"), true);
  EXPECT_EQ(callError(**p, "x", 30s), "rpc error: map[code:-32601 message:method not found: x]");

  // Another client of the same daemon: its arrival is an event of ours.
  auto py = common::exec::Run({"/usr/bin/python3", KORV_SOURCE_DIR "/tests/ws_connect_once.py", korvid_.URL(),
                               korvid_.Token()},
                              {.timeout = 60s});
  ASSERT_FALSE(py.error) << py.error.Message() << py.output.err;
  EXPECT_NE(py.output.out.find("\"ok\":true"), std::string::npos) << py.output.out;
  ASSERT_TRUE(WaitFor([&] { return rec.sawMethod("client.connected"); }));
  for (const auto& e : rec.snapshot()) {
    if (json::GetString(e, "method") != "client.connected") continue;
    EXPECT_EQ(json::GetString(e, "jsonrpc"), "2.0");
    EXPECT_NE(json::GetObject(e, "params"), nullptr);
  }

  EXPECT_FALSE((*p)->Close());
  EXPECT_FALSE((*p)->Close());  // the second does nothing
  ASSERT_TRUE(WaitFor([&] { return rec.disconnects == 1; }));
  EXPECT_EQ(callError(**p, "rpc.ping", 5s), "not connected");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rec.disconnects, 1);
}

TEST_F(RealDaemonTest, DialFailures) {
  struct Case {
    std::string url, token, want;
  };
  int idle = testutil::FreeLoopbackPort();
  for (const Case& c : std::vector<Case>{
           {korvid_.URL(), "wrong-token", "dial " + korvid_.URL() + ": websocket: bad handshake"},
           {fmt::format("ws://127.0.0.1:{}/ws", idle), korvid_.Token(),
            fmt::format("dial ws://127.0.0.1:{0}/ws: dial tcp 127.0.0.1:{0}: connect: connection refused", idle)},
       }) {
    auto p = Proxy::NewWithReconnect(c.url, c.token, true, fast());
    ASSERT_FALSE(p.ok()) << c.url;
    EXPECT_EQ(p.error().Message(), c.want);
  }
}

TEST_F(RealDaemonTest, StoppedKilledAndRestarted) {
  Options o = fast();
  o.redialStep = 2s;  // five re-dials span 30 s: room for a sanitised korvid on a loaded machine
  auto p = Proxy::NewWithReconnect(korvid_.URL(), korvid_.Token(), true, o);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  Recorder rec;
  rec.attach(**p);

  // A stopped daemon still holds the link open but answers nothing.
  korvid_.Pause();
  EXPECT_EQ(callError(**p, "rpc.ping", 1s), "timeout after 1s");
  EXPECT_EQ((*p)->PendingCalls(), 0u);

  // Killed while a call waits: the call ends at once, long before its wait.
  auto waiting = std::async(std::launch::async, [&] { return callError(**p, "rpc.ping", 120s); });
  ASSERT_TRUE(WaitFor([&] { return (*p)->PendingCalls() == 1; }));
  korvid_.Kill();
  EXPECT_EQ(waiting.get(), "connection closed");

  // Back on the same port within the re-dial window: calls work again on the same client.
  ASSERT_EQ(korvid_.Start(), "");
  ASSERT_TRUE(WaitFor([&] { return (*p)->Call("rpc.ping", nullptr, 5s).ok(); }));
  EXPECT_EQ(rec.disconnects, 0);
  (*p)->Close();
  ASSERT_TRUE(WaitFor([&] { return rec.disconnects == 1; }));
}

// A scripted daemon: answers each request by its method name, so one test walks the cases.
class ScriptedReplies {
 public:
  explicit ScriptedReplies(net::WsOptions opts = {})
      : opts_(std::move(opts)), server_([this](int index, net::HttpExchange& ex) { serve(index, ex); }) {}
  std::string URL() const { return server_.URL(); }
  testutil::ScriptedDaemon& server() { return server_; }

 private:
  void serve(int, net::HttpExchange& ex) {
    auto c = ex.UpgradeWebSocket(opts_);
    if (!c.ok()) return;
    auto conn = *c;
    for (;;) {
      auto msg = conn->Read();
      if (!msg.ok()) return;
      auto req = json::ParseObject(*msg);
      if (!req.ok()) continue;
      std::string method = json::GetString(*req, "method");
      std::string id = json::Marshal(req->at("id"));
      auto send = [&](const std::string& s) { (void)conn->Send(std::make_shared<const std::string>(s)); };
      if (method == "echo") {
        json::Object reply{{"jsonrpc", "2.0"}, {"id", req->at("id")}, {"result", *msg}};
        send(json::Marshal(reply));
      } else if (method == "drop") {
        conn->Close();
        return;
      } else if (method == "stringid") {
        send(R"({"jsonrpc":"2.0","id":")" + id + R"(","result":1})");
      } else if (method == "eventfirst") {
        send(R"({"jsonrpc":"2.0","method":"ev.first"})");
        send(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":"after the event"})");
      } else if (method == "upperid") {
        send(R"({"jsonrpc":"2.0","ID":)" + id + R"(,"result":"upper"})");
      } else if (method == "unknownid") {
        send(R"({"jsonrpc":"2.0","id":99999,"result":1})");
      } else if (method == "both") {
        send(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"looks.like.event","result":"r"})");
      } else if (method == "events") {
        send(R"({"jsonrpc":"2.0","method":"ev.noparams"})");
        send(R"({"jsonrpc":"2.0","method":"ev.null","params":null})");
        send(R"({"jsonrpc":"2.0","method":"ev.list","params":[1,"a"]})");
        send(R"({"jsonrpc":"2.0","params":{"no":"method"}})");
        send(R"({"jsonrpc":"2.0","method":5})");
        send(R"({"jsonrpc":"2.0","method":"ev.withid","params":{"id":7}})");
        send("not json");
        send(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":"after events"})");
      } else {
        // The method names the reply's body after the id.
        send(R"({"jsonrpc":"2.0","id":)" + id + method.substr(method.find(',')) + "}");
      }
    }
  }
  net::WsOptions opts_;
  testutil::ScriptedDaemon server_;
};

TEST(ScriptedDaemonTest, RequestsRepliesAndEvents) {
  ScriptedReplies daemon;
  Options o;
  o.redialStep = 20ms;
  auto p = Proxy::NewWithReconnect(daemon.URL(), "tok", true, o);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  Recorder rec;
  rec.attach(**p);
  int calls = 0;
  auto echo = [&](const json::Value* params) {
    auto r = (*p)->Call("echo", params, 30s);
    // A call while the link is down writes nothing and takes no id.
    if (r.ok() || r.error().Message() != "not connected") ++calls;
    return r.ok() && r->has_value() ? std::string((*r)->as_string()) : "<" + r.error().Message() + ">";
  };

  // The request as written: ids from 1, params as handed over (absent, null, an object).
  json::Value null;
  json::Value obj = json::Object{{"b", 1}, {"a", "<x>"}};
  EXPECT_EQ(echo(nullptr), "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"echo\"}\n");
  EXPECT_EQ(echo(&null), "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"echo\",\"params\":null}\n");
  EXPECT_EQ(echo(&obj), "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"echo\",\"params\":{\"a\":\"\\u003cx\\u003e\",\"b\":1}}\n");

  // A lost link fails the waiting call; the re-dialled link goes on with the next ids.
  ++calls;
  auto dropped = (*p)->Call("drop", nullptr, 30s);
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().Message(), "connection closed");
  EXPECT_TRUE(dropped.error().Is(ErrNotConnected));
  std::string again;
  ASSERT_TRUE(WaitFor([&] {
    again = echo(nullptr);
    return again[0] == '{';
  }));
  EXPECT_EQ(again, fmt::format("{{\"jsonrpc\":\"2.0\",\"id\":{},\"method\":\"echo\"}}\n", calls));
  EXPECT_EQ(daemon.server().Connections(), 2);
  EXPECT_EQ(daemon.server().Authorizations(), (std::vector<std::string>{"Bearer tok", "Bearer tok"}));
  EXPECT_EQ(rec.disconnects, 0);

  struct Case {
    const char* method;
    std::string want;  // result as JSON, or the error text in <>
    std::chrono::milliseconds wait = 30s;
  };
  for (const Case& c : std::vector<Case>{
           {"stringid", "<timeout after 300ms>", 300ms},
           {"unknownid", "<timeout after 300ms>", 300ms},
           {"both", "\"r\""},
           {"upperid", "\"upper\""},
           {"events", "\"after events\""},
           {"x,\"error\":{}", "<rpc error: map[]>"},
           {"x,\"error\":{\"message\":\"bad\",\"code\":-32602,\"data\":[1,2.5]}",
            "<rpc error: map[code:-32602 data:[1 2.5] message:bad]>"},
           {"x,\"error\":null,\"result\":5", "5"},
           {"x,\"result\":null", "<absent>"},
           {"x,\"other\":1", "<absent>"},
       }) {
    auto r = (*p)->Call(c.method, nullptr, c.wait);
    std::string got = !r.ok() ? "<" + r.error().Message() + ">" : r->has_value() ? json::Marshal(**r) : "<absent>";
    EXPECT_EQ(got, c.want) << c.method;
  }
  EXPECT_EQ((*p)->PendingCalls(), 0u);

  // Only notifications are events, in order, with params only where the daemon sent them.
  auto evs = rec.snapshot();
  ASSERT_EQ(evs.size(), 4u);
  EXPECT_EQ(json::Marshal(evs[0]), R"({"jsonrpc":"2.0","method":"ev.noparams"})");
  EXPECT_EQ(json::Marshal(evs[1]), R"({"jsonrpc":"2.0","method":"ev.null"})");
  EXPECT_EQ(json::Marshal(evs[2]), R"({"jsonrpc":"2.0","method":"ev.list","params":[1,"a"]})");
  EXPECT_EQ(json::Marshal(evs[3]), R"({"jsonrpc":"2.0","method":"ev.withid","params":{"id":7}})");
  (*p)->Close();
  ASSERT_TRUE(WaitFor([&] { return rec.disconnects == 1; }));
}

// A reply never overtakes an event the daemon sent before it: while the event's callback is
// still running, the call keeps waiting; large replies, which take the read task's way, too.
// Escaping makes "<" six bytes: a phone's request within its own limit may come out larger than
// the daemon takes, which would make it close the link every phone shares.
TEST(ScriptedDaemonTest, ARequestLargerThanTheDaemonTakesFailsAlone) {
  ScriptedReplies daemon;
  Options o;
  o.maxRequestBytes = 1000;
  auto p = Proxy::NewWithReconnect(daemon.URL(), "tok", true, o);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  json::Value big = json::Object{{"text", std::string(300, '<')}};
  auto r = (*p)->Call("echo", &big, 30s);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), ::testing::MatchesRegex("write: request of [0-9]+ bytes is larger than the daemon "
                                                           "takes \\(1000 bytes\\)"));
  auto small = (*p)->Call("echo", nullptr, 30s);
  ASSERT_TRUE(small.ok()) << small.error().Message();
  EXPECT_EQ(daemon.server().Connections(), 1);
  EXPECT_EQ((*p)->PendingCalls(), 0u);
}

TEST(ScriptedDaemonTest, AnEventBeforeAReplyIsHandedOnFirst) {
  ScriptedReplies daemon;
  auto p = Proxy::NewWithReconnect(daemon.URL(), "tok", true, {});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::vector<std::string> order;
  (*p)->OnEvent([&](json::Object ev) {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    order.push_back(json::GetString(ev, "method"));
  });
  for (int round = 0; round < 3; ++round) {
    auto call = std::async(std::launch::async, [&] {
      auto r = (*p)->Call("eventfirst", nullptr, 30s);
      std::lock_guard lk(mu);
      order.push_back(r.ok() && r->has_value() ? json::Marshal(**r) : "<failed>");
      cv.notify_all();
    });
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return entered; }));
      // Time for a reply that overtakes the event to show itself; a correct one never comes.
      cv.wait_for(lk, 500ms, [&] { return !order.empty(); });
      release = true;
      cv.notify_all();
    }
    call.get();
    EXPECT_EQ(order, (std::vector<std::string>{"ev.first", "\"after the event\""})) << "round " << round;
    std::lock_guard lk(mu);
    order.clear();
    entered = release = false;
  }

  // Larger than what goes straight to the caller, and again once the read task has caught up.
  (*p)->OnEvent(nullptr);
  const std::string big(100 * 1024, 'b');
  json::Value params = json::Object{{"big", big}};
  for (int i = 0; i < 2; ++i) {
    auto r = (*p)->Call("echo", i == 0 ? &params : nullptr, 30s);
    ASSERT_TRUE(r.ok() && r->has_value()) << (r.ok() ? "no result" : r.error().Message());
    EXPECT_EQ((**r).as_string().size() > big.size(), i == 0);
  }
  (*p)->Close();
}

// Callers on one link, each sending its next call the moment its reply is in, while pings go
// both ways every 2 ms and events come between replies. The read task wakes the callers whose
// reply came behind an event, the I/O thread the others: every call gets the reply to its own
// request, no reply overtakes the event the daemon sent before it, and the link stays up.
class ScriptedDaemonBackToBack : public ::testing::TestWithParam<int> {};

TEST_P(ScriptedDaemonBackToBack, CallsBesidePingsAndEventsEachGetTheirOwnReply) {
  constexpr int kCalls = 3000;  // shared out among the callers
  constexpr int kEventEvery = 10;
  const int callers = GetParam();
  net::WsOptions so;
  so.pingInterval = 2ms;
  ScriptedReplies daemon(so);
  Options o;
  o.pingInterval = 2ms;
  auto p = Proxy::NewWithReconnect(daemon.URL(), "tok", true, o);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  std::atomic<int> events{0}, eventCalls{0}, wrong{0}, disconnects{0};
  (*p)->OnEvent([&](json::Object) { ++events; });
  (*p)->OnDisconnect([&] { ++disconnects; });
  std::mutex failMu;
  // The first wrong reply is told at once: a test that then runs past its limit still shows it.
  auto fail = [&](std::string what) {
    std::lock_guard lock(failMu);
    if (wrong++ == 0) ADD_FAILURE() << what;
  };
  auto describe = [](const common::Result<std::optional<json::Value>>& r) {
    return r.ok() ? r->has_value() ? json::Marshal(**r) : std::string("no result") : r.error().Message();
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls / callers; ++i) {
        if (i % kEventEvery == 0) {
          auto r = (*p)->Call("eventfirst", nullptr, 30s);
          if (!r.ok() || !r->has_value() || (*r)->as_string() != "after the event") fail(describe(r));
          // This caller's event was handed on before its reply: at least as many events as
          // such calls that have finished.
          if (eventCalls.fetch_add(1) + 1 > events.load()) fail("a reply overtook its event");
          continue;
        }
        json::Value params = json::Object{{"t", t}, {"i", i}};
        auto r = (*p)->Call("echo", &params, 30s);
        std::string want = fmt::format(R"("params":{{"i":{},"t":{}}})", i, t);
        if (!r.ok() || !r->has_value() || (*r)->as_string().find(want) == std::string::npos) {
          fail(describe(r) + " lacks " + want);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(events, eventCalls);
  EXPECT_EQ(eventCalls, callers * ((kCalls / callers + kEventEvery - 1) / kEventEvery));
  EXPECT_EQ((*p)->PendingCalls(), 0u);
  EXPECT_EQ(daemon.server().Connections(), 1);
  EXPECT_EQ(disconnects, 0);
  (*p)->Close();
}

// One caller, and 8 callers on one link; each case a test of its own, so they run side by side.
INSTANTIATE_TEST_SUITE_P(Callers, ScriptedDaemonBackToBack, ::testing::Values(1, 8),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

TEST(ScriptedDaemonTest, GoneForGoodAfterFiveRedials) {
  common::LogCapture logs;
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> at;
  testutil::ScriptedDaemon daemon([&](int index, net::HttpExchange& ex) {
    {
      std::lock_guard lock(mu);
      at.push_back(std::chrono::steady_clock::now());
    }
    if (index == 0) {
      auto c = ex.UpgradeWebSocket({});
      if (c.ok()) (*c)->Close();  // the link drops at once
      return;
    }
    net::Response down;
    down.status = 503;
    ex.Respond(down);
  });
  Options o;
  o.redialStep = 50ms;
  auto p = Proxy::NewWithReconnect(daemon.URL(), "tok", true, o);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  Recorder rec;
  rec.attach(**p);
  ASSERT_TRUE(WaitFor([&] { return rec.disconnects > 0; }));
  EXPECT_EQ(daemon.Connections(), 6);  // the first dial and five re-dials, then nothing
  std::lock_guard lock(mu);
  ASSERT_EQ(at.size(), 6u);
  for (size_t i = 2; i < at.size(); ++i) {
    EXPECT_GE(at[i] - at[i - 1], o.redialStep * static_cast<int>(i)) << "re-dial " << i;
  }
  EXPECT_EQ(rec.disconnects, 1);
  // The link that was up and dropped is told of once; the failed re-dials never had one.
  EXPECT_EQ(logs.Count(fmt::format("proxy: link to {} lost: ", daemon.URL())), 1u);
}

TEST(ScriptedDaemonTest, DisconnectCallbackSetAfterTheEndStillRuns) {
  testutil::ScriptedDaemon daemon([&](int, net::HttpExchange& ex) {
    auto c = ex.UpgradeWebSocket({});
    if (c.ok()) (*c)->Close();
  });
  auto p = Proxy::NewWithReconnect(daemon.URL(), "tok", false);
  ASSERT_TRUE(p.ok());
  // Lost, whichever way the call learns it: its write fails, or the link is already known down.
  ASSERT_TRUE(WaitFor([&] {
    auto r = (*p)->Call("rpc.ping", nullptr, 5s);
    return !r.ok() && r.error().Is(ErrNotConnected);
  }));
  std::atomic<int> calls{0};
  (*p)->OnDisconnect([&] { ++calls; });
  ASSERT_TRUE(WaitFor([&] { return calls == 1; }));
  EXPECT_EQ(daemon.Connections(), 1);  // no re-dial when asked for none
}

TEST(ScriptedDaemonTest, CloseDuringRedialLeavesNoLinkOpen) {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false, sawEnd = false;
  testutil::ScriptedDaemon daemon([&](int index, net::HttpExchange& ex) {
    if (index == 0) {
      auto c = ex.UpgradeWebSocket({});
      if (c.ok()) (*c)->Close();
      return;
    }
    // The re-dial's handshake completes only after the client was closed.
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return closed; });
    }
    auto c = ex.UpgradeWebSocket({});
    if (!c.ok()) return;
    while ((*c)->Read().ok()) {
    }
    std::lock_guard lock(mu);
    sawEnd = true;
    cv.notify_all();
  });
  Options o;
  o.redialStep = 10ms;
  auto p = Proxy::NewWithReconnect(daemon.URL(), "tok", true, o);
  ASSERT_TRUE(p.ok());
  Recorder rec;
  rec.attach(**p);
  ASSERT_TRUE(WaitFor([&] { return daemon.Connections() == 2; }));
  (*p)->Close();
  {
    std::unique_lock lock(mu);
    closed = true;
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return sawEnd; })) << "the late link stayed open";
  }
  ASSERT_TRUE(WaitFor([&] { return rec.disconnects == 1; }));
  EXPECT_EQ(daemon.Connections(), 2);
}

TEST(ScriptedDaemonTest, OnlyPongsKeepTheLink) {
  // The daemon sends events but never reads, so our pings go unanswered.
  std::atomic<bool> stop{false};
  testutil::ScriptedDaemon daemon([&](int index, net::HttpExchange& ex) {
    net::WsOptions silent;
    silent.readAhead = false;
    auto c = ex.UpgradeWebSocket(silent);
    if (!c.ok()) return;
    while (!stop && !(*c)->Closed()) {
      (void)(*c)->Send(std::make_shared<const std::string>(R"({"jsonrpc":"2.0","method":"tick"})"));
      std::this_thread::sleep_for(20ms);
    }
  });
  Options o;
  o.pingInterval = 50ms;
  o.readTimeout = 300ms;
  o.redialStep = 10ms;
  auto p = Proxy::NewWithReconnect(daemon.URL(), "tok", true, o);
  ASSERT_TRUE(p.ok());
  Recorder rec;
  rec.attach(**p);
  ASSERT_TRUE(WaitFor([&] { return daemon.Connections() >= 2; })) << "events alone must not keep the link";
  EXPECT_TRUE(rec.sawMethod("tick"));
  (*p)->Close();
  ASSERT_TRUE(WaitFor([&] { return rec.disconnects == 1; }));
  stop = true;
}

}  // namespace
}  // namespace korvane::proxy
