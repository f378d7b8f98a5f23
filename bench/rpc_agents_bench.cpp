// The agent methods over a real WebSocket on a real manager: agent.list with 200 agents beside
// rpc.ping in the same run, and agent.create of a fake Codex from the request until the
// requester has heard "idle", beside spawning the same fake CLI directly.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "bench/bench_daemon.h"
#include "bench/latency.h"
#include "common/json.h"
#include "common/net/http.h"
#include "common/net/websocket.h"
#include "korvid/internal/agent/manager.h"
#include "korvid/internal/store/store.h"
#include "korvid/internal/ws/server.h"

// Handed to posix_spawn in BM_SpawnFakeCodex, so the directly spawned script runs with whatever
// HOME and PATH setenv has put in place by then.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace json = common::json;

constexpr int kAgents = 200;

// Stands in for Codex: waits on its terminal until it is killed.
constexpr const char* kFakeCodex = "#!/bin/sh\nexec sleep 600\n";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// HOME and PATH with the fake CLI in the daemon's folder.
void fakeCodexOnPath(const std::string& dir, korvid::ws::ServerOptions& o) {
  o.homeRoot = dir + "/homes";
  std::filesystem::create_directories(dir + "/bin");
  // The stream is a temporary, flushed and closed at the end of this statement. A script still
  // open for writing would make its exec fail with ETXTBSY.
  std::ofstream(dir + "/bin/codex") << kFakeCodex;
  ::chmod((dir + "/bin/codex").c_str(), 0755);
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("PATH", (dir + "/bin:/usr/bin:/bin").c_str(), 1);
}

struct Daemon : BenchDaemon {
  Daemon() : BenchDaemon(fakeCodexOnPath) {}
};

// The frame is shared and const because Send takes it that way. `params` goes out even when empty,
// as {}.
std::shared_ptr<const std::string> request(int id, const std::string& method, const json::Object& params = {}) {
  json::Object r{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  r["params"] = params;
  return std::make_shared<const std::string>(json::Marshal(r));
}

// Reads until `pred` accepts a frame; false when the connection ends.
bool readUntil(common::net::WsConn& c, const std::function<bool(const json::Object&)>& pred) {
  for (;;) {
    auto f = c.Read();
    if (!f) return false;
    auto o = json::ParseObject(*f);
    if (o.ok() && pred(*o)) return true;
  }
}

// JSON numbers are read as double, and the small counters used as ids are exact there, so == is
// enough.
bool isResponse(const json::Object& f, int id) { return json::GetNumber(f, "id") == static_cast<double>(id); }

// Filled by the benchmarks and printed by main once they have all run. 0 means not measured, and
// main then leaves the line out.
double gPingP50 = 0, gListP50 = 0, gListP99 = 0, gSpawnP50 = 0, gCreateP50 = 0, gCreateP99 = 0;

// rpc.ping and agent.list alternate on one connection, so both see the same machine load.
void BM_AgentList200(benchmark::State& state) {
  Daemon d;
  // A varied list: 50 "hermes" and 150 "claude" agents, 20 to each of the folders w0 to w9, and 4
  // to each resume session id. Agents 7, 57, 107 and 157 share session-7, for example.
  for (int i = 0; i < kAgents; ++i) {
    auto [id, err] = d.manager->Create(fmt::format("agent {}", i), i % 4 == 0 ? "hermes" : "claude", "claude",
                                       d.dir + "/w" + std::to_string(i % 10), {"-p"}, {});
    if (err) {
      state.SkipWithError("create failed");
      return;
    }
    (void)d.manager->UpdateResumeSessionID(id, fmt::format("session-{}", i % 50));
    auto ev = std::make_shared<korvid::agent::EventData>(json::Object{{"role", "user"}, {"text", "hello"}});
    (void)d.manager->RecordConversationEvent(id, ev);
  }
  auto c = d.dial();
  // The status reports of the creations are broadcast; let them pass first.
  std::this_thread::sleep_for(500ms);
  std::vector<double> ping, list;
  int id = 0;
  // Keeps the length of the last list received and is reported as a counter, so a run that listed
  // fewer than 200 agents shows.
  size_t listed = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    (void)c->Send(request(++id, "rpc.ping"));
    int want = id;
    if (!readUntil(*c, [&](const json::Object& f) { return isResponse(f, want); })) break;
    // One clock reading ends the ping and starts the list, so nothing falls between the two. Both
    // figures include parsing the answer in readUntil, which weighs more on the long list.
    auto t1 = Clock::now();
    (void)c->Send(request(++id, "agent.list"));
    want = id;
    if (!readUntil(*c, [&](const json::Object& f) {
          if (!isResponse(f, want)) return false;
          if (const json::Array* a = json::GetArray(f, "result")) listed = a->size();
          return true;
        })) {
      break;
    }
    auto t2 = Clock::now();
    ping.push_back(ms(t1 - t0));
    list.push_back(ms(t2 - t1));
  }
  c->Close();
  gPingP50 = Percentile(ping, 0.5);
  gListP50 = Percentile(list, 0.5);
  gListP99 = Percentile(list, 0.99);
  state.counters["list_p50_ms"] = gListP50;
  state.counters["ping_p50_ms"] = gPingP50;
  state.counters["listed"] = static_cast<double>(listed);
}
// With 100 samples the p99 rests on the slowest one or two calls. Real time is reported because
// this thread mostly waits for the server, which its own CPU time would not show.
BENCHMARK(BM_AgentList200)->Iterations(100)->UseRealTime();

