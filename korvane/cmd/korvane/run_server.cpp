#include "korvane/cmd/korvane/run_server.h"

#include <unistd.h>

#include <cstdio>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/fsutil.h"
#include "common/log.h"
#include "common/net/http.h"
#include "korvane/cmd/korvane/http_endpoints.h"
#include "korvane/internal/config/config.h"
#include "korvane/internal/node/manager.h"
#include "korvane/internal/ws/server.h"

namespace korvane::cmd {

namespace net = common::net;

std::vector<std::string> korvidBinCandidates(const std::string& exeDir) {
  return candidatePaths(exeDir, {"korvid-linux", "../korvid/korvid-linux"},
                        {"korvid-linux", "./korvid-linux", "../korvid/korvid-linux"});
}

std::vector<nodecfg::NodeEntry> dedupeNodes(const std::vector<nodecfg::NodeEntry>& entries) {
  std::set<std::string> hosts, aliases;
  std::vector<nodecfg::NodeEntry> kept;
  for (const auto& e : entries) {
    if (!e.Host.empty() && hosts.count(e.Host)) continue;
    if (!e.SSHAlias.empty() && aliases.count(e.SSHAlias)) continue;
    if (!e.Host.empty()) hosts.insert(e.Host);
    if (!e.SSHAlias.empty()) aliases.insert(e.SSHAlias);
    kept.push_back(e);
  }
  return kept;
}

namespace {

bool hubOptionsGiven(const StartOptions& o) {
  return !o.tunnelURL.empty() || !o.tunnelToken.empty() || !o.hub.empty() || !o.appURL.empty() || o.reality ||
         o.qr;
}

}  // namespace

void runServer(const StartOptions& opts) {
  // 1-2. configuration
  std::string home = common::fs::HomeDir();
  if (home.empty()) common::Fatalf("get home dir: $HOME is not defined");
  std::string cfgPath = home + "/.korvane/config.json";
  auto cfg = config::Load(cfgPath);
  if (!cfg.ok()) common::Fatalf("config: {}", cfg.error());
  // 3. the nodes store
  auto store = std::make_shared<nodecfg::Store>(cfg->NodesFile.empty() ? cfgPath : cfg->NodesFile);
  // 4. a korvid executable for deployment
  std::string exeDir = executableDir();
  std::string korvidBin;
  for (const auto& path : korvidBinCandidates(exeDir)) {
    if (!common::fs::Exists(path) || common::fs::IsDir(path)) continue;
    auto bytes = common::fs::ReadFile(path);
    if (!bytes.ok()) continue;
    common::Logf("Loaded korvid binary from: {} ({} bytes)", path, bytes->size());
    korvidBin = std::move(*bytes);
    break;
  }
  // 5. node machinery
  auto manager = node::Manager::NewManager(store, std::move(korvidBin),
                                           [](const tunnel::Config& c) { return tunnel::New(c); });
  // 6. stored and configured nodes
  std::vector<nodecfg::NodeEntry> entries;
  auto stored = store->Load();
  if (stored.ok()) {
    entries = std::move(*stored);
  } else {
    common::Logf("warn: could not load nodes: {}", stored.error());
  }
  entries.insert(entries.end(), cfg->Nodes.begin(), cfg->Nodes.end());
  manager->GetRegistry().LoadAll(dedupeNodes(entries));
  // 7. the phone server
  auto server = ws::Server::New(manager, cfg->Token);
  // 8. the listener
  net::HttpServerOptions httpOpts;
  httpOpts.maxStreams = ws::kMaxConnections;
  net::HttpServer http(httpOpts);
  if (common::Error e = http.Listen(fmt::format(":{}", cfg->Port))) common::Fatalf("listen: {}", e);
  // 9. restart hook: in-place restarts come with a later build.
  server->SetGatewayRestartFunc([] { return common::Error::New("gateway restart: not available in this build yet"); });
  // 11. node events to every phone
  ws::routeNodeEvents(*manager, server);
  // 12. connect and keep connecting
  manager->ConnectAll();
  manager->StartHealthCheck();
  if (hubOptionsGiven(opts)) {
    common::Logf("hub link not available in this build yet: --tunnel-url, --tunnel-token, --hub, --app-url, "
                 "--reality-* and --qr are ignored");
  }
  // 17. routes
  StatusSources src{server, &manager->GetRegistry(), cfg->Port, cfg->Token};
  http.Handle("/status", [src](const net::Request& r) { return statusHandler(src, r); });
  auto serveWS = [server](net::HttpExchange& ex) { server->ServeHTTP(ex); };
  auto admit = [server](const net::Request& r) { return server->Admit(r); };
  if (std::string dir = findStaticDir(exeDir); !dir.empty()) {
    common::Logf("Serving static files from: {}", dir);
    http.Handle("/", [dir](const net::Request& r) { return staticHandler(dir, r); });
  } else {
    common::Logf("Warning: static directory not found");
    http.HandleStream("/", serveWS, admit);
  }
  http.HandleStream("/ws", serveWS, admit);
  // 18. the bound port, so that port 0 shows what it got
  common::Logf("korvane listening on :{}", http.Port());
  // 22-23. serve
  common::Error e = http.Serve();
  if (e.Message() == "http: Server closed") {
    common::Logf("korvane listener closed, exiting old process");
    std::fflush(stderr);
    ::_exit(0);
  }
  common::Fatalf("serve: {}", e);
}

}  // namespace korvane::cmd
