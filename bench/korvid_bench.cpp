// Whole-process figures of the daemon: `korvid version` as a process beside /bin/true, and an
// idle `korvid start` (no agents) over KORV_IDLE_SECONDS (default 60): resident memory and CPU.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

const std::string kKorvid = KORV_BINARY_DIR "/korvid/cmd/korvid/korvid";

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
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto cpu = [&] {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), {});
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
  long rss = readField("/proc/" + std::to_string(pid) + "/status", "VmRSS:");
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  double pct = 100.0 * static_cast<double>(c1 - c0) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
  std::printf("idle korvid over %d s: RSS %ld KiB (target <= 10240), CPU %.3f%% of one core (target <= 0.1)\n",
              seconds, rss, pct);
  std::system(("rm -rf " + home).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  idleFigures();
  return 0;
}
