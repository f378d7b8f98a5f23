// What a large conversation.send costs a real `korvid start` (in a PID namespace of its own):
// a message of 16 MiB to a Claude CLI in a tmux pane (the daemon's scan finds and attaches it),
// and one of the most Codex takes (2^20 characters) to Codex in the daemon's own tmux pane,
// both fake CLIs that read their terminal and drop it. For each: the daemon's resident memory
// when idle, its peak during the send and its resident memory 3 s after, above idle as a
// multiple of the message; the latency from the request to the answer and the CPU of the
// daemon, the children it waited for (tmux) and this client, beside a raw loopback WebSocket
// echo of the same frame in the same run (Beast on both ends, nothing of ours in between).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/latency.h"
#include "bench/namespace_daemon.h"
#include "bench/process_cpu.h"
#include "bench/raw_echo.h"
#include "common/json.h"
#include "common/net/websocket.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace json = common::json;

constexpr size_t kPaneMessageBytes = 16u << 20;
constexpr size_t kCodexMessageBytes = 1u << 20;  // Codex takes no more characters
constexpr int kRounds = 3;
// Longer than the daemon waits before it gives freed memory back.
constexpr auto kSettle = 3s;

benchns::NamespaceDaemon* gDaemon = nullptr;

// Ends the namespace too: it holds this process's output open.
[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "send_memory_bench: %s\n", why.c_str());
  if (gDaemon) gDaemon->stop();
  std::_Exit(1);
}

// Lines of 79 characters and a line feed: a message as long pastes are, escaped once per line.
std::string messageOf(size_t bytes, char fill) {
  std::string s(bytes, fill);
  for (size_t i = 79; i < bytes; i += 80) s[i] = '\n';
  return s;
}

std::string sendFrame(double id, const std::string& agentId, const std::string& message) {
  return json::Marshal(json::Object{{"jsonrpc", "2.0"},
                                    {"id", id},
                                    {"method", "conversation.send"},
                                    {"params", json::Object{{"agentId", agentId}, {"message", message}}}});
}

