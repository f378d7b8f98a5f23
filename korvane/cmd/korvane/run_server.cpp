#include "korvane/cmd/korvane/run_server.h"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "common/fsutil.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/memtrim.h"
#include "common/net/http.h"
#include "korvane/cmd/korvane/http_endpoints.h"
#include "korvane/cmd/korvane/pairing_endpoints.h"
#include "korvane/cmd/korvane/restart.h"
#include "korvane/cmd/korvane/tunnel_auth.h"
#include "korvane/cmd/korvane/upgrade_hook.h"
#include "korvane/internal/oauth/local.h"
#include "korvane/internal/oauth/oauth.h"
#include "korvane/internal/qr/qr.h"
#include "korvane/internal/config/config.h"
#include "korvane/internal/discover/discover.h"
#include "korvane/internal/node/manager.h"
#include "korvane/internal/ws/server.h"

namespace korvane::cmd {

namespace net = common::net;

std::vector<std::string> korvidBinCandidates(const std::string& exeDir) {
  return candidatePaths(exeDir, {"korvid-linux", "../korvid/korvid-linux"},
                        {"korvid-linux", "./korvid-linux", "../korvid/korvid-linux"});
}

DedupedNodes dedupeNodes(const std::vector<nodecfg::NodeEntry>& entries, size_t stored) {
  // Host or alias, then port, to the id of the entry kept for it. Two daemons of one machine
  // on two ports are two nodes.
  std::map<std::pair<std::string, int>, std::string> hosts, aliases;
  DedupedNodes out;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const std::string* first = nullptr;
    if (auto it = hosts.find({e.Host, e.KorvidPort}); !e.Host.empty() && it != hosts.end()) first = &it->second;
    if (auto it = aliases.find({e.SSHAlias, e.KorvidPort}); !first && !e.SSHAlias.empty() && it != aliases.end()) {
      first = &it->second;
    }
    if (first) {
      common::Logf("nodes store: not loading node {} ({}:{}): node {} is that daemon already",
                   common::gofmt::Quote(e.ID), e.SSHAlias.empty() ? e.Host : e.SSHAlias, e.KorvidPort,
                   common::gofmt::Quote(*first));
      if (i < stored) out.heldBack.push_back(e);
      continue;
    }
    if (!e.Host.empty()) hosts.emplace(std::pair{e.Host, e.KorvidPort}, e.ID);
    if (!e.SSHAlias.empty()) aliases.emplace(std::pair{e.SSHAlias, e.KorvidPort}, e.ID);
    out.kept.push_back(e);
  }
  return out;
}

void loadStartupNodes(node::Registry& registry, nodecfg::Store& store, const config::Config& cfg) {
  std::vector<nodecfg::NodeEntry> entries;
  auto stored = store.Load();
  if (stored.ok()) {
    entries = std::move(*stored);
  } else {
    common::Logf("warn: could not load nodes: {}", stored.error());
  }
  const size_t fromStore = entries.size();
  // Without a nodes file the configuration's nodes are the store's, read once already.
  if (!cfg.NodesFile.empty() || !stored.ok()) entries.insert(entries.end(), cfg.Nodes.begin(), cfg.Nodes.end());
  auto d = dedupeNodes(entries, fromStore);
  registry.LoadAll(d.kept);
  registry.KeepUnloaded(std::move(d.heldBack));
}

namespace {

// Connections a peer holds before it has shown the token: a browser's handful, with room.
constexpr size_t kMaxUnadmittedPerPeer = 32;

std::string trimSpace(std::string s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && space(s[i])) ++i;
  return s.substr(i);
}

}  // namespace

