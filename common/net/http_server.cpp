// The server's life: routes registered, Serve running the I/O threads and the workers, the
// listener handed over (with a drain) or the whole server shut down.
#include <boost/asio.hpp>

#include <system_error>
#include <thread>

#include "common/memtrim.h"
#include "common/net/http_conn.h"
#include "common/net/socket_util.h"
#include "common/thread.h"

namespace common::net {

using namespace detail;

namespace {

bool startDetached(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::vector<std::unique_ptr<asio::io_context>> makeIOs(int n) {
  std::vector<std::unique_ptr<asio::io_context>> v;
  for (int i = 0; i < std::max(1, n); ++i) v.push_back(std::make_unique<asio::io_context>(1));
  return v;
}

}  // namespace

HttpServer::Impl::Impl(HttpServerOptions o)
    : opts(std::move(o)), iocs(makeIOs(opts.threads)), ioc(*iocs[0]), listener(iocs, opts), workers(opts.maxQueuedRequests) {
  if (!opts.startThread) opts.startThread = startDetached;
  // Each stream thread's allocations live in the allocator's per-thread arenas; once a wave
  // of connections is over they stay mapped unless trimmed.
  if (!opts.releaseMemory) opts.releaseMemory = ReleaseFreedMemorySoon;
}

bool HttpServer::Impl::onAccepted(tcp::socket s, std::string peer) {
  auto conn = std::make_shared<HttpConn>(shared_from_this(), std::move(s), std::move(peer));
  {
    std::lock_guard lock(mu);
    if (shuttingDown) return false;
    conns.insert(conn);
  }
  conn->start();
  return true;
}

HttpServer::HttpServer(HttpServerOptions opts) : impl_(std::make_shared<Impl>(opts)) {}

HttpServer::~HttpServer() {
  Shutdown();
  {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [&] { return !impl_->serving; });
    impl_->conns.clear();
    impl_->sockets.clear();
  }
  for (auto& io : impl_->iocs) {
    io->restart();
    io->run_for(kAbortedOperationsRun);
  }
}

void HttpServer::Handle(std::string path, PlainHandler h, RouteGate gate, GateKind kind) {
  impl_->routes.plain[std::move(path)] = PlainRoute{std::move(h), std::move(gate), kind};
}

void HttpServer::HandleStream(std::string path, StreamHandler h, StreamGate gate) {
  impl_->routes.stream[std::move(path)] = StreamRoute{std::move(h), std::move(gate)};
}

Error HttpServer::Listen(std::string_view addr) { return impl_->listener.Listen(addr); }

Error HttpServer::ListenFD(int fd) { return impl_->listener.ListenFD(fd); }

Result<int> HttpServer::DupListener() const {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->listenerClosed || impl_->shuttingDown || !impl_->listener.IsOpen()) {
      return Error::New("use of closed network connection");
    }
  }
  return impl_->listener.Dup();
}

Error HttpServer::CloseListener(std::chrono::milliseconds drain) {
  auto& im = *impl_;
  std::vector<std::weak_ptr<WsConn>> sockets;
  {
    std::lock_guard lock(im.mu);
    if (im.listenerClosed) return Error::New("close: use of closed network connection");
    im.listenerClosed = true;
    im.draining = drain.count() > 0;
    if (im.draining) sockets = im.sockets;
  }
  im.listener.Close();
  if (im.draining) {
    // A request read is answered before its connection closes; one not yet read is left to
    // the peer to send again, to the successor.
    for (auto& w : sockets) {
      if (auto ws = w.lock()) ws->StopReading();
    }
    std::unique_lock lock(im.mu);
    im.cv.wait_for(lock, drain, [&] { return im.streamThreads == 0; });
  }
  // Stopping the loops ends Serve; before Serve runs, it returns at once.
  asio::post(im.ioc, [&im] {
    for (auto& io : im.iocs) io->stop();
  });
  return {};
}

uint16_t HttpServer::Port() const { return impl_->listener.Port(); }

Error HttpServer::Serve() {
  if (!impl_->listener.IsOpen()) return Error::New("serve: not listening");
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->shuttingDown) return Error::New("http: Server closed");
  }
  {
    std::lock_guard lock(impl_->mu);
    impl_->serving = true;
  }
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& io : impl_->iocs) guards.push_back(asio::make_work_guard(*io));
  std::vector<std::thread> threads;
  Error startErr;
  try {
    impl_->workers.Start(impl_->opts.workers);
    for (size_t i = 1; i < impl_->iocs.size(); ++i) {
      threads.emplace_back([io = impl_->iocs[i].get()] {
        SetThreadName("http-io");
        io->run();
      });
    }
  } catch (const std::system_error& e) {
    startErr = Errorf("serve: start threads: {}", lowerFirst(e.code().message()));
    for (auto& io : impl_->iocs) io->stop();
  }
  if (!startErr) {
    Impl* im = impl_.get();
    im->listener.Start(impl_, [im](tcp::socket s, std::string peer) { return im->onAccepted(std::move(s), std::move(peer)); });
    impl_->ioc.run();
  }
  for (auto& t : threads) t.join();
  impl_->workers.Close();
  impl_->workers.Join();
  {
    std::lock_guard lock(impl_->mu);
    impl_->serving = false;
  }
  impl_->cv.notify_all();
  if (startErr) return startErr;
  return Error::New("http: Server closed");
}

Error HttpServer::ListenAndServe(std::string_view addr) {
  if (Error e = Listen(addr)) return e;
  return Serve();
}

void HttpServer::Shutdown() {
  auto& im = *impl_;
  std::set<std::shared_ptr<HttpConn>> conns;
  {
    std::lock_guard lock(im.mu);
    if (im.shuttingDown) return;
    im.shuttingDown = true;
    conns = im.conns;
  }
  im.workers.Close();
  im.listener.Close();
  for (auto& c : conns) c->close();
  std::vector<std::weak_ptr<WsConn>> sockets;
  {
    std::lock_guard lock(im.mu);
    sockets = im.sockets;
  }
  for (auto& w : sockets) {
    if (auto ws = w.lock()) ws->Close();
  }
  {
    std::unique_lock lock(im.mu);
    // Stream handlers end once their WebSocket ends; the owner closes those (its registry).
    im.cv.wait_for(lock, kShutdownStreamWait, [&] { return im.streamThreads == 0; });
  }
  for (auto& io : im.iocs) io->stop();
}

}  // namespace common::net
