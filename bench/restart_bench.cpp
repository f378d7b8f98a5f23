// In-place restart of the real `korvane start` while a client connects every 2 ms: 20 restarts
// through gateway.restart with the connections refused counted (the target is none), and the
// gap from the method's answer to the first request the new process serves, less the half
// second the method waits on purpose, beside a cold start of the gateway in the same run.
//
// The prober tells the new process from the old by /status's whole-second uptime: each old
// process has served for more than a second before it is restarted, so an uptime of 0 during a
// restart can only come from its successor.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/latency.h"
#include "common/exec.h"
#include "common/fsutil.h"
#include "common/json.h"
#include "common/loopback_testing.h"
#include "common/net/websocket.h"
#include "common/raw_http_testing.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = common::fs;

const std::string kKorvane = KORV_BINARY_DIR "/korvane/cmd/korvane/korvane";
constexpr const char* kToken = "bench-secret";
constexpr int kRestarts = 20;
constexpr int kColdStarts = 20;
constexpr auto kProbeEvery = 2ms;
constexpr auto kHookDelay = 500ms;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "restart_bench: %s\n", why.c_str());
  std::exit(1);
}

// One connection attempt after another to the gateway's port, each a GET /status to the end.
class Prober {
 public:
  explicit Prober(int port) : port_(port), thread_([this] { run(); }) {}
  ~Prober() {
    stop_ = true;
    thread_.join();
  }
  // Refused connections from now on are counted.
  void countRefusals(bool on) { counting_ = on; }
  int refused() const { return refused_; }
  int served() const { return served_; }
  // When the first answer with the given uptime came in after `since`, waiting up to `bound`.
  std::optional<Clock::time_point> firstServed(Clock::time_point since, std::optional<int64_t> uptime,
                                               Clock::duration bound) {
    auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
      {
        std::lock_guard lock(mu_);
        for (const auto& a : answers_) {
          if (a.at >= since && (!uptime || a.uptime == *uptime)) return a.at;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }
  void forget() {
    std::lock_guard lock(mu_);
    answers_.clear();
  }

 private:
  struct Answer {
    Clock::time_point at;
    int64_t uptime;
  };
  void run() {
    const std::string req = fmt::format(
        "GET /status?token={} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", kToken);
    while (!stop_) {
      int fd = common::DialLoopback(static_cast<uint16_t>(port_));
      if (fd < 0) {
        if (counting_) ++refused_;
      } else {
        (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        std::string resp = common::ReadUntilClosed(fd, 30s);
        auto at = Clock::now();
        ::close(fd);
        auto body = resp.find("\r\n\r\n");
        if (resp.rfind("HTTP/1.1 200", 0) == 0 && body != std::string::npos) {
          auto v = common::json::ParseObject(resp.substr(body + 4));
          if (v.ok() && v->contains("uptimeSeconds")) {
            ++served_;
            std::lock_guard lock(mu_);
            answers_.push_back({at, v->at("uptimeSeconds").to_number<int64_t>()});
          }
        }
      }
      std::this_thread::sleep_for(kProbeEvery);
    }
  }
  int port_;
  std::atomic<bool> stop_{false}, counting_{false};
  std::atomic<int> refused_{0}, served_{0};
  std::mutex mu_;
  std::vector<Answer> answers_;
  std::thread thread_;
};

pid_t startGateway(const std::string& home) {
  int log = ::open((home + "/gateway.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  auto pid = common::exec::Spawn({kKorvane, {kKorvane, "start"},
                                  common::exec::MergeEnv(common::exec::CurrentEnv(), {"HOME=" + home}),
                                  {-1, log, log}, home});
  ::close(log);
  if (!pid.ok()) fail(pid.error().Message());
  return *pid;
}

// The one child of `parent`, once it has one.
std::optional<pid_t> childOf(pid_t parent, Clock::duration bound) {
  auto deadline = Clock::now() + bound;
  while (Clock::now() < deadline) {
    if (DIR* d = ::opendir("/proc")) {
      std::optional<pid_t> found;
      while (dirent* e = ::readdir(d)) {
        pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        auto st = fs::ReadFile(fmt::format("/proc/{}/stat", pid));
        if (!st.ok()) continue;
        size_t close = st->rfind(')');
        int ppid = 0;
        if (close != std::string::npos && std::sscanf(st->c_str() + close + 2, "%*c %d", &ppid) == 1 && ppid == parent) {
          found = pid;
        }
      }
      ::closedir(d);
      if (found) return found;
    }
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

// Sends gateway.restart; the time its answer arrived.
Clock::time_point restartCall(int port) {
  auto ws = common::net::DialWebSocket(fmt::format("ws://127.0.0.1:{}/ws", port),
                                       {{"Authorization", std::string("Bearer ") + kToken}}, {}, 30s);
  if (!ws.ok()) fail("dial: " + ws.error().Message());
  auto conn = *ws;
  (void)conn->Send(std::make_shared<const std::string>(R"({"jsonrpc":"2.0","id":1,"method":"gateway.restart"})"));
  for (;;) {
    auto msg = conn->Read();
    if (!msg.ok()) fail("gateway.restart: " + msg.error().Message());
    if (msg->find("\"id\":1") == std::string::npos) continue;
    auto at = Clock::now();
    if (msg->find("restarting gateway") == std::string::npos) fail("gateway.restart answered " + *msg);
    conn->Close();
    return at;
  }
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

int main() {
  // Each successor outlives its parent; as their subreaper we can wait for them all.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  char tmpl[] = "/tmp/korvane-restart-bench-XXXXXX";
  std::string home = ::mkdtemp(tmpl);
  const int port = common::FreeLoopbackPort();
  (void)fs::MkdirAll(home + "/.korvane", 0700);
  (void)fs::WriteFileAtomic(home + "/.korvane/config.json",
                            fmt::format(R"({{"port": {}, "token": "{}"}})", port, kToken), 0600);
  Prober prober(port);

  std::vector<double> cold;
  auto coldStarts = [&](int n) {
    for (int i = 0; i < n; ++i) {
      prober.forget();
      auto start = Clock::now();
      pid_t pid = startGateway(home);
      auto served = prober.firstServed(start, std::nullopt, 60s);
      if (!served) fail("a cold start never served");
      cold.push_back(ms(*served - start));
      ::kill(pid, SIGKILL);
      reap(pid);
    }
  };
  coldStarts(kColdStarts / 2);

  pid_t current = startGateway(home);
  prober.forget();
  if (!prober.firstServed(Clock::now() - 1s, std::nullopt, 60s)) fail("the gateway never served");
  prober.countRefusals(true);
  std::vector<double> gaps;
  int servedBefore = prober.served();
  for (int i = 0; i < kRestarts; ++i) {
    // The old process must have served over a second so the prober can tell the two apart.
    std::this_thread::sleep_for(1100ms);
    prober.forget();
    auto answered = restartCall(port);
    auto served = prober.firstServed(answered, 0, 60s);
    if (!served) fail(fmt::format("restart {}: no answer from a new process; log:\n{}", i + 1,
                                  fs::ReadFile(home + "/gateway.log").value_or("")));
    gaps.push_back(ms(*served - answered) - ms(kHookDelay));
    reap(current);  // gone within two seconds of handing over
    // Its successor was handed to us, the subreaper, as it ended.
    auto next = childOf(::getpid(), 30s);
    if (!next) fail("no successor process");
    current = *next;
  }
  prober.countRefusals(false);
  int servedDuring = prober.served() - servedBefore;
  int refused = prober.refused();
  ::kill(current, SIGKILL);
  reap(current);
  coldStarts(kColdStarts - kColdStarts / 2);

  std::string log = fs::ReadFile(home + "/gateway.log").value_or("");
  bool failedRestart = log.find("gateway restart failed") != std::string::npos;
  std::system(("rm -rf " + home).c_str());

  double coldMedian = Percentile(cold, 0.5), gapMedian = Percentile(gaps, 0.5);
  std::printf("cold start to first served request: median %.1f ms, p90 %.1f ms (%d starts)\n", coldMedian,
              Percentile(cold, 0.9), kColdStarts);
  std::printf("restart answer to first request served by the new process, less %.0f ms: median %.1f ms, p90 %.1f ms\n",
              ms(kHookDelay), gapMedian, Percentile(gaps, 0.9));
  std::printf("restart gap: %.2fx a cold start (target <= 1.5)\n", coldMedian > 0 ? gapMedian / coldMedian : 0);
  std::printf("%d restarts, a connection every %lld ms: %d served, %d refused (target 0)%s\n", kRestarts,
              static_cast<long long>(kProbeEvery.count()), servedDuring, refused,
              failedRestart ? "; a restart failed, see the log" : "");
  return refused == 0 && !failedRestart ? 0 : 1;
}