// Baseline: the fake CLI spawned and reaped directly.
void BM_SpawnFakeCodex(benchmark::State& state) {
  // Wanted only for the folder and script that fakeCodexOnPath makes; the spawn below does not go
  // through the manager.
  Daemon d;
  std::string path = d.dir + "/bin/codex";
  std::vector<double> us;
  for (auto _ : state) {
    char* argv[] = {path.data(), nullptr};
    auto t0 = Clock::now();
    pid_t pid = -1;
    if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) break;
    // The clock is read before the kill and the wait, so only posix_spawn itself is timed. The
    // values are milliseconds, as ms() returns them.
    us.push_back(ms(Clock::now() - t0));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  gSpawnP50 = Percentile(us, 0.5);
  state.counters["spawn_p50_ms"] = gSpawnP50;
}
BENCHMARK(BM_SpawnFakeCodex)->Iterations(50)->UseRealTime();

// Times each creation on one connection, from before the request is sent until both the response
// and the "idle" report for that agent have been read.
void BM_CreateCodexToIdle(benchmark::State& state) {
  Daemon d;
  auto c = d.dial();
  std::vector<double> took;
  int id = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    (void)c->Send(request(++id, "agent.create", {{"provider", "codex"}, {"workDir", d.dir}}));
    int want = id;
    // Empty until the response arrives; "?" marks a response without a result, which ends the wait
    // at once.
    std::string agentId;
    // Holds every agent reported idle during this round, since a report can come before the
    // response tells which id is ours. If "idle" for X is read first, the set is {X} and the wait
    // goes on; the response then sets agentId to X and the wait ends.
    std::set<std::string> idle;
    // The response and the manager's "idle" report may come in either order.
    if (!readUntil(*c, [&](const json::Object& f) {
          if (isResponse(f, want)) {
            const json::Object* r = json::GetObject(f, "result");
            agentId = r ? json::GetString(*r, "id") : "?";
          } else if (json::GetString(f, "method") == "agent.status_changed") {
            const json::Object* p = json::GetObject(f, "params");
            if (p && json::GetString(*p, "status") == "idle") idle.insert(json::GetString(*p, "agentId"));
          }
          return agentId == "?" || (!agentId.empty() && idle.count(agentId));
        })) {
      break;
    }
    if (agentId == "?") {
      state.SkipWithError("create failed");
      break;
    }
    // Taken before Remove, so tearing the agent down is not timed. Removing it keeps agents from
    // piling up over the 50 rounds.
    took.push_back(ms(Clock::now() - t0));
    if (!agentId.empty()) (void)d.manager->Remove(agentId);
  }
  c->Close();
  gCreateP50 = Percentile(took, 0.5);
  gCreateP99 = Percentile(took, 0.99);
  state.counters["create_p50_ms"] = gCreateP50;
}
BENCHMARK(BM_CreateCodexToIdle)->Iterations(50)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Both must be above zero: a --benchmark_filter can leave either one unmeasured, and the ratio
  // divides by the ping.
  if (gListP50 > 0 && gPingP50 > 0) {
    std::printf("agent.list of %d agents p50 %.2f ms (p99 %.2f ms, target <= 50 ms) vs rpc.ping p50 %.3f ms: ratio %.1f\n",
                kAgents, gListP50, gListP99, gPingP50, gListP50 / gPingP50);
  }
  if (gCreateP50 > 0 && gSpawnP50 > 0) {
    std::printf("agent.create codex, request to idle: p50 %.2f ms (p99 %.2f ms) vs posix_spawn of the fake p50 %.3f ms: "
                "ratio %.1f\n",
                gCreateP50, gCreateP99, gSpawnP50, gCreateP50 / gSpawnP50);
  }
  return 0;
}
