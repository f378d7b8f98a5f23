#pragma once
// A daemon for benchmarks: temporary folder, store, real manager and the /ws server on a loopback
// port. `prepare` runs on the folder before the manager starts (fake CLIs, HOME, PATH) and may set
// the server's options.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/json.h"
#include "common/net/http.h"
#include "common/net/websocket.h"
#include "korvid/internal/agent/manager.h"
#include "korvid/internal/store/store.h"
#include "korvid/internal/ws/server.h"

struct BenchDaemon {
  static constexpr const char* kToken = "benchtoken";

  explicit BenchDaemon(
      const std::function<void(const std::string& dir, korvid::ws::ServerOptions& opts)>& prepare = {}) {
    char tmpl[] = "/tmp/korv-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    korvid::ws::ServerOptions opts;
    if (prepare) prepare(dir, opts);
    auto st = korvid::store::Open(dir + "/agents.db");
    manager = korvid::agent::NewManager(*st, dir);
    server = korvid::ws::Server::New(manager, kToken, "", opts);
    http.HandleStream("/ws", [s = server.get()](common::net::HttpExchange& ex) { s->ServeHTTP(ex); });
    (void)http.Listen("127.0.0.1:0");
    t = std::thread([this] { (void)http.Serve(); });
  }
  ~BenchDaemon() {
    http.Shutdown();
    t.join();
    for (const auto& a : manager->List()) (void)manager->Stop(a->ID);
    (void)manager->WaitForBackgroundTasks(std::chrono::seconds(60));
    manager->SetOnOutput(nullptr);
    manager->SetOnStatusChange(nullptr);
    server.reset();
    manager.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  BenchDaemon(const BenchDaemon&) = delete;
  BenchDaemon& operator=(const BenchDaemon&) = delete;

  std::shared_ptr<common::net::WsConn> dial(common::net::WsOptions o = {}) {
    auto c = common::net::DialWebSocket(fmt::format("ws://127.0.0.1:{}/ws?token={}", http.Port(), kToken), {}, o);
    return c.ok() ? *c : nullptr;
  }

  // One request on `c` and its response, events before it read and dropped; false for an error
  // answer or a closed connection.
  static bool call(common::net::WsConn& c, double id, const std::string& method, const common::json::Object& params) {
    common::json::Object req{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    if (c.Send(std::make_shared<const std::string>(common::json::Marshal(req)))) return false;
    for (;;) {
      auto f = c.Read();
      if (!f) return false;
      auto o = common::json::ParseObject(*f);
      if (o.ok() && common::json::GetNumber(*o, "id") == id) return !o->contains("error");
    }
  }

  std::string dir;
  std::shared_ptr<korvid::agent::Manager> manager;
  std::shared_ptr<korvid::ws::Server> server;
  common::net::HttpServer http;
  std::thread t;
};
