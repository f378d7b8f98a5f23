#include "korvid/cmd/korvid/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/fdlimit.h"
#include "common/fsutil.h"
#include "common/log.h"
#include "common/memtrim.h"
#include "common/net/http.h"
#include "common/thread.h"
#include "common/timefmt.h"
#include "korvid/cmd/korvid/monitor.h"
#include "korvid/cmd/korvid/stacks.h"
#include "korvid/cmd/korvid/status.h"
#include "korvid/internal/config/config.h"
#include "korvid/internal/agent/manager.h"
#include "korvid/internal/store/store.h"
#include "korvid/internal/ws/agent_facts.h"
#include "korvid/internal/ws/server.h"

namespace korvid::cmd {

namespace fs = common::fs;
namespace net = common::net;
using common::Error;
using common::Result;

namespace {


void writeErr(const std::string& s) { std::fputs(s.c_str(), stderr); }

// The configuration path and its contents; failures are fatal.
config::Config loadConfig() {
  std::string path;
  if (const char* env = std::getenv("KORVID_CONFIG"); env != nullptr && *env != '\0') {
    path = env;
  } else {
    auto home = config::homeDir();
    if (!home.ok()) common::Fatalf("get home dir: {}", home.error());
    path = fs::Join(*home, ".korvid/config.json");
  }
  auto cfg = config::Load(path);
  if (!cfg.ok()) common::Fatalf("config: {}", cfg.error());
  return *cfg;
}

net::Response loopbackOnly(const net::Request& req) {
  net::Response r;
  r.status = 403;
  r.body = "forbidden\n";
  return r;
}

std::string lastUpdated(agent::Manager& m, const std::string& id) {
  auto t = m.LastConversationEventTime(id);
  if (!t.ok() || t->time_since_epoch().count() == 0) return "";
  return common::FormatDateTime(*t, true);
}

statusResponse snapshot(agent::Manager& m, ws::Server& srv, const std::string& startedAt) {
  statusResponse s{kVersion, startedAt, static_cast<int64_t>(srv.ClientCount()), {}};
  for (const auto& a : m.List()) {
    ws::AgentFacts f = ws::AgentFacts::Of(a);
    sessionInfo i;
    i.id = f.id;
    i.name = f.name;
    i.sessionId = m.GetResumeSessionID(a->ID).value_or("");
    auto state = agent::deriveAgentState(*a, i.sessionId, m.processRunning());
    i.provider = f.provider;
    i.status = std::string(agent::StatusText(f.status));
    i.pid = f.pid;
    i.runtimeState = state.runtimeState;
    i.sessionState = state.sessionState;
    i.lastUpdated = lastUpdated(m, a->ID);
    s.sessions.push_back(std::move(i));
  }
  return s;
}

// Held for the life of the process: two daemons on one data folder would both drive its
// agents. The lock is on the folder itself, which nothing can replace under it while it is
// open; the kernel lets go of it however the process ends.
int lockDataDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) common::Fatalf("lock data dir: {}", fs::PathError("open", dir, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      common::Fatalf("lock data dir: another korvid is already running on data dir {}", dir);
    }
    common::Fatalf("lock data dir: {}", fs::PathError("flock", dir, errno));
  }
  return fd;
}

// Room the store keeps beside its database for what a stop must write on a full filesystem.
constexpr size_t kStoreReserveBytes = 1 << 20;

// SIGTERM and SIGINT end the daemon after what it kept in memory is written or recorded lost;
// the process then ends by the signal as before. Blocked here, before any thread starts, so
// that only the waiting thread takes them.
void blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void stopOnSignal(std::shared_ptr<agent::Manager> agents) {
  static std::jthread waiter([agents] {
    common::SetThreadName("stop-signal");
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    common::Logf("korvid stopping ({})", sig == SIGTERM ? "SIGTERM" : "SIGINT");
    agents->StopSaving();
    std::fflush(stderr);
    ::signal(sig, SIG_DFL);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    std::_Exit(1);
  });
}

