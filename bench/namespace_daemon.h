#pragma once
// A real `korvid start` in a PID namespace of its own, beside Claude CLIs that are sleeps named
// claude, each in its folder and announced in the session map, with the transcript the benchmark
// gives it. The daemon sees only them; the whole namespace ends with SIGKILL (unshare --fork
// ignores SIGTERM, --kill-child takes the rest with it).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/process_cpu.h"
#include "common/json.h"
#include "common/net/websocket.h"
#include "korvid/internal/scanner/scanner.h"

namespace benchns {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr const char* kToken = "benchtoken";

// A field of /proc/<pid>/status in bytes ("VmRSS:", "VmHWM:"); 0 when unreadable.
inline size_t procStatusBytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return static_cast<size_t>(std::stoull(line.substr(field.size()))) * 1024;
  }
  return 0;
}

// The fields of /proc/<pid>/stat from the third (the state) on; empty when unreadable.
inline std::vector<std::string> procStatFields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos || close + 2 > stat.size()) return fields;
  std::istringstream rest(stat.substr(close + 2));
  for (std::string f; rest >> f;) fields.push_back(std::move(f));
  return fields;
}

inline std::vector<pid_t> childrenOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  pid_t c;
  while (in >> c) out.push_back(c);
  return out;
}

inline std::string commOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string s;
  std::getline(in, s);
  return s;
}

class NamespaceDaemon {
 public:
  // `dir` is made and holds everything: home, data, the CLIs' folders, the daemon's log.
  explicit NamespaceDaemon(std::string dir) : dir_(std::move(dir)), home_(dir_ + "/home") {
    fs::create_directories(home_ + "/.korvid");
    fs::create_directories(home_ + "/.claude/sessions");
    fs::create_directories(dir_ + "/tmux");
    std::ofstream(home_ + "/.korvid/config.json")
        << fmt::format(R"({{"port": 0, "token": "{}", "data_dir": "{}/data"}})", kToken, dir_);
  }
  ~NamespaceDaemon() { stop(); }
  NamespaceDaemon(const NamespaceDaemon&) = delete;
  NamespaceDaemon& operator=(const NamespaceDaemon&) = delete;

  const std::string& dir() const { return dir_; }
  // The folder CLI `i` runs in, and the path its transcript (session s<i>) is read from.
  std::string cliDir(int i) const { return fmt::format("{}/w/{}", dir_, i); }
  std::string transcriptPath(int i) const {
    return home_ + "/.claude/projects/" + korvid::scanner::projectDirName(cliDir(i)) + fmt::format("/s{}.jsonl", i);
  }
  // Makes CLI i's folder and its transcript's folder.
  void prepareCli(int i) const {
    fs::create_directories(cliDir(i));
    fs::create_directories(fs::path(transcriptPath(i)).parent_path());
  }

  // Starts `clis` CLIs, then the daemon; the clock of `since()` starts here. `before` is shell
  // run first inside the namespace (a tmux server with a CLI in a pane, say), with $HOME set.
  void start(int clis, const std::string& before = "") {
    for (int i = 0; i < clis; ++i) prepareCli(i);
    const std::string script = dir_ + "/inside.sh";
    std::ofstream(script) << before << "\n" << fmt::format(
        "i=0\nwhile [ $i -lt {} ]; do\n"
        "  (cd \"{}/w/$i\" && exec -a claude sleep 100000) </dev/null >/dev/null 2>&1 &\n"
        "  echo \"{{\\\"pid\\\":$!,\\\"sessionId\\\":\\\"s$i\\\"}}\" > \"$HOME/.claude/sessions/$!.json\"\n"
        "  i=$((i+1))\ndone\n"
        "\"{}\" start 2>\"{}/log\" </dev/null &\nwait\n",
        clis, dir_, korvidBinary(), dir_);
    std::ofstream(dir_ + "/log", std::ios::trunc);
    port_ = -1;
    korvid_ = 0;
    t0_ = Clock::now();
    top_ = ::fork();
    if (top_ == 0) {
      setenv("HOME", home_.c_str(), 1);
      setenv("KORVID_CONFIG", (home_ + "/.korvid/config.json").c_str(), 1);
      setenv("TMUX_TMPDIR", (dir_ + "/tmux").c_str(), 1);
      ::execlp("unshare", "unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "bash", script.c_str(),
               nullptr);
      ::_exit(127);
    }
  }

