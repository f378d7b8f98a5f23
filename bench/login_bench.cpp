// `korvane login` as a user runs it, beside curl doing the same HTTP in the same run:
//  - registration with a stub hub (the whole process: start, prompt, POST, saved file) beside
//    one curl POST of the same request;
//  - a sign-in from the browser's callback to the saved oauth.json beside two curl POSTs to the
//    same stub provider (the token and profile requests).
// CPU per operation is that of the child processes (getrusage of reaped children): for the
// sign-in it is the whole korvane process, start-up included.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/alternate.h"
#include "bench/thread_cpu.h"
#include "common/exec.h"
#include "common/fsutil.h"
#include "common/loopback_testing.h"
#include "common/raw_http_testing.h"
#include "tests/stubs/http_stub.h"

namespace {

using namespace std::chrono_literals;
namespace fs = common::fs;

// Compares two korvane login flows with curl against local HTTP stubs. Each benchmark round runs a
// curl half and a korvane half of kOpsPerRound operations, and the results gather in gRegister and
// gSignIn, which are turned into per-operation figures once the benchmarks end. Both flows share
// the temporary home gHome, which main has to create before they run, because a login counts as
// done only when its file appears there.
const std::string kKorvane = KORV_BINARY_DIR "/korvane/cmd/korvane/korvane";
constexpr int kOpsPerRound = 5;

std::string gHome;

// Covers reaped children only, so an operation has to wait for its process before it returns, or
// its CPU would be missing from the reading taken afterwards.
double childrenCpuMs() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

// Hands WithCpu the children's clock, because the measured work happens in the curl and korvane
// processes and not in this one.
template <class F>
bool withChildCpu(double& into, F fn) {
  return WithCpu(into, fn, childrenCpuMs);
}

// HOME points at gHome, so korvane saves its files where the benchmarks look for them. The extra
// entries come after the base ones, so a name given again, such as QUORLIN_CLIENT_ID in signIn,
// stands later in the list.
std::vector<std::string> env(const std::vector<std::string>& extra = {}) {
  std::vector<std::string> e{"HOME=" + gHome, "USER=bob", "QUORLIN_CLIENT_ID=", "KORVANE_HUB="};
  e.insert(e.end(), extra.begin(), extra.end());
  return e;
}

// Without -f curl exits with 0 on an HTTP error status too, so true means that the exchange
// finished, not that the stub answered 200.
bool curlPost(const std::string& url, const std::string& type, const std::string& body) {
  auto r = common::exec::Run({"curl", "-sS", "-o", "/dev/null", "-X", "POST", "-H", "Content-Type: " + type,
                              "--data-binary", body, url},
                             {.timeout = 60s});
  if (r.error) std::fprintf(stderr, "curl: %s %s\n", r.error.Message().c_str(), r.output.err.c_str());
  return !r.error;
}

// `times` holds one entry per round, while the CPU fields are totals over all rounds; report
// divides them accordingly.
struct Figure {
  Pair times;
  double cpuBase = 0, cpuOurs = 0;
};
Figure gRegister, gSignIn;

void BM_Register(benchmark::State& state) {
  testutil::HttpStub hub(gHome, "hub", R"({"/register": [{"status": 200, "body": "{\"token\":\"t\"}"}]})");
  const std::string authFile = gHome + "/.korvane/local_auth.json";
  AlternateTimed(
      state, gRegister.times,
      [&] {
        return withChildCpu(gRegister.cpuBase, [&] {
          for (int i = 0; i < kOpsPerRound; i++)
            if (!curlPost(hub.url("/register"), "application/json", R"({"userId":"bob"})")) return false;
          return true;
        });
      },
      [&] {
        return withChildCpu(gRegister.cpuOurs, [&] {
          for (int i = 0; i < kOpsPerRound; i++) {
            // A stored id is not registered again.
            ::unlink(authFile.c_str());
            // The id typed on stdin is the one in the curl body, so both sides register the same
            // user.
            auto r = common::exec::Run({kKorvane, "login", "--hub=" + hub.url("")},
                                       {.timeout = 60s, .stdinData = "bob\n", .env = env()});
            // The file was unlinked just before the run, so finding it shows that this very login
            // saved it.
            if (r.error || !fs::Exists(authFile)) {
              std::fprintf(stderr, "login: %s %s\n", r.error.Message().c_str(), r.output.err.c_str());
              return false;
            }
          }
          return true;
        });
      });
}
BENCHMARK(BM_Register)->Iterations(10)->UseRealTime();

