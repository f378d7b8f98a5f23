/*
 * The constructor sets everything up in order: event routing, the /ws handler with its admission
 * check, the bind, then a thread that runs Serve. The destructor shuts the HTTP server down and
 * joins that thread.
 */
#pragma once
// For tests: the gateway's phone endpoint served on a loopback port, with the node events
// routed to its phones.
#include <memory>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/net/http.h"
#include "korvane/internal/node/manager.h"
#include "korvane/internal/ws/server.h"

namespace korvane::testutil {

class ServedGateway {
 public:
  ServedGateway(std::shared_ptr<node::Manager> manager, std::string token, ws::ServerOptions so = {})
      : server(ws::Server::New(std::move(manager), std::move(token), std::move(so))) {
    ws::routeNodeEvents(server->manager(), server);
    auto s = server;
    http_.HandleStream("/ws", [s](common::net::HttpExchange& ex) { s->ServeHTTP(ex); },
                       [s](const common::net::Request& r) { return s->Admit(r); });
    listenError = http_.Listen("127.0.0.1:0");
    // Serve runs only after a successful bind, so a test should check listenError before it uses
    // Port(). After a failed bind there is no thread, hence the joinable() test in the destructor.
    if (!listenError) serve_ = std::thread([this] { (void)http_.Serve(); });
  }
  ~ServedGateway() {
    http_.Shutdown();
    if (serve_.joinable()) serve_.join();
  }
  ServedGateway(const ServedGateway&) = delete;
  ServedGateway& operator=(const ServedGateway&) = delete;

  int Port() const { return http_.Port(); }

  const std::shared_ptr<ws::Server> server;
  common::Error listenError;

 private:
  common::net::HttpServer http_;
  std::thread serve_;
};

}  // namespace korvane::testutil
