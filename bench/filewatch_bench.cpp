// Transcript watchers: an idle poll beside a raw open+fstat+close (with a count of allocations
// over 4 KiB), a poll after an append to a 1 GiB transcript beside a raw read of the new bytes
// (with the bytes the poll read), and 500 idle watchers on the shared poll scheduler over
// KORV_IDLE_SECONDS (default 60) beside 500 bare threads waking as often: CPU used as a share
// of one core, and their ratio.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/thread.h"
#include "korvid/internal/watcher/claude_watcher.h"
#include "korvid/internal/watcher/codex_watcher.h"

namespace {

std::atomic<bool> gCountAllocs{false};
std::atomic<long> gBigAllocs{0};

}  // namespace

void* operator new(size_t n) {
  if (n > 4096 && gCountAllocs.load(std::memory_order_relaxed)) gBigAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace korvid::watcher;

struct TempDir {
  std::string dir;
  TempDir() {
    char tmpl[] = "/tmp/korv-filewatch-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const std::string kLine = R"({"type":"user","message":{"role":"user","content":"hello from the bench"}})" "\n";

void appendBytes(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
  ::close(fd);
}

long readBytesSoFar() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long v = 0;
  while (io >> key >> v) {
    if (key == "rchar:") return v;
  }
  return -1;
}

std::shared_ptr<JSONLTailWatcher> makeWatcher(bool codex, const std::string& path) {
  std::shared_ptr<JSONLTailWatcher> w;
  if (codex) {
    w = NewCodexWatcher(path, [](ConversationEvent) {});
  } else {
    w = NewClaudeWatcher(path, [](ConversationEvent) {});
  }
  return w;
}

void BM_RawOpenFstatClose(benchmark::State& state) {
  TempDir tmp;
  const std::string path = tmp.dir + "/t.jsonl";
  std::ofstream(path) << kLine;
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    ::fstat(fd, &st);
    ::close(fd);
    benchmark::DoNotOptimize(st.st_size);
  }
}
BENCHMARK(BM_RawOpenFstatClose);

// Arg 0: Claude, 1: Codex. The watcher has a working directory, so refreshes run (rate-limited).
void BM_IdlePoll(benchmark::State& state) {
  TempDir tmp;
  const std::string path = tmp.dir + "/t.jsonl";
  std::ofstream(path) << kLine;
  auto w = makeWatcher(state.range(0) == 1, path);
  w->SetPollInterval(std::chrono::hours(1));
  w->SetWorkDir(tmp.dir);
  w->SetPID(static_cast<int>(::getpid()));
  if (w->Start()) std::abort();
  (void)w->Poll();  // the first refresh happens here, outside the counted loop
  gBigAllocs = 0;
  gCountAllocs = true;
  for (auto _ : state) benchmark::DoNotOptimize(w->Poll());
  gCountAllocs = false;
  state.counters["allocs_over_4KiB"] = static_cast<double>(gBigAllocs.load());
  w->Stop();
}
BENCHMARK(BM_IdlePoll)->Arg(0)->Arg(1);

// A 1 GiB transcript (sparse up to its last lines); each iteration appends one line and polls.
void BM_AppendTo1GiB(benchmark::State& state) {
  TempDir tmp;
  const std::string path = tmp.dir + "/big.jsonl";
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, (1LL << 30) - 1) != 0 || ::pwrite(fd, "\n", 1, (1LL << 30) - 1) != 1) std::abort();
    ::close(fd);
  }
  std::atomic<long> delivered{0};
  auto w = NewClaudeWatcher(path, [&](ConversationEvent) { ++delivered; });
  w->SetSkipExisting(true);
  w->SetPollInterval(std::chrono::hours(1));
  if (w->Start()) std::abort();
  long readTotal = 0;
  for (auto _ : state) {
    state.PauseTiming();
    appendBytes(path, kLine);
    long before = readBytesSoFar();
    state.ResumeTiming();
    benchmark::DoNotOptimize(w->Poll());
    state.PauseTiming();
    readTotal += readBytesSoFar() - before;
    state.ResumeTiming();
  }
  w->Stop();
  state.counters["delivered"] = static_cast<double>(delivered.load());
  state.counters["bytes_read_per_poll"] = static_cast<double>(readTotal) / static_cast<double>(state.iterations());
  state.counters["bytes_appended_per_poll"] = static_cast<double>(kLine.size());
}
BENCHMARK(BM_AppendTo1GiB);

