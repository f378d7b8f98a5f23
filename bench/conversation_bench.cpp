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
#include <string>
#include <thread>


#include "bench/bench_daemon.h"
#include "bench/median_reporter.h"
#include "common/exec.h"
#include "common/json.h"
#include "common/timefmt.h"
#include "korvid/internal/agent/input.h"
#include "korvid/internal/agent/manager.h"

namespace {

namespace json = common::json;
using namespace std::chrono_literals;

constexpr int kStoredEvents = 100000;
constexpr const char* kText = "please look at the failing test in the parser and fix it";

// The base constructor has the daemon listening before this one's body runs. The body then adds a
// tmux pane, one client connection and three agents: one routed to the pane, one with rows in the
// database, one with a filled event buffer.
struct Env : BenchDaemon {
  std::string sock, paneOut;
  std::shared_ptr<common::net::WsConn> conn;
  std::string tmuxAgent, storedAgent, ringAgent;
  // Raised before each request, as BenchDaemon::call picks out the response by its id and drops
  // whatever arrives before it.
  double nextID = 0;

  Env()
      : BenchDaemon([](const std::string& d, korvid::ws::ServerOptions&) {
          // Runs inside the base constructor, before the manager and the server thread exist, so
          // both see the temporary folder as HOME.
          setenv("HOME", d.c_str(), 1);
          setenv("TMUX_TMPDIR", d.c_str(), 1);
        }) {
    sock = dir + "/tmux.sock";
    paneOut = dir + "/pane.out";
    // The empty config keeps a user's tmux settings out. Raw mode without echo hands the keys to
    // cat unedited, and exec puts cat in the shell's place, which is what the loop below waits to
    // see.
    tmux({"-f", "/dev/null", "new-session", "-d", "-s", "b", "-x", "200", "-y", "50",
          "stty raw -echo; exec cat > " + paneOut});
    // Keys sent before cat runs would reach the shell or stty instead. After 500 tries, at least 5
    // seconds, the set-up goes on regardless.
    for (int i = 0; i < 500; ++i) {
      if (korvid::agent::runTmuxDisplayMessage(sock, "b:0", "#{pane_current_command}").first == "cat") break;
      std::this_thread::sleep_for(10ms);
    }
    conn = dial();

    // Claude in a pane: no pane check and no pause before Enter, so the figure is the send's own.
    tmuxAgent = manager->Create("t", "hermes", "", dir, {}, {}).first;
    (void)manager->UpdateAgentProvider(tmuxAgent, "claude");
    manager->Get(tmuxAgent)->SetAttachInputRoute(korvid::agent::AttachMode::Tmux, false, "", "b:0", sock);

    storedAgent = manager->Create("s", "hermes", "", dir, {}, {}).first;
    storeEvents(storedAgent, kStoredEvents);
    ringAgent = manager->Create("r", "hermes", "", dir, {}, {}).first;
    // Records exactly as many events as the buffer's capacity, through the manager, unlike the
    // stored agent's rows, which go straight into the database.
    for (size_t i = 0; i < korvid::agent::kEventBufferCapacity; ++i) {
      auto ev = std::make_shared<korvid::agent::EventData>(json::Object{{"role", "assistant"}, {"text", kText}});
      (void)manager->RecordConversationEvent(ringAgent, ev);
    }
  }
  // This body runs before the base destructor, so the connection is closed and the pane killed
  // while the daemon is still up.
  ~Env() {
    conn->Close();
    tmux({"kill-server"});
  }

  // Every call starts a tmux client process of its own, so the raw send-keys figure includes that
  // start. The socket keeps it away from any other tmux server.
  void tmux(std::vector<std::string> args) {
    std::vector<std::string> argv = {"tmux", "-S", sock};
    argv.insert(argv.end(), args.begin(), args.end());
    common::exec::Run(argv);
  }

  // Writes over a second connection to the database the manager has open, hence the 10-second busy
  // timeout. One transaction around all rows avoids a commit for each of the 100000.
  void storeEvents(const std::string& agentId, int n) {
    sqlite3* db = nullptr;
    sqlite3_open((dir + "/agents.db").c_str(), &db);
    sqlite3_busy_timeout(db, 10000);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO conversation_events (agent_id, seq, data_json, created_at, session_id) "
                       "VALUES (?, ?, ?, ?, '')",
                       -1, &st, nullptr);
    // Spaces the rows one millisecond apart and ends at the current time: with n = 100000 the
    // first is 99999 ms old and the last is stamped now.
    const int64_t base = common::NowUnixMilli() - n;
    for (int i = 1; i <= n; ++i) {
      std::string data = json::Marshal(json::Object{{"role", "assistant"}, {"text", kText}, {"raw", false}});
      std::string at = common::FormatRFC3339Nano(common::FromUnixMilli(base + i), true);
      // SQLITE_TRANSIENT makes SQLite take its own copy, as data and at are gone at the end of
      // each turn.
      sqlite3_bind_text(st, 1, agentId.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 2, i);
      sqlite3_bind_text(st, 3, data.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 4, at.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(st);
      // A stepped statement must be reset before it takes new values; the old bindings stay, but
      // all four are set again.
      sqlite3_reset(st);
    }
    // The statement has to go before the close, since sqlite3_close refuses a connection with
    // unfinalized statements.
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }

  // This member hides the base's static call, so the base's has to be named in full.
  bool call(const std::string& method, const json::Object& params) {
    return BenchDaemon::call(*conn, ++nextID, method, params);
  }
};

// Benchmark functions receive only their state, so they reach the set-up through this pointer.
// main sets it before running them, and the Env lives until main returns.
Env* gEnv = nullptr;

void BM_RawSendKeys(benchmark::State& state) {
  // The ";" argument joins two tmux commands in one client process. The text goes with -l, taken
  // literally, while Enter goes without it so that tmux reads it as a key name.
  for (auto _ : state) gEnv->tmux({"send-keys", "-t", "b:0", "-l", "--", kText, ";", "send-keys", "-t", "b:0", "Enter"});
}

void BM_ConversationSendTmux(benchmark::State& state) {
  json::Object p{{"agentId", gEnv->tmuxAgent}, {"message", kText}};
  for (auto _ : state) {
    if (!gEnv->call("conversation.send", p)) state.SkipWithError("conversation.send failed");
  }
}

// The baseline for the history pages: the same connection and JSON-RPC framing with next to no
// work behind them.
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
// No iteration count is fixed from here on, so the library chooses one, and the median is over
// five averages rather than over single requests.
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
  // Looked up by the names the benchmarks were registered under. A ratio prints as 0 when its
  // baseline is 0; otherwise a send of 6 ms over a raw 4 ms prints 1.50x.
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
