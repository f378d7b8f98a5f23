// The conversation methods over a real loopback connection to a real daemon server:
// - conversation.send to an agent in a tmux pane of a private server, request to response, p50,
//   beside a raw `tmux send-keys` of the same text and Enter;
// - conversation.history, a page of 200 from 100000 stored events (target: <= 10 ms), and of 200
//   from a full ring, beside an rpc.ping round trip.
#include <sqlite3.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bench/median_reporter.h"
#include "common/exec.h"
#include "common/fsutil.h"
#include "common/json.h"
#include "common/net/http.h"
#include "common/net/websocket.h"
#include "common/timefmt.h"
#include "korvid/internal/agent/input.h"
#include "korvid/internal/agent/manager.h"
#include "korvid/internal/store/store.h"
#include "korvid/internal/ws/server.h"

namespace {

namespace json = common::json;
using namespace std::chrono_literals;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr int kStoredEvents = 100000;
constexpr const char* kText = "please look at the failing test in the parser and fix it";

struct Env {
  std::string dir, sock, paneOut;
  std::shared_ptr<korvid::store::Store> store;
  std::shared_ptr<korvid::agent::Manager> manager;
  std::shared_ptr<korvid::ws::Server> server;
  common::net::HttpServer http;
  std::thread serving;
  std::shared_ptr<common::net::WsConn> conn;
  std::string tmuxAgent, storedAgent, ringAgent;
  double nextID = 0;