  // Until the daemon listens and its process is known; false past `bound`.
  bool waitListening(Clock::duration bound, Clock::duration every = 50ms) {
    while (Clock::now() - t0_ < bound) {
      if (port_ < 0) port_ = listeningPort();
      if (korvid_ == 0) korvid_ = findKorvid();
      if (port_ > 0 && korvid_ > 0) return true;
      std::this_thread::sleep_for(every);
    }
    return false;
  }

  // Until the daemon's log holds `needle`; false past `bound` from the start.
  bool waitLog(std::string_view needle, Clock::duration bound, Clock::duration every) const {
    while (since() < bound) {
      std::ifstream in(dir_ + "/log");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(every);
    }
    return false;
  }

  void stop() {
    if (top_ <= 0) return;
    ::kill(top_, SIGKILL);
    ::waitpid(top_, nullptr, 0);
    top_ = 0;
  }

  // This build's daemon, or the one KORV_BENCH_KORVID names (another build's, to compare).
  static std::string korvidBinary() {
    const char* other = std::getenv("KORV_BENCH_KORVID");
    return other && *other ? other : KORV_BINARY_DIR "/korvid/cmd/korvid/korvid";
  }

  int port() const { return port_; }
  pid_t korvid() const { return korvid_; }
  Clock::duration since() const { return Clock::now() - t0_; }
  // How long the daemon's process has run (to clock ticks), or since() while it is not known:
  // starting the CLIs before it takes seconds of its own when they are many.
  Clock::duration daemonAge() const {
    if (korvid_ <= 0) return since();
    const std::vector<std::string> fields = procStatFields(korvid_);
    std::ifstream up("/proc/uptime");
    double uptime = 0;
    if (fields.size() < 20 || !(up >> uptime)) return since();
    // Field 22: the start, in clock ticks after boot.
    const double started = std::stod(fields[19]) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(uptime - started));
  }

  std::shared_ptr<common::net::WsConn> dial(common::net::WsOptions o = {}) const {
    auto c = common::net::DialWebSocket(fmt::format("ws://127.0.0.1:{}/ws?token={}", port_, kToken), {}, o);
    return c.ok() ? *c : nullptr;
  }

 private:
  int listeningPort() const {
    std::ifstream in(dir_ + "/log");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr std::string_view kLine = "korvid listening on 127.0.0.1:";
    size_t at = text.find(kLine);
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + kLine.size());
  }
  // The daemon below unshare and the namespace's shell; 0 until it runs.
  pid_t findKorvid() const {
    std::vector<pid_t> todo{top_};
    for (size_t i = 0; i < todo.size() && i < 64; ++i) {
      for (pid_t c : childrenOf(todo[i])) {
        if (commOf(c) == "korvid") return c;
        if (commOf(c) != "sleep" && commOf(c) != "claude") todo.push_back(c);
      }
    }
    return 0;
  }

  std::string dir_, home_;
  pid_t top_ = 0, korvid_ = 0;
  int port_ = -1;
  Clock::time_point t0_;
};

// One request and its answer's object, events before it read and dropped; nothing for a closed
// connection.
inline std::optional<common::json::Object> call(common::net::WsConn& c, double id, const std::string& method,
                                                const common::json::Object& params) {
  common::json::Object req{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
  if (c.Send(std::make_shared<const std::string>(common::json::Marshal(req)))) return std::nullopt;
  for (;;) {
    auto f = c.Read();
    if (!f) return std::nullopt;
    auto o = common::json::ParseObject(*f);
    if (o.ok() && common::json::GetNumber(*o, "id") == id) return std::move(*o);
  }
}

}  // namespace benchns
