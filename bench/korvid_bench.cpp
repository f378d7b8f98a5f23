// Whole-process figures of the daemon: `korvid version`, `korvid status` and `korvane version`
// as processes beside /bin/true (alternated pairs: wall time and the child's CPU per run, and the
// median of the pairs' ratios), and an idle `korvid start` (no agents) over KORV_IDLE_SECONDS
// (default 60): resident memory and CPU.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

// Times short-lived processes beside /bin/true and then one idle daemon. main runs the registered
// benchmarks first, then the paired comparisons, and last the idle measurement, which changes HOME
// and KORVID_CONFIG for this process and so for what it spawns afterwards. Child CPU comes from
// the kernel's total for reaped children, so a run has to be waited for before that total is read
// again.
extern char** environ;

namespace {

const std::string kKorvid = KORV_BINARY_DIR "/korvid/cmd/korvid/korvid";
const std::string kKorvane = KORV_BINARY_DIR "/korvane/cmd/korvane/korvane";

// argv[0] has to be a path, since posix_spawn does not search PATH. The pointers in `a` borrow
// from argv's strings, which outlive the call. The caller owns the returned pid and has to reap
// it.
pid_t spawn(const std::vector<std::string>& argv, bool quiet) {
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  posix_spawn(&pid, a[0], &fa, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void runOnce(const std::vector<std::string>& argv) {
  pid_t pid = spawn(argv, true);
  int st = 0;
  waitpid(pid, &st, 0);
}

void BM_TrueProcess(benchmark::State& s) {
  for (auto _ : s) runOnce({"/bin/true"});
}
void BM_KorvidVersion(benchmark::State& s) {
  for (auto _ : s) runOnce({kKorvid, "version"});
}
BENCHMARK(BM_TrueProcess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KorvidVersion)->Unit(benchmark::kMillisecond);

// User plus system time of the children already waited for; one still running adds nothing. For
// example, 1 s and 250000 us come to 1000 + 250 = 1250 ms.
double childrenCpuMs() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Sorts its own copy, so the caller's samples keep their order. An even count gives the upper of
// the two middle values: index 2 of 4.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Alternated pairs of whole-process runs: /bin/true and argv, the order swapped every pair.
void processPairs(const std::vector<std::string>& argv, const char* label) {
  constexpr int kPairs = 101;
  std::vector<double> ratios, baseMs, oursMs, baseCpu, oursCpu;
  auto timed = [](const std::vector<std::string>& a, std::vector<double>& wall, std::vector<double>& cpu) {
    double c0 = childrenCpuMs();
    auto t0 = std::chrono::steady_clock::now();
    runOnce(a);
    wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    cpu.push_back(childrenCpuMs() - c0);
  };
  for (int i = 0; i < kPairs; ++i) {
    if (i % 2 == 0) {
      timed({"/bin/true"}, baseMs, baseCpu);
      timed(argv, oursMs, oursCpu);
    } else {
      timed(argv, oursMs, oursCpu);
      timed({"/bin/true"}, baseMs, baseCpu);
    }
    // Whichever side ran first, both back() values belong to this pair, so slow drift of the
    // machine largely cancels out in the ratio.
    if (baseMs.back() > 0) ratios.push_back(oursMs.back() / baseMs.back());
  }
  std::printf("%s: %.2f ms, CPU %.2f ms per run; /bin/true %.2f ms, CPU %.2f ms; median of %d pairs' ratios %.2fx "
              "(target <= 2)\n",
              label, median(oursMs), median(oursCpu), median(baseMs), median(baseCpu), kPairs, median(ratios));
}

// The key has to start the line; atol then skips the blanks and stops at the unit. Gives -1 when
// no line matches or the file cannot be opened.
long readField(const std::string& path, const std::string& key) {
  std::ifstream f(path);
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return -1;
}

void idleFigures() {
  int seconds = std::getenv("KORV_IDLE_SECONDS") ? std::atoi(std::getenv("KORV_IDLE_SECONDS")) : 60;
  char tmpl[] = "/tmp/korvid-idle-XXXXXX";
  std::string home = mkdtemp(tmpl);
  setenv("HOME", home.c_str(), 1);
  setenv("KORVID_CONFIG", (home + "/config.json").c_str(), 1);
  {
    std::ofstream cfg(home + "/config.json");
    cfg << R"({"port": 0, "token": "t", "data_dir": ")" << home << R"(/data"})";
  }
  pid_t pid = spawn({kKorvid, "start"}, true);
  // Start-up work done in this second stays out of the measured span.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto cpu = [&] {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), {});
    // The command name in parentheses may itself hold blanks or brackets, so parsing starts after
    // the last ')'. Adding 2 skips it and the blank, which makes the first word field 3; fields 14
    // and 15 are user and system time in clock ticks.
    std::istringstream in(all.substr(all.rfind(')') + 2));
    std::string x;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15; ++i) {
      in >> x;
      if (i == 14) utime = std::atol(x.c_str());
      if (i == 15) stime = std::atol(x.c_str());
    }
    return utime + stime;
  };
  long c0 = cpu();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  long c1 = cpu();
  // Read before the kill, while the process still has memory to report.
  long rss = readField("/proc/" + std::to_string(pid) + "/status", "VmRSS:");
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  // Ticks become seconds of CPU, then a share of the span: at 100 ticks per second, 6 ticks over
  // 60 s give 100 * 6 / 100 / 60 = 0.1%.
  double pct = 100.0 * static_cast<double>(c1 - c0) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
  std::printf("idle korvid over %d s: RSS %ld KiB (target <= 10240), CPU %.3f%% of one core (target <= 0.1)\n",
              seconds, rss, pct);
  std::system(("rm -rf " + home).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  processPairs({kKorvid, "version"}, "korvid version");
  processPairs({kKorvid, "status"}, "korvid status (no daemon)");
  processPairs({kKorvane, "version"}, "korvane version");
  idleFigures();
  return 0;
}