// One sign-in: korvane started and waiting for the browser (not timed), then the callback to the
// saved file (timed, into `ms`).
bool signIn(const testutil::HttpStub& provider, double& ms) {
  // The same port goes into QUORLIN_REDIRECT_URI and into the callback request below, so the
  // request reaches the server that korvane opens.
  const int cbPort = common::FreeLoopbackPort();
  // Removed first, so that the check at the end can only find a file written by this sign-in.
  const std::string tokenFile = gHome + "/.korvane/oauth.json";
  ::unlink(tokenFile.c_str());
  int out[2];
  // O_CLOEXEC keeps the original pipe descriptors from staying open in the child. The parent
  // closes its own write end after the spawn, since otherwise the reads below would never see end
  // of file.
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  auto pid = common::exec::Spawn(
      {.path = kKorvane,
       .argv = {kKorvane, "login", "--hub=http://127.0.0.1:1"},
       .env = common::exec::MergeEnv(
           common::exec::CurrentEnv(),
           env({"QUORLIN_CLIENT_ID=cid", "QUORLIN_AUTHORIZE_URL=" + provider.url("/authorize"),
                "QUORLIN_TOKEN_URL=" + provider.url("/token"), "QUORLIN_PROFILE_URL=" + provider.url("/profile"),
                fmt::format("QUORLIN_REDIRECT_URI=http://127.0.0.1:{}/callback", cbPort), "QUORLIN_CLIENT_SECRET="})),
       .fds = {-1, out[1], 2}});
  ::close(out[1]);
  if (!pid.ok()) {
    ::close(out[0]);
    return false;
  }
  // The printed URL carries the state; the callback server listens before it is printed.
  std::string text, state;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    // A read can stop in the middle of the URL, so the state is taken only once a newline follows
    // it. For "state=ab12&x=1" and a newline, at + 6 skips "state=" and the value ends at the '&',
    // which leaves "ab12".
    if (auto at = text.find("state="); at != std::string::npos && text.find('\n', at) != std::string::npos) {
      state = text.substr(at + 6, text.find_first_of("&\n", at) - at - 6);
      break;
    }
  }
  // The state is still empty if the output ended before a whole line with it arrived; no callback
  // is sent then.
  bool ok = !state.empty();
  // The clock stops only after the child is reaped, so the figure includes the rest of korvane's
  // work and its exit, not just the answer to the callback.
  const auto t0 = std::chrono::steady_clock::now();
  if (ok) {
    std::string answer = common::RawHTTP(static_cast<uint16_t>(cbPort),
                                         "GET /callback?code=c1&state=" + state +
                                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                                         true, 60);
    ok = answer.rfind("HTTP/1.1 200", 0) == 0;
  }
  // A child that got no good callback could go on waiting, and the read loop and waitpid below
  // would wait with it.
  if (!ok) ::kill(*pid, SIGKILL);
  // Output to its end, so the child never blocks on the pipe.
  while (::read(out[0], buf, sizeof buf) > 0) {
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(*pid, &status, 0);
  ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0 && fs::Exists(tokenFile);
  if (!ok) std::fprintf(stderr, "sign-in failed: %s\n", text.c_str());
  return ok;
}

// Adds up its own times, because only the part of a sign-in from the callback on may count. The
// CPU figure has no such cut: it takes in the whole korvane process, as the children's clock sees
// it only once reaped.
void BM_SignIn(benchmark::State& state) {
  testutil::HttpStub provider(gHome, "provider",
                              R"({"/token": [{"status": 200, "body": "{\"access_token\":\"a\"}"}],)"
                              R"( "/profile": [{"status": 200, "body": "{\"userId\":\"u1\"}"}]})");
  bool swap = false;
  for (auto _ : state) {
    double base = 0, ours = 0;
    auto curl = [&] {
      return withChildCpu(gSignIn.cpuBase, [&] {
        for (int i = 0; i < kOpsPerRound; i++) {
          const auto t0 = std::chrono::steady_clock::now();
          if (!curlPost(provider.url("/token"), "application/x-www-form-urlencoded",
                        "client_id=cid&code=c1&grant_type=authorization_code&redirect_uri=x") ||
              !curlPost(provider.url("/profile"), "application/x-www-form-urlencoded", "accessToken=a"))
            return false;
          base += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        }
        return true;
      });
    };
    auto login = [&] {
      return withChildCpu(gSignIn.cpuOurs, [&] {
        for (int i = 0; i < kOpsPerRound; i++) {
          double ms = 0;
          if (!signIn(provider, ms)) return false;
          ours += ms;
        }
        return true;
      });
    };
    // The && stops the round at the first failed half, and such a round adds no times. Swapping
    // the order each round keeps either side from always running first.
    if (!(swap ? login() && curl() : curl() && login())) {
      state.SkipWithError("a call failed");
      break;
    }
    swap = !swap;
    gSignIn.times.base.push_back(base);
    gSignIn.times.ours.push_back(ours);
  }
}
BENCHMARK(BM_SignIn)->Iterations(10)->UseRealTime();

// Time is the median round and CPU the mean of all rounds, both divided by kOpsPerRound. A median
// round of 250 ms gives 50 ms per operation; a CPU total of 400 ms over 10 rounds gives 400 / 10 /
// 5 = 8 ms. Prints nothing when no round was recorded, for instance when a filter left the
// benchmark out.
void report(const char* what, const Figure& f, const char* base) {
  const size_t n = f.times.base.size();
  if (n == 0) return;
  auto each = [&](const std::vector<double>& ms) { return Percentile(ms, 0.5) / kOpsPerRound; };
  auto cpu = [&](double total) { return total / static_cast<double>(n) / kOpsPerRound; };
  std::printf("%s: korvane %.1f ms (cpu %.1f ms), %s %.1f ms (cpu %.1f ms), %.2fx the baseline's time\n", what,
              each(f.times.ours), cpu(f.cpuOurs), base, each(f.times.base), cpu(f.cpuBase), f.times.ratio());
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/login-bench-XXXXXX";
  gHome = ::mkdtemp(tmpl);
  fs::MkdirAll(gHome + "/.korvane", 0700);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  report("korvane login with a hub (whole process)", gRegister, "one curl POST");
  report("sign-in, callback to saved file", gSignIn, "two curl POSTs");
  benchmark::Shutdown();
  std::system(("rm -rf " + gHome).c_str());
}
