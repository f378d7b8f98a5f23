// The self-upgrade's download: DownloadAndVerify of a 64 MiB program from a local release server
// beside `curl -o` plus `sha256sum` of the same file from the same server. Each round alternates
// with its baseline; the figure is the median of the rounds' ratios, with CPU per download.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "bench/alternate.h"
#include "bench/latency.h"
#include "common/exec.h"
#include "common/fsutil.h"
#include "korvane/internal/upgrade/download.h"
#include "tests/stubs/file_server.h"

namespace {

using namespace std::chrono_literals;
constexpr size_t kProgramBytes = 64u << 20;

// AlternateTimed fills both sides' times here; main reads the medians and the ratio from it once
// the benchmark has run.
Pair gDownload;
double gCpuOurs = 0, gCpuBase = 0;
// Counted only in the DownloadAndVerify step, yet main divides both CPU sums by it, so the two
// steps must run equally often.
int gRounds = 0;

// User plus system time so far, in milliseconds; callers take a difference. RUSAGE_CHILDREN counts
// a child only once it has been waited for, so the reading after a command includes it only when
// Run has reaped it.
double cpuMs(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

void BM_DownloadAndVerifyBesideCurlAndSha256sum(benchmark::State& state) {
  const std::string dir = fmt::format("/tmp/korv-upgrade-bench-{}", ::getpid());
  testutil::FileServer srv(dir + "/srv");
  std::string data(kProgramBytes, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  srv.put("korvane", data);
  auto sum = common::exec::Run({"sha256sum", srv.dir() + "/korvane"}, {.timeout = 60s});
  // sha256sum prints the 64 hex digits first and the file name after them; the cut keeps the
  // digits alone.
  const korvane::upgrade::Asset asset{"linux", "amd64", "korvane", sum.output.out.substr(0, 64),
                                      static_cast<int64_t>(kProgramBytes)};
  const std::string base = srv.url(), dest = dir + "/bin/korvane", copy = dir + "/curl-copy";
  AlternateTimed(
      state, gDownload,
      [&] {
        double c0 = cpuMs(RUSAGE_CHILDREN);
        auto got = common::exec::Run({"curl", "-sS", "-o", copy, base + "/korvane"}, {.timeout = 120s});
        auto hashed = common::exec::Run({"sha256sum", copy}, {.timeout = 120s});
        gCpuBase += cpuMs(RUSAGE_CHILDREN) - c0;
        // The baseline counts only if it did the same work: both commands succeeded and the digest
        // is the asset's.
        return !got.error && !hashed.error && hashed.output.out.substr(0, 64) == asset.SHA256;
      },
      [&] {
        double c0 = cpuMs(RUSAGE_SELF);
        auto e = korvane::upgrade::DownloadAndVerify(base, dest, asset);
        gCpuOurs += cpuMs(RUSAGE_SELF) - c0;
        ++gRounds;
        if (e) state.SkipWithError(e.Message().c_str());
        return !e;
      });
  std::system(("rm -rf " + dir).c_str());
  // Each round moves the program twice, once by curl and once by DownloadAndVerify.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kProgramBytes));
}
BENCHMARK(BM_DownloadAndVerifyBesideCurlAndSha256sum)->Iterations(20)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // A filter can leave the benchmark out, and then the CPU averages divide by 1 instead of 0.
  const double rounds = gRounds > 0 ? gRounds : 1;
  std::printf(
      "DownloadAndVerify 64 MiB: median %.1f ms (CPU %.1f ms), curl -o plus sha256sum %.1f ms (CPU %.1f ms): "
      "%.2fx the time (target <= 1.5)\n",
      Percentile(gDownload.ours, 0.5), gCpuOurs / rounds, Percentile(gDownload.base, 0.5), gCpuBase / rounds,
      gDownload.ratio());
  benchmark::Shutdown();
}
