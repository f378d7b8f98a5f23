// Resident memory of the real `korvane start` after rounds of large phone messages (8 to 60 MiB,
// four phones at a time) on connections that have all closed, beside its idle figure (the
// target is within 2x). The real `korvid start` it forwards them to reads every one of them as
// well: its figures, and a round of the same messages sent to it directly, are the baseline.
// Each line gives the process's CPU per message beside the latency of a message. An argument
// names another gateway program to measure instead of this build's.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/latency.h"
#include "common/exec.h"
#include "common/fsutil.h"
#include "common/net/websocket.h"
#include "common/raw_http_testing.h"
#include "korvane/internal/proxy/daemon_testing.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = common::fs;
namespace net = common::net;

const std::string kBuiltKorvane = KORV_BINARY_DIR "/korvane/cmd/korvane/korvane";
constexpr const char* kGatewayToken = "bench-gw";
constexpr int kPhonesAtOnce = 4;
constexpr size_t kSizesMiB[] = {8, 16, 32, 60};
// Longer than the programs wait before they give memory back.
constexpr auto kSettle = 3s;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "gateway_memory_bench: %s\n", why.c_str());
  std::exit(1);
}

long rssKiB(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// User and system CPU of a process so far.
double cpuMs(pid_t pid) {
  auto st = fs::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!st.ok()) return 0;
  size_t close = st->rfind(')');
  unsigned long utime = 0, stime = 0;
  // Fields 14 and 15, counted after the command's closing parenthesis (field 2).
  if (close == std::string::npos ||
      std::sscanf(st->c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) {
    return 0;
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One round: every size, kPhonesAtOnce phones at a time, each on a connection of its own that
// it closes after the answer. The latency of each message, from its send to its answer.
std::vector<double> round(const std::string& url, const std::string& token, const std::string& nodeParam) {
  std::vector<double> lat;
  std::mutex mu;
  for (size_t mib : kSizesMiB) {
    std::vector<std::thread> phones;
    for (int i = 0; i < kPhonesAtOnce; ++i) {
      phones.emplace_back([&, mib] {
        auto c = net::DialWebSocket(url, {{"Authorization", "Bearer " + token}}, {}, 30s);
        if (!c.ok()) fail("dial: " + c.error().Message());
        auto msg = std::make_shared<std::string>(
            fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"agent.list","params":{{{}"pad":")", nodeParam));
        msg->append((mib << 20) - 4096, 'a');
        msg->append("\"}}");
        auto t0 = Clock::now();
        if (common::Error e = (*c)->Send(std::move(msg))) fail("send: " + e.Message());
        auto answer = (*c)->Read();
        // Notifications (other phones connecting, events) may come first: the answer has our id.
        while (answer.ok() && answer->find("\"id\":1") == std::string::npos) answer = (*c)->Read();
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!answer.ok()) fail("no answer: " + answer.error().Message());
        if (answer->find("\"result\"") == std::string::npos) fail("answer: " + answer->substr(0, 300));
        (*c)->Close();
        std::lock_guard lock(mu);
        lat.push_back(ms);
      });
    }
    for (auto& t : phones) t.join();
  }
  return lat;
}

struct Figures {
  long idle = 0, after = 0;
};

void print(const char* who, const Figures& f, double cpu, size_t messages, const std::vector<double>& lat) {
  std::printf("%-32s idle %6.1f MiB  after the rounds %6.1f MiB  ratio %.2f  CPU/message %.1f ms  latency p50 %.1f ms\n",
              who, f.idle / 1024.0, f.after / 1024.0, static_cast<double>(f.after) / static_cast<double>(f.idle),
              cpu / static_cast<double>(messages), Percentile(lat, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
  // Another build's gateway may be named, to compare the two.
  const std::string korvaneBin = argc > 1 ? argv[1] : kBuiltKorvane;
  korvane::testutil::KorvidDaemon daemon("bench-node");
  if (std::string e = daemon.Start(); !e.empty()) fail(e);

  char tmpl[] = "/tmp/korvane-mem-XXXXXX";
  const std::string home = ::mkdtemp(tmpl);
  fs::MkdirAll(home + "/.korvane", 0700);
  fs::WriteFileAtomic(home + "/.korvane/config.json",
                      fmt::format(R"({{"port": 0, "token": "{}", "nodes": [{{"id": "n1", "name": "here", "host": )"
                                  R"("127.0.0.1", "korvid_port": {}, "token": "{}"}}]}})",
                                  kGatewayToken, daemon.Port(), daemon.Token()),
                      0600);
  const std::string log = home + "/gateway.log";
  int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto gw = common::exec::Spawn({korvaneBin, {korvaneBin, "start"},
                                 common::exec::MergeEnv(common::exec::CurrentEnv(), {"HOME=" + home}),
                                 {-1, logFd, logFd}, home});
  ::close(logFd);
  if (!gw.ok()) fail(gw.error().Message());
  const pid_t gateway = *gw;
  int port = 0;
  const std::string status = "GET /status?token=" + std::string(kGatewayToken) +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  bool up = common::testutil::WaitFor([&] {
    std::string text = fs::ReadFile(log).value_or("");
    size_t at = text.find("korvane listening on :");
    if (at == std::string::npos) return false;
    port = std::atoi(text.c_str() + at + 22);
    return common::RawHTTP(static_cast<uint16_t>(port), status).find("\"connected\":1") != std::string::npos;
  }, 120s);
  if (!up) fail("the gateway did not reach its node: " + fs::ReadFile(log).value_or(""));

  // Start-up's own allocations settle first.
  std::this_thread::sleep_for(kSettle);
  Figures gwFig, dFig;
  gwFig.idle = rssKiB(gateway);
  dFig.idle = rssKiB(daemon.Pid());
  const double gwCpu0 = cpuMs(gateway), dCpu0 = cpuMs(daemon.Pid());

  const std::string gwURL = fmt::format("ws://127.0.0.1:{}/ws", port);
  std::vector<double> forwarded;
  for (int r = 0; r < 3; ++r) {
    auto l = round(gwURL, kGatewayToken, R"("nodeId":"n1",)");
    forwarded.insert(forwarded.end(), l.begin(), l.end());
  }
  const double gwCpu = cpuMs(gateway) - gwCpu0;
  const double dCpuForwarded = cpuMs(daemon.Pid()) - dCpu0;
  std::this_thread::sleep_for(kSettle);
  gwFig.after = rssKiB(gateway);
  long dAfterForwarded = rssKiB(daemon.Pid());

  // Baseline: the same rounds straight to the daemon.
  const double dCpu1 = cpuMs(daemon.Pid());
  std::vector<double> direct;
  for (int r = 0; r < 3; ++r) {
    auto l = round(daemon.URL(), daemon.Token(), "");
    direct.insert(direct.end(), l.begin(), l.end());
  }
  const double dCpuDirect = cpuMs(daemon.Pid()) - dCpu1;
  std::this_thread::sleep_for(kSettle);
  dFig.after = rssKiB(daemon.Pid());

  const size_t messages = forwarded.size();
  print("korvane, forwarded to korvid", gwFig, gwCpu, messages, forwarded);
  print("korvid, read from korvane", Figures{dFig.idle, dAfterForwarded}, dCpuForwarded, messages, forwarded);
  print("baseline: korvid, direct", Figures{dFig.idle, dFig.after}, dCpuDirect, direct.size(), direct);
  std::printf("gateway after the rounds within 2x of idle: %s\n", gwFig.after <= 2 * gwFig.idle ? "yes" : "NO");

  ::kill(gateway, SIGKILL);
  ::waitpid(gateway, nullptr, 0);
  std::system(("rm -rf " + home).c_str());
  return 0;
}