// Baseline of the above: pread of the same appended bytes.
void BM_RawReadOfAppend(benchmark::State& state) {
  TempDir tmp;
  const std::string path = tmp.dir + "/big.jsonl";
  std::ofstream(path) << kLine;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  char buf[4096];
  for (auto _ : state) benchmark::DoNotOptimize(::pread(fd, buf, kLine.size(), 0));
  ::close(fd);
}
BENCHMARK(BM_RawReadOfAppend);

double cpuSeconds() {
  struct rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int idleSeconds() {
  const char* env = std::getenv("KORV_IDLE_SECONDS");
  return env ? std::atoi(env) : 60;
}

double gThreadsShare = -1, gWatchersShare[2] = {-1, -1};

// Baseline of the below: 500 bare tasks that only wake every 2 s, as the watchers' tasks do.
void BM_IdleThreads500(benchmark::State& state) {
  for (auto _ : state) {
    std::stop_source stop;
    std::vector<std::thread> ts;
    for (int i = 0; i < 500; ++i) {
      ts.emplace_back([st = stop.get_token()] {
        while (common::SleepFor(st, std::chrono::seconds(2))) {
        }
      });
    }
    double cpu0 = cpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds()));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    gThreadsShare = 100.0 * (cpuSeconds() - cpu0) / wall;
    state.counters["core_share_percent"] = gThreadsShare;
    stop.request_stop();
    for (auto& t : ts) t.join();
  }
}
BENCHMARK(BM_IdleThreads500)->Iterations(1)->Unit(benchmark::kSecond);

// 500 idle watchers polling every 2 s on the shared poll scheduler; arg 1 adds the 15 s refreshes.
void BM_IdleWatchers500(benchmark::State& state) {
  const int seconds = idleSeconds();
  for (auto _ : state) {
    TempDir tmp;
    std::vector<std::shared_ptr<JSONLTailWatcher>> ws;
    for (int i = 0; i < 500; ++i) {
      const std::string path = tmp.dir + "/t" + std::to_string(i) + ".jsonl";
      std::ofstream(path) << kLine;
      auto w = makeWatcher(i % 2 == 1, path);
      if (state.range(0) == 1) {  // with a process and working directory: refreshes run too
        w->SetWorkDir(tmp.dir);
        w->SetPID(static_cast<int>(::getpid()));
      }
      if (w->Start()) std::abort();
      ws.push_back(std::move(w));
    }
    double cpu0 = cpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    gWatchersShare[state.range(0)] = 100.0 * (cpuSeconds() - cpu0) / wall;
    state.counters["core_share_percent"] = gWatchersShare[state.range(0)];
    for (auto& w : ws) w->Stop();
  }
}
BENCHMARK(BM_IdleWatchers500)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (gThreadsShare > 0 && gWatchersShare[0] >= 0) {
    std::printf("500 idle watchers over %d s: %.3f%% of one core beside 500 bare threads waking every 2 s %.3f%%: "
                "%.2fx (target <= 0.5)\n",
                idleSeconds(), gWatchersShare[0], gThreadsShare, gWatchersShare[0] / gThreadsShare);
  }
  if (gWatchersShare[1] >= 0) {
    std::printf("500 idle watchers with their 15 s refreshes: %.3f%% of one core (target <= 5)\n", gWatchersShare[1]);
  }
  return 0;
}