void runServer(const StartOptions& opts, const ProgramImage& image) {
  common::ConfigureAllocator();
  // Before any thread starts: a SIGUSR1 during start-up waits for the reprint task instead of
  // ending the process.
  qr::InstallQRSignal();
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
  loadStartupNodes(manager->GetRegistry(), *store, *cfg);
  // 7. the phone server
  ws::ServerOptions serverOpts;
  serverOpts.prober = std::make_shared<discover::Prober>();
  auto server = ws::Server::New(manager, cfg->Token, std::move(serverOpts));
  // 8. the listener
  net::HttpServerOptions httpOpts;
  httpOpts.maxStreams = ws::kMaxConnections;
  httpOpts.maxUnadmittedPerPeer = kMaxUnadmittedPerPeer;
  net::HttpServer http(httpOpts);
  if (common::Error e = listenWithInherit(http, fmt::format(":{}", cfg->Port))) common::Fatalf("listen: {}", e);
  // An inherited socket, or port 0, serves another port than the configured one: what phones
  // must dial is the bound one.
  const int port = http.Port();
  // 9. restart hook
  auto restarter = std::make_shared<Restarter>(http, image);
  server->SetGatewayRestartFunc([restarter] { return restarter->restartWithListener(); });
  // 10. the upgrade service, when a release manifest is configured
  const std::string manifestURL = trimSpace(cfg->Upgrade.ManifestURL);
  if (auto upgrader = UpgradeHookFor(manifestURL, manager, server->GatewayRestartFunc(), image)) {
    server->SetUpgradeService(std::move(upgrader));
    common::Logf("package upgrade enabled with manifest: {}", manifestURL);
  } else {
    common::Logf("self-upgrade disabled (empty manifest_url); manage via npm: plovix update");
  }
  // 11. node events to every phone
  ws::routeNodeEvents(*manager, server);
  // 12. connect and keep connecting
  manager->ConnectAll();
  manager->StartHealthCheck();
  // 13. how the hub reaches us
  TunnelValues tv = resolveTunnelValues(
      opts, *cfg, TunnelSources{cfgPath, oauth::LocalAuthFilePath(), oauth::TokenFilePath(), ProcessGetenv});
  // 14.
  const std::string localAddr = fmt::format("localhost:{}", port);
  // 15.
  auto tunnelState = std::make_shared<TunnelState>(TunnelClients());
  if (opts.reality) {
    tunnelState->SetReality(*opts.reality);
    common::Logf("[korvane] REALITY enabled (sni={})", opts.reality->ServerName);
  }
  // 16. A process started by a restart keeps the tunnel its predecessor ran, also one that
  // POST /config/tunnel set or stopped.
  std::string hubURL = tv.tunnelURL, hubToken = tv.hubToken;
  if (auto inherited = InheritedTunnelSettings()) {
    hubURL = inherited->url;
    hubToken = inherited->token;
  }
  if (!hubURL.empty()) tunnelState->restartTunnel(hubURL, hubToken, localAddr, cfg->Token);
  restarter->SetTunnelSource([tunnelState] {
    auto v = tunnelState->Read();
    return InheritedTunnel{v.url, v.token};
  });
  // 17. routes
  const std::string token = cfg->Token;
  // Each guarded route refuses a request without the token from its head.
  auto guarded = [&http, &token](const std::string& path, net::PlainHandler h) {
    http.Handle(path, h, tokenGate(token, h));
  };
  guarded("/config/tunnel", [tunnelState, port, token](const net::Request& r) {
    return configTunnelHandler(*tunnelState, port, token, r);
  });
  StatusSources src{server, &manager->GetRegistry(), cfg->Port, cfg->Token, tunnelState};
  guarded("/status", [src](const net::Request& r) { return statusHandler(src, r); });
  auto serveWS = [server](net::HttpExchange& ex) { server->ServeHTTP(ex); };
  auto admit = [server](const net::Request& r) { return server->Admit(r); };
  if (std::string dir = findStaticDir(exeDir); !dir.empty()) {
    common::Logf("Serving static files from: {}", dir);
    http.Handle("/", [dir](const net::Request& r) { return staticHandler(dir, r); }, staticGate, net::GateKind::headOnly);
  } else {
    common::Logf("Warning: static directory not found");
    http.HandleStream("/", serveWS, admit);
  }
  http.HandleStream("/ws", serveWS, admit);
  const auto apks = apkCandidates(exeDir);
  guarded("/apk", [apks, token](const net::Request& r) { return apkHandler(apks, token, r); });
  guarded("/apk/version", [apks, token](const net::Request& r) { return apkVersionHandler(apks, token, r); });
  guarded("/v1/release/latest",
          [manifestURL, token](const net::Request& r) { return releaseManifestHandler(manifestURL, token, r); });
  // 18. the bound port, so that port 0 shows what it got
  common::Logf("korvane listening on :{}", port);
  // 19. the start-up connection values; POST /config/tunnel does not change them.
  const qr::ConnectionValues qv{port, cfg->Token, tv.tunnelURL, tv.hubToken, tv.publicAppURL, tv.userID};
  guarded("/qr.png", [qv](const net::Request& r) { return qrPNGHandler(qv, qr::getLocalIP, r); });
  // 20.
  if (opts.qr) qr::printQRCode(qv);
  // 21.
  qr::handleQRSignals(qv);
  // 22-23. serve; a process that started this one hands over its listener now.
  signalReady();
  common::Error e = http.Serve();
  if (e.Message() == "http: Server closed") {
    common::Logf("korvane listener closed, exiting old process");
    std::fflush(stderr);
    ::_exit(0);
  }
  common::Fatalf("serve: {}", e);
}

}  // namespace korvane::cmd
