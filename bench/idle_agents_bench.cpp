// What idle agents cost the daemon, measured in this process (the manager and its store, as the
// daemon runs them; the process with none is the baseline of each figure):
// - 20 attached Claude agents whose transcripts do not change (watchers polling, refreshes
//   running) over KORV_IDLE_SECONDS (default 60): resident memory and CPU share of one core,
//   beside the same process with no agents over the same time;
// - 1000 idle print-mode agents: resident memory before, with them, and after they are removed;
// - a real `korvid start` in a PID namespace of its own with 0, 20, 100 and 1000 idle Claude
//   CLIs outside tmux (each with a 200 KB transcript): the time until all are listed, then CPU
//   over KORV_IDLE_SECONDS of its own threads and of the children it waited for, and its
//   resident memory, beside the same daemon with none.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_store.h"
#include "bench/fake_proc_tree.h"
#include "bench/process_cpu.h"
#include "bench/transcript_gen.h"
#include "common/json.h"
#include "common/log.h"
#include "common/net/websocket.h"
#include "korvid/internal/agent/manager.h"
#include "korvid/internal/scanner/scanner.h"
#include "korvid/internal/store/store.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double mib(size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// CPU share of one core over `seconds` of doing nothing here.
double idleShare(int seconds) {
  double cpu0 = ProcessCpuSeconds();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  return 100.0 * (ProcessCpuSeconds() - cpu0) / wall;
}

void attachedIdle(const std::string& base, int seconds) {
  constexpr int kAgents = 20;
  const std::string root = base + "/attached";
  benchtree::useFakeRoot(root);
  auto store = OpenBenchStore(root + "/data");
  auto m = korvid::agent::NewManager(store, root + "/data");
  const size_t rss0 = benchgen::currentRSS();
  const double share0 = idleShare(seconds);

  for (int i = 0; i < kAgents; ++i) {
    const int pid = 9100 + i;
    const std::string cwd = "/work/a" + std::to_string(i), sid = "idle-" + std::to_string(i);
    benchtree::addClaude(root, pid, cwd, sid, benchtree::filler(40));
    if (auto a = m->Attach(benchtree::claudeProcessInfo(pid, cwd)); !a.ok()) {
      fmt::print("attach {}: {}\n", pid, a.error().Message());
      return;
    }
  }
  std::this_thread::sleep_for(3s);  // the attach work is over: idle from here
  const double share = idleShare(seconds);
  const size_t rss = benchgen::currentRSS();
  fmt::print(
      "{} attached idle agents over {} s: RSS {:.1f} MiB (target <= 16), CPU {:.3f}% of one core (target <= 0.1); "
      "the same process with none: RSS {:.1f} MiB, CPU {:.3f}%\n",
      m->List().size(), seconds, mib(rss), share, mib(rss0), share0);
  for (const auto& a : m->List()) (void)m->Stop(a->ID);
  m->WaitForBackgroundTasks(60s);
}

void printModeIdle(const std::string& base) {
  constexpr int kAgents = 1000;
  const std::string root = base + "/print";
  auto store = OpenBenchStore(root + "/data");
  auto m = korvid::agent::NewManager(store, root + "/data");
  const size_t rss0 = benchgen::currentRSS();
  std::vector<std::string> ids;
  for (int i = 0; i < kAgents; ++i) {
    auto [id, err] = m->Create("a" + std::to_string(i), "claude", "claude", root, {"-p"}, {});
    if (err) {
      fmt::print("create: {}\n", err.Message());
      return;
    }
    ids.push_back(id);
  }
  const size_t rss1 = benchgen::currentRSS();
  for (const auto& id : ids) (void)m->Remove(id);
  m->WaitForBackgroundTasks(60s);
  std::this_thread::sleep_for(3s);  // freed memory is given back within a second or two
  const size_t rss2 = benchgen::currentRSS();
  fmt::print(
      "{} idle print-mode agents: RSS {:.1f} MiB (target <= 64), {:.1f} KiB each; before {:.1f} MiB, after removing "
      "them {:.1f} MiB ({:.2f}x before, target <= 2)\n",
      kAgents, mib(rss1), static_cast<double>(rss1 > rss0 ? rss1 - rss0 : 0) / 1024.0 / kAgents, mib(rss0), mib(rss2),
      rss0 ? static_cast<double>(rss2) / static_cast<double>(rss0) : 0);
}

// ---- A real daemon

struct ProcCpu {
  double ownMs = 0;       // every thread of the process
  double childrenMs = 0;  // the children it waited for
};