[[noreturn]] void start() {
  blockStopSignals();
  common::ConfigureAllocator();
  if (Error e = common::RaiseOpenFileLimit()) common::Logf("warning: raise open file limit: {}", e);
  // 1. configuration
  config::Config cfg = loadConfig();
  // 2. data directory
  if (Error e = fs::MkdirAll(cfg.DataDir, 0700)) common::Fatalf("mkdir data dir: {}", e);
  const int folderLock = lockDataDir(cfg.DataDir);
  // 3. store
  store::Options storeOpts;
  storeOpts.reserveBytes = kStoreReserveBytes;
  storeOpts.folderLockFD = folderLock;
  auto st = store::Open(fs::Join(cfg.DataDir, "agents.db"), storeOpts);
  if (!st.ok()) common::Fatalf("store: {}", st.error());
  // 4. agent manager
  std::shared_ptr<agent::Manager> agents = agent::NewManager(*st, cfg.DataDir);
  // 5. restore the stored agents, before anything could broadcast what it does
  if (Error e = agents->LoadFromStore()) common::Logf("warning: failed to load agents from store: {}", e);
  stopOnSignal(agents);
  // 6. one auto-attach pass, and 7. the periodic scan, for the life of the process
  static std::jthread autoAttach([agents] {
    common::SetThreadName("auto-attach");
    agents->AutoAttachExisting();
  });
  static std::jthread periodicScan([agents](std::stop_token stop) {
    common::SetThreadName("periodic-scan");
    agents->PeriodicScanAndAttach(stop);
  });
  auto manager = agents;
  // 8. runtime monitor
  static std::jthread monitor = StartRuntimeMonitor({});
  // 9. start time
  std::string startedAt = common::FormatRFC3339Nano(common::Now(), false);

  net::HttpServerOptions httpOpts;
  httpOpts.maxStreams = ws::kMaxConnections;
  net::HttpServer http(httpOpts);
  // 10. stack page; tokenless, so only for pages served to this machine's own names.
  auto stacks = std::make_shared<stackPage>();
  http.Handle("/debug/stacks", [stacks](const net::Request& req) {
    if (!IsLoopbackHost(req.host)) return loopbackOnly(req);
    net::Response r;
    r.contentType = "text/plain";
    if (auto text = stacks->Get()) r.body = *text;
    return r;
  });
  // 11. RPC server: installs the manager's output and status listeners.
  auto rpc = ws::Server::New(manager, cfg.Token, cfg.NodeID);
  // 12. status page
  http.Handle("/status", [manager, rpc, startedAt](const net::Request& req) {
    if (!IsLoopbackHost(req.host)) return loopbackOnly(req);
    net::Response r;
    r.contentType = "application/json";
    r.body = MarshalStatus(snapshot(*manager, *rpc, startedAt));
    return r;
  });
  // 13. RPC WebSocket; the token is checked before the connection costs a thread.
  http.HandleStream(
      "/ws", [rpc](net::HttpExchange& ex) { rpc->ServeHTTP(ex); },
      [rpc](const net::Request& req) { return rpc->Admit(req); });

  // 14-15. listen on loopback and serve
  std::string addr = fmt::format("127.0.0.1:{}", cfg.Port);
  Error err;
  if (cfg.Port < 0 || cfg.Port > 65535) {
    err = common::Errorf("listen tcp: address {}: invalid port", cfg.Port);
  } else {
    err = http.Listen(addr);
  }
  // Bound before the line is written, so a reader of the log may connect at once; the line
  // comes also when binding failed, just before the reason. Port 0 shows the port it got.
  if (!err) addr = fmt::format("127.0.0.1:{}", http.Port());
  common::Logf("korvid listening on {}", addr);
  if (!err) err = http.Serve();
  common::Fatalf("listen: {}", err);
}

int status() {
  config::Config cfg = loadConfig();
  auto reply = HttpGet(cfg.Port, "/status");
  if (!reply.ok()) {
    writeErr(fmt::format("korvid is not running (could not connect to port {}): {}\n", cfg.Port, reply.error()));
    return 1;
  }
  if (reply->code != 200) {
    writeErr(fmt::format("korvid status error: {}\n{}\n", reply->status, reply->body));
    return 1;
  }
  auto s = DecodeStatus(reply->body);
  if (!s.ok()) {
    writeErr(fmt::format("failed to decode status: {}\n", s.error()));
    return 1;
  }
  std::fputs(RenderStatus(*s, std::chrono::system_clock::now()).c_str(), stdout);
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    writeErr("Usage: korvid <start|status|version>\n");
    return 1;
  }
  std::string cmd = argv[1];
  if (cmd == "start") start();
  if (cmd == "status") return status();
  if (cmd == "version") {
    std::fputs(fmt::format("{}\n", kVersion).c_str(), stdout);
    // Nothing to tear down: the static destructors would only fault in their pages.
    std::_Exit(std::fflush(stdout) == 0 ? 0 : 1);
  }
  writeErr(fmt::format("unknown command: {}\n", cmd));
  return 1;
}

}  // namespace korvid::cmd