// CPU of the daemon and of the children it waited for (tmux calls), from /proc.
double daemonCpuMs(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string st((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = st.rfind(')');
  unsigned long ut = 0, stt = 0;
  long cut = 0, cst = 0;
  if (close == std::string::npos ||
      std::sscanf(st.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu %ld %ld", &ut, &stt,
                  &cut, &cst) != 4) {
    return 0;
  }
  return static_cast<double>(ut + stt + static_cast<unsigned long>(cut + cst)) * 1000.0 /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Peak resident memory is counted afresh from here.
void resetPeak(pid_t pid) { std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5"; }

struct Sample {
  double idleMiB = 0, peakMiB = 0, afterMiB = 0, ms = 0, cpuMs = 0;
};

double mib(size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// One send and its answer, the broadcast of the message read on the way.
Sample sendOnce(benchns::NamespaceDaemon& d, common::net::WsConn& c, double id, const std::string& frame) {
  const pid_t k = d.korvid();
  Sample s;
  s.idleMiB = mib(benchns::procStatusBytes(k, "VmRSS:"));
  resetPeak(k);
  const double cpu0 = daemonCpuMs(k) + ProcessCpuMs();
  const auto t0 = Clock::now();
  if (common::Error e = c.Send(std::make_shared<const std::string>(frame))) fail("send: " + e.Message());
  const std::string idKey = fmt::format("\"id\":{}", id);
  for (;;) {
    auto f = c.Read();
    if (!f.ok()) fail("read: " + f.error().Message());
    if (f->find(idKey) == std::string::npos || f->find("\"method\"") != std::string::npos) continue;
    if (f->find("\"error\"") != std::string::npos) fail("answer: " + f->substr(0, 300));
    break;
  }
  s.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  s.cpuMs = daemonCpuMs(k) + ProcessCpuMs() - cpu0;
  s.peakMiB = mib(benchns::procStatusBytes(k, "VmHWM:"));
  std::this_thread::sleep_for(kSettle);
  s.afterMiB = mib(benchns::procStatusBytes(k, "VmRSS:"));
  return s;
}

// The same frame through a raw Beast echo: its latency and this process's CPU.
Sample rawOnce(const std::string& frame) {
  RawEcho echo;
  common::net::WsOptions o;
  o.maxMessageBytes = 2 * frame.size();
  auto c = common::net::DialWebSocket(fmt::format("ws://127.0.0.1:{}/", echo.port()), {}, o);
  if (!c.ok()) fail("dial echo: " + c.error().Message());
  Sample s;
  const double cpu0 = ProcessCpuMs();
  const auto t0 = Clock::now();
  if (common::Error e = (*c)->Send(std::make_shared<const std::string>(frame))) fail("echo send: " + e.Message());
  auto back = (*c)->Read();
  if (!back.ok() || back->size() != frame.size()) fail("echo read");
  s.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  s.cpuMs = ProcessCpuMs() - cpu0;
  (*c)->Close();
  return s;
}

double median(std::vector<double> v) { return Percentile(std::move(v), 0.5); }

void report(const char* what, size_t bytes, const std::vector<Sample>& ours, const std::vector<Sample>& raw) {
  auto col = [](const std::vector<Sample>& v, double Sample::*f) {
    std::vector<double> out;
    for (const auto& s : v) out.push_back(s.*f);
    return median(out);
  };
  std::vector<double> peakAbove, afterAbove;
  for (const auto& s : ours) {
    peakAbove.push_back(s.peakMiB - s.idleMiB);
    afterAbove.push_back(s.afterMiB - s.idleMiB);
  }
  const double m = mib(bytes), pa = median(peakAbove), aa = median(afterAbove);
  const double ms = col(ours, &Sample::ms), cpu = col(ours, &Sample::cpuMs);
  const double rms = col(raw, &Sample::ms), rcpu = col(raw, &Sample::cpuMs);
  std::printf("%s, %.0f MiB: idle %.1f MiB, peak +%.1f MiB (%.2fx the message, target <= 3x), "
              "3 s after +%.1f MiB (%.2fx)\n",
              what, m, col(ours, &Sample::idleMiB), pa, pa / m, aa, aa / m);
  std::printf("%s, %.0f MiB: latency p50 %.0f ms, CPU %.0f ms (%.1f ms/MiB) | raw WebSocket echo of the frame: "
              "latency %.0f ms, CPU %.0f ms | %.2fx raw latency, %.2fx raw CPU (target <= 2x)\n",
              what, m, ms, cpu, cpu / m, rms, rcpu, rms > 0 ? ms / rms : 0, rcpu > 0 ? cpu / rcpu : 0);
}

std::string createAgent(common::net::WsConn& c, double id, const std::string& provider) {
  auto r = benchns::call(c, id, "agent.create", {{"provider", provider}, {"workDir", "/tmp"}});
  if (!r) fail("agent.create: connection closed");
  const json::Object* res = json::GetObject(*r, "result");
  std::string agentId = res ? json::GetString(*res, "id") : "";
  if (agentId.empty()) fail("agent.create " + provider + ": " + json::Marshal(*r));
  return agentId;
}

std::string agentOf(common::net::WsConn& c, double id, const std::string& provider) {
  auto r = benchns::call(c, id, "agent.list", {});
  const json::Array* agents = r ? json::GetArray(*r, "result") : nullptr;
  if (agents) {
    for (const auto& a : *agents) {
      if (a.is_object() && json::GetString(a.as_object(), "provider") == provider) return json::GetString(a.as_object(), "id");
    }
  }
  return "";
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/korv-send-mem-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/bin");
  // CLIs that read their terminal raw and drop what they read; the scan knows them by the name
  // in their arguments.
  for (const char* name : {"claude", "codex"}) {
    const std::string path = fmt::format("{}/bin/{}", dir, name);
    std::ofstream(path) << "#!/usr/bin/python3\nimport os, tty\ntty.setraw(0)\nwhile os.read(0, 1 << 20):\n    pass\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  setenv("PATH", fmt::format("{}/bin:{}", dir, std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin").c_str(), 1);
  {
    benchns::NamespaceDaemon d(dir + "/ns");
    gDaemon = &d;
    // Claude in a pane of the namespace's default tmux server, announced in the session map.
    d.start(0, fmt::format("mkdir -p {0}/w && cd {0}/w && tmux -f /dev/null new-session -d -s b -x 200 -y 50 "
                           "'exec python3 {1}/bin/claude'\n"
                           "sleep 0.5; p=$(tmux display-message -p -t b '#{{pane_pid}}')\n"
                           "echo \"{{\\\"pid\\\":$p,\\\"sessionId\\\":\\\"s0\\\"}}\" > \"$HOME/.claude/sessions/$p.json\"\n",
                           d.dir(), dir));
    if (!d.waitListening(60s)) fail("the daemon did not start");
    common::net::WsOptions o;
    o.maxMessageBytes = 64u << 20;
    auto c = d.dial(o);
    if (!c) fail("dial the daemon");
    double id = 0;
    std::string pane;
    for (int i = 0; i < 600 && pane.empty(); ++i) {
      pane = agentOf(*c, ++id, "claude");
      // The daemon's periodic scan finds it.
      if (pane.empty()) std::this_thread::sleep_for(100ms);
    }
    if (pane.empty()) fail("the Claude CLI in the pane was not attached");
    const std::string own = createAgent(*c, ++id, "codex");
    // The CLIs are up and the first send's one-time costs are paid.
    std::this_thread::sleep_for(1s);
    for (const auto& a : {pane, own}) {
      if (!benchns::call(*c, ++id, "conversation.send", {{"agentId", a}, {"message", "hello"}})) fail("warm-up");
    }
    std::this_thread::sleep_for(kSettle);

    struct Route {
      const char* what;
      std::string agent;
      size_t bytes;
    } routes[] = {{"Claude in a tmux pane", pane, kPaneMessageBytes},
                  {"Codex in the daemon's tmux pane", own, kCodexMessageBytes}};
    for (const auto& r : routes) {
      std::vector<Sample> ours, raw;
      for (int i = 0; i < kRounds; ++i) {
        const std::string frame = sendFrame(++id, r.agent, messageOf(r.bytes, static_cast<char>('a' + i)));
        ours.push_back(sendOnce(d, *c, id, frame));
        raw.push_back(rawOnce(frame));
      }
      report(r.what, r.bytes, ours, raw);
    }
    c->Close();
    gDaemon = nullptr;
  }
  double load[1] = {0};
  ::getloadavg(load, 1);
  std::printf("load average %.2f on %ld cores\n", load[0], ::sysconf(_SC_NPROCESSORS_ONLN));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