ProcCpu procCpu(pid_t pid) {
  ProcCpu c;
  c.ownMs = OtherProcessCpuMs(pid);
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return c;
  std::istringstream rest(stat.substr(close + 2));
  std::string f;
  std::vector<std::string> fields;
  while (rest >> f) fields.push_back(f);
  // Fields 16 and 17 of stat (cutime, cstime), counted from the state, field 3.
  if (fields.size() > 14) {
    const double tick = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    c.childrenMs = (std::stod(fields[13]) + std::stod(fields[14])) * tick;
  }
  return c;
}

size_t procRSS(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return static_cast<size_t>(std::stoull(line.substr(6))) * 1024;
  }
  return 0;
}

std::vector<pid_t> childrenOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  pid_t c;
  while (in >> c) out.push_back(c);
  return out;
}

std::string commOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string s;
  std::getline(in, s);
  return s;
}

// The daemon below unshare and the namespace's shell; 0 until it runs.
pid_t findKorvid(pid_t top) {
  std::vector<pid_t> todo{top};
  for (size_t i = 0; i < todo.size() && i < 64; ++i) {
    for (pid_t c : childrenOf(todo[i])) {
      if (commOf(c) == "korvid") return c;
      if (commOf(c) != "sleep" && commOf(c) != "claude") todo.push_back(c);
    }
  }
  return 0;
}

int listeningPort(const std::string& log) {
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr std::string_view kLine = "korvid listening on 127.0.0.1:";
  size_t at = text.find(kLine);
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + kLine.size());
}

size_t listedAgents(int port) {
  auto c = common::net::DialWebSocket(fmt::format("ws://127.0.0.1:{}/ws?token=benchtoken", port), {}, {});
  if (!c.ok()) return 0;
  common::json::Object req{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "agent.list"}, {"params", common::json::Object{}}};
  if ((*c)->Send(std::make_shared<const std::string>(common::json::Marshal(req)))) return 0;
  for (;;) {
    auto f = (*c)->Read();
    if (!f) return 0;
    auto o = common::json::ParseObject(*f);
    if (!o.ok() || common::json::GetNumber(*o, "id") != 1) continue;
    auto it = o->find("result");
    return it != o->end() && it->value().is_array() ? it->value().as_array().size() : 0;
  }
}

std::string transcriptOf(size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    out += fmt::format(R"({{"type":"user","message":{{"role":"user","content":"question {} with a few words"}},"uuid":"u{}","timestamp":"2025-01-01T00:00:00Z"}})" "\n", i, i);
    out += fmt::format(R"({{"type":"assistant","message":{{"id":"m{}","role":"assistant","content":[{{"type":"text","text":"answer {} that runs on for a while like answers do, {}"}}],"stop_reason":"end_turn"}}}})" "\n", i, i, std::string(200, 'w'));
  }
  return out;
}

struct DaemonIdle {
  size_t listed = 0;
  double listedAfterS = 0;
  double ownPct = 0, childrenPct = 0;
  double rssMiB = 0;
  bool ok = false;
};