  Env() {
    char tmpl[] = "/tmp/korv-convbench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    setenv("HOME", dir.c_str(), 1);
    setenv("TMUX_TMPDIR", dir.c_str(), 1);
    sock = dir + "/tmux.sock";
    paneOut = dir + "/pane.out";
    tmux({"-f", "/dev/null", "new-session", "-d", "-s", "b", "-x", "200", "-y", "50",
          "stty raw -echo; exec cat > " + paneOut});
    for (int i = 0; i < 500; ++i) {
      if (korvid::agent::runTmuxDisplayMessage(sock, "b:0", "#{pane_current_command}").first == "cat") break;
      std::this_thread::sleep_for(10ms);
    }
    std::filesystem::create_directories(dir + "/data");
    store = *korvid::store::Open(dir + "/data/agents.db");
    manager = korvid::agent::NewManager(store, dir + "/data");
    server = korvid::ws::Server::New(manager, kToken, "");
    http.HandleStream(
        "/ws", [s = server.get()](common::net::HttpExchange& ex) { s->ServeHTTP(ex); },
        [s = server.get()](const common::net::Request& r) { return s->Admit(r); });
    (void)http.Listen("127.0.0.1:0");
    serving = std::thread([this] { (void)http.Serve(); });
    conn = *common::net::DialWebSocket(fmt::format("ws://127.0.0.1:{}/ws", http.Port()),
                                       {{"Authorization", std::string("Bearer ") + kToken}}, {}, 5s);

    // Claude in a pane: no pane check and no pause before Enter, so the figure is the send's own.
    tmuxAgent = manager->Create("t", "hermes", "", dir, {}, {}).first;
    (void)manager->UpdateAgentProvider(tmuxAgent, "claude");
    manager->Get(tmuxAgent)->SetAttachInputRoute("tmux", false, "", "b:0", sock);

    storedAgent = manager->Create("s", "hermes", "", dir, {}, {}).first;
    storeEvents(storedAgent, kStoredEvents);
    ringAgent = manager->Create("r", "hermes", "", dir, {}, {}).first;
    for (size_t i = 0; i < korvid::agent::kEventBufferCapacity; ++i) {
      auto ev = std::make_shared<korvid::agent::EventData>(json::Object{{"role", "assistant"}, {"text", kText}});
      (void)manager->RecordConversationEvent(ringAgent, ev);
    }
  }
  ~Env() {
    conn->Close();
    http.Shutdown();
    serving.join();
    tmux({"kill-server"});
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void tmux(std::vector<std::string> args) {
    std::vector<std::string> argv = {"tmux", "-S", sock};
    argv.insert(argv.end(), args.begin(), args.end());
    common::exec::Run(argv);
  }

  void storeEvents(const std::string& agentId, int n) {
    sqlite3* db = nullptr;
    sqlite3_open((dir + "/data/agents.db").c_str(), &db);
    sqlite3_busy_timeout(db, 10000);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO conversation_events (agent_id, seq, data_json, created_at, session_id) "
                       "VALUES (?, ?, ?, ?, '')",
                       -1, &st, nullptr);
    const int64_t base = common::NowUnixMilli() - n;
    for (int i = 1; i <= n; ++i) {
      std::string data = json::Marshal(json::Object{{"role", "assistant"}, {"text", kText}, {"raw", false}});
      std::string at = common::FormatRFC3339Nano(common::FromUnixMilli(base + i), true);
      sqlite3_bind_text(st, 1, agentId.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 2, i);
      sqlite3_bind_text(st, 3, data.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 4, at.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }

  // One request and its response (events before it are read and dropped).
  bool call(const std::string& method, const json::Object& params) {
    double id = ++nextID;
    json::Object req{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    if (conn->Send(std::make_shared<const std::string>(json::Marshal(req)))) return false;
    for (;;) {
      auto f = conn->Read();
      if (!f) return false;
      auto o = json::ParseObject(*f);
      if (o.ok() && json::GetNumber(*o, "id") == id) return !o->contains("error");
    }
  }
};

Env* gEnv = nullptr;

void BM_RawSendKeys(benchmark::State& state) {
  for (auto _ : state) gEnv->tmux({"send-keys", "-t", "b:0", "-l", "--", kText, ";", "send-keys", "-t", "b:0", "Enter"});
}

void BM_ConversationSendTmux(benchmark::State& state) {
  json::Object p{{"agentId", gEnv->tmuxAgent}, {"message", kText}};
  for (auto _ : state) {
    if (!gEnv->call("conversation.send", p)) state.SkipWithError("conversation.send failed");
  }
}

void BM_Ping(benchmark::State& state) {
  for (auto _ : state) gEnv->call("rpc.ping", {});
}

void BM_HistoryStoredPage(benchmark::State& state) {
  json::Object p{{"agentId", gEnv->storedAgent}, {"limit", 200}};
  for (auto _ : state) {
    if (!gEnv->call("conversation.history", p)) state.SkipWithError("conversation.history failed");
  }
}

void BM_HistoryRingPage(benchmark::State& state) {
  json::Object p{{"agentId", gEnv->ringAgent}, {"limit", 200}};
  for (auto _ : state) {
    if (!gEnv->call("conversation.history", p)) state.SkipWithError("conversation.history failed");
  }
}

// One sample per repetition: the median of the repetitions is the p50 of single requests.
BENCHMARK(BM_RawSendKeys)->Iterations(1)->Repetitions(41)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConversationSendTmux)->Iterations(1)->Repetitions(41)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ping)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryStoredPage)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryRingPage)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (common::exec::LookPath("tmux").empty()) {
    std::printf("tmux not installed\n");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  Env env;
  gEnv = &env;
  MedianReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  double raw = rep.medians["BM_RawSendKeys"], send = rep.medians["BM_ConversationSendTmux"];
  std::printf("raw tmux send-keys of the text and Enter: p50 %.2f ms\n", raw);
  std::printf("conversation.send to a tmux agent, request to response: p50 %.2f ms, %.2fx raw\n", send,
              raw > 0 ? send / raw : 0);
  double ping = rep.medians["BM_Ping"];
  std::printf("rpc.ping round trip: median %.3f ms\n", ping);
  for (const char* name : {"BM_HistoryStoredPage", "BM_HistoryRingPage"}) {
    double v = rep.medians[name];
    std::printf("%s (200 events%s): median %.2f ms (target <= 10 ms), %.1fx ping\n", name,
                std::string(name) == "BM_HistoryStoredPage" ? " of 100000 stored" : " of a full ring", v,
                ping > 0 ? v / ping : 0);
  }
  benchmark::Shutdown();
  return 0;
}