DaemonIdle realDaemon(const std::string& base, int agents, int seconds) {
  DaemonIdle r;
  const std::string dir = fmt::format("{}/daemon-{}", base, agents);
  const std::string home = dir + "/home";
  fs::create_directories(home + "/.korvid");
  fs::create_directories(home + "/.claude/sessions");
  fs::create_directories(dir + "/tmux");
  {
    std::ofstream(home + "/.korvid/config.json")
        << fmt::format(R"({{"port": 0, "token": "benchtoken", "data_dir": "{}/data"}})", dir);
  }
  const std::string body = transcriptOf(200 * 1024);
  for (int i = 0; i < agents; ++i) {
    const std::string cwd = fmt::format("{}/w/{}", dir, i);
    fs::create_directories(cwd);
    const std::string proj = home + "/.claude/projects/" + korvid::scanner::projectDirName(cwd);
    fs::create_directories(proj);
    std::ofstream(fmt::format("{}/s{}.jsonl", proj, i), std::ios::binary) << body;
  }
  // The CLIs are sleeps named claude, each in its folder, announced in the session map.
  const std::string script = dir + "/inside.sh";
  {
    std::ofstream(script) << fmt::format(
        "i=0\nwhile [ $i -lt {} ]; do\n"
        "  (cd \"{}/w/$i\" && exec -a claude sleep 100000) </dev/null >/dev/null 2>&1 &\n"
        "  echo \"{{\\\"pid\\\":$!,\\\"sessionId\\\":\\\"s$i\\\"}}\" > \"$HOME/.claude/sessions/$!.json\"\n"
        "  i=$((i+1))\ndone\n"
        "\"{}\" start 2>\"{}/log\" </dev/null &\nwait\n",
        agents, dir, KORV_BINARY_DIR "/korvid/cmd/korvid/korvid", dir);
  }
  const auto t0 = Clock::now();
  pid_t top = ::fork();
  if (top == 0) {
    setenv("HOME", home.c_str(), 1);
    setenv("KORVID_CONFIG", (home + "/.korvid/config.json").c_str(), 1);
    setenv("TMUX_TMPDIR", (dir + "/tmux").c_str(), 1);
    ::execlp("unshare", "unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "bash", script.c_str(), nullptr);
    ::_exit(127);
  }
  int port = -1;
  pid_t korvid = 0;
  while (Clock::now() - t0 < 120s) {
    if (port < 0) port = listeningPort(dir + "/log");
    if (korvid == 0) korvid = findKorvid(top);
    if (port > 0 && korvid > 0 && (r.listed = listedAgents(port)) >= static_cast<size_t>(agents)) break;
    std::this_thread::sleep_for(50ms);
  }
  r.listedAfterS = std::chrono::duration<double>(Clock::now() - t0).count();
  if (port > 0 && korvid > 0 && r.listed >= static_cast<size_t>(agents)) {
    std::this_thread::sleep_for(20s);  // past the first periodic passes and refreshes
    const ProcCpu c0 = procCpu(korvid);
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const ProcCpu c1 = procCpu(korvid);
    const double wallMs = std::chrono::duration<double, std::milli>(Clock::now() - w0).count();
    r.ownPct = 100.0 * (c1.ownMs - c0.ownMs) / wallMs;
    r.childrenPct = 100.0 * (c1.childrenMs - c0.childrenMs) / wallMs;
    r.rssMiB = mib(procRSS(korvid));
    r.ok = true;
  }
  // unshare --fork ignores SIGTERM; --kill-child ends the namespace with it.
  ::kill(top, SIGKILL);
  ::waitpid(top, nullptr, 0);
  fs::remove_all(dir);
  return r;
}

void realDaemonIdle(const std::string& base, int seconds) {
  DaemonIdle none = realDaemon(base, 0, seconds);
  if (!none.ok) {
    fmt::print("a real daemon with no agents did not start (unshare --pid needs user namespaces or root)\n");
    return;
  }
  fmt::print("real daemon, no agents, over {} s: own threads {:.3f}% of a core, children {:.3f}%, RSS {:.1f} MiB\n",
             seconds, none.ownPct, none.childrenPct, none.rssMiB);
  for (int n : {20, 100, 1000}) {
    DaemonIdle d = realDaemon(base, n, seconds);
    if (!d.ok) {
      fmt::print("real daemon, {} agents: only {} listed after {:.1f} s\n", n, d.listed, d.listedAfterS);
      continue;
    }
    fmt::print(
        "real daemon, {} idle agents (200 KB transcripts): all listed {:.2f} s after start (target <= 5 for 1000); "
        "own threads {:.3f}% of a core, children {:.3f}%, {:.3f}% in all (target <= {}), RSS {:.1f} MiB; "
        "beside none: +{:.3f}% own, +{:.3f}% children, +{:.1f} MiB\n",
        n, d.listedAfterS, d.ownPct, d.childrenPct, d.ownPct + d.childrenPct, n <= 20 ? "0.1" : "0.3", d.rssMiB,
        d.ownPct - none.ownPct, d.childrenPct - none.childrenPct, d.rssMiB - none.rssMiB);
  }
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it is measured
  common::SetLogSink([](std::string_view) {});
  const int seconds = std::getenv("KORV_IDLE_SECONDS") ? std::atoi(std::getenv("KORV_IDLE_SECONDS")) : 60;
  char tmpl[] = "/tmp/idle_agents_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string base = tmpl;
  const char* only = std::getenv("KORV_BENCH_ONLY");  // "print", "attached" or "daemon"
  auto want = [&](const char* part) { return only == nullptr || std::string(only) == part; };
  if (want("print")) printModeIdle(base);
  if (want("attached")) attachedIdle(base, seconds);
  if (want("daemon")) realDaemonIdle(base, seconds);
  fs::remove_all(base);
  return 0;
}
