// The server's life: routes registered, Serve running the I/O threads and the workers, the
// listener handed over (with a drain) or the whole server shut down.
#include <boost/asio.hpp>

#include <system_error>
#include <thread>

#include "common/case_fold.h"
#include "common/memtrim.h"
#include "common/net/http_conn.h"
#include "common/net/socket_util.h"
#include "common/thread.h"

namespace common::net {

using namespace detail;

namespace {

std::vector<std::unique_ptr<asio::io_context>> makeIOs(int n) {
  std::vector<std::unique_ptr<asio::io_context>> v;
  for (int i = 0; i < std::max(1, n); ++i) v.push_back(std::make_unique<asio::io_context>(1));
  return v;
}

}  // namespace

namespace detail {

bool ServerRegistry::AddConn(const std::shared_ptr<HttpConn>& c) {
  std::lock_guard lock(mu_);
  if (shuttingDown_) return false;
  conns_.insert(c);
  return true;
}

void ServerRegistry::RemoveConn(const std::shared_ptr<HttpConn>& c) {
  std::lock_guard lock(mu_);
  conns_.erase(c);
}

void ServerRegistry::AddSocket(const std::shared_ptr<WsConn>& ws) {
  std::lock_guard lock(mu_);
  // Connections that have ended leave their entries behind; without pruning, a daemon that
  // clients reconnect to for months keeps every connection's memory (the weak references
  // hold the shared allocation).
  std::erase_if(sockets_, [](const std::weak_ptr<WsConn>& w) { return w.expired(); });
  sockets_.push_back(ws);
  // Upgraded after the drain looked at the connections: it drains too.
  if (draining_) ws->StopReading();
}

std::vector<std::weak_ptr<WsConn>> ServerRegistry::Sockets() const {
  std::lock_guard lock(mu_);
  return sockets_;
}

bool ServerRegistry::Draining() const {
  std::lock_guard lock(mu_);
  return draining_;
}

bool ServerRegistry::ShuttingDown() const {
  std::lock_guard lock(mu_);
  return shuttingDown_;
}

bool ServerRegistry::ListenerKept() const {
  std::lock_guard lock(mu_);
  return !listenerClosed_ && !shuttingDown_;
}

ServerRegistry::StreamStart ServerRegistry::BeginStream(size_t maxStreams) {
  std::lock_guard lock(mu_);
  if (shuttingDown_) return StreamStart::shuttingDown;
  if (maxStreams > 0 && streamThreads_ >= maxStreams) return StreamStart::full;
  streamPeak_ = std::max(streamPeak_, ++streamThreads_);
  return StreamStart::started;
}

bool ServerRegistry::EndStream(bool started) {
  bool release = false;
  {
    std::lock_guard lock(mu_);
    --streamThreads_;
    if (started && streamThreads_ <= streamPeak_ / 2 && streamPeak_ - streamThreads_ >= kReleaseStreams) {
      streamPeak_ = streamThreads_;
      release = true;
    }
  }
  cv_.notify_all();
  return release;
}

void ServerRegistry::WaitStreams(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, d, [&] { return streamThreads_ == 0; });
}

void ServerRegistry::SetServing(bool serving) {
  {
    std::lock_guard lock(mu_);
    serving_ = serving;
  }
  cv_.notify_all();
}

void ServerRegistry::WaitNotServing() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !serving_; });
}

bool ServerRegistry::CloseListener(bool drain, std::vector<std::weak_ptr<WsConn>>& sockets) {
  std::lock_guard lock(mu_);
  if (listenerClosed_) return false;
  listenerClosed_ = true;
  draining_ = drain;
  if (drain) sockets = sockets_;
  return true;
}

bool ServerRegistry::BeginShutdown(std::set<std::shared_ptr<HttpConn>>& conns) {
  std::lock_guard lock(mu_);
  if (shuttingDown_) return false;
  shuttingDown_ = true;
  conns = conns_;
  return true;
}

void ServerRegistry::Clear() {
  std::lock_guard lock(mu_);
  conns_.clear();
  sockets_.clear();
}

}  // namespace detail

HttpServer::Impl::Impl(HttpServerOptions o)
    : opts(std::move(o)), iocs(makeIOs(opts.threads)), ioc(*iocs[0]), listener(iocs, opts), workers(opts.maxQueuedRequests) {
  if (!opts.startThread) opts.startThread = TryStartDetached;
  // Each stream thread's allocations live in the allocator's per-thread arenas; once a wave
  // of connections is over they stay mapped unless trimmed.
  if (!opts.releaseMemory) opts.releaseMemory = ReleaseFreedMemorySoon;
}

bool HttpServer::Impl::onAccepted(tcp::socket s, std::string peer) {
  auto conn = std::make_shared<HttpConn>(shared_from_this(), std::move(s), std::move(peer));
  if (!registry.AddConn(conn)) return false;
  conn->start();
  return true;
}

HttpServer::HttpServer(HttpServerOptions opts) : impl_(std::make_shared<Impl>(opts)) {}

HttpServer::~HttpServer() {
  Shutdown();
  impl_->registry.WaitNotServing();
  impl_->registry.Clear();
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
  if (!impl_->registry.ListenerKept() || !impl_->listener.IsOpen()) return Error::New("use of closed network connection");
  return impl_->listener.Dup();
}

Error HttpServer::CloseListener(std::chrono::milliseconds drain) {
  auto& im = *impl_;
  std::vector<std::weak_ptr<WsConn>> sockets;
  if (!im.registry.CloseListener(drain.count() > 0, sockets)) {
    return Error::New("close: use of closed network connection");
  }
  im.listener.Close();
  if (drain.count() > 0) {
    // A request read is answered before its connection closes; one not yet read is left to
    // the peer to send again, to the successor.
    for (auto& w : sockets) {
      if (auto ws = w.lock()) ws->StopReading();
    }
    im.registry.WaitStreams(drain);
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
  if (impl_->registry.ShuttingDown()) return Error::New("http: Server closed");
  impl_->registry.SetServing(true);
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
    startErr = Errorf("serve: start threads: {}", AsciiLowerFirst(e.code().message()));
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
  impl_->registry.SetServing(false);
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
  if (!im.registry.BeginShutdown(conns)) return;
  im.workers.Close();
  im.listener.Close();
  for (auto& c : conns) c->close();
  for (auto& w : im.registry.Sockets()) {
    if (auto ws = w.lock()) ws->Close();
  }
  // Stream handlers end once their WebSocket ends; the owner closes those (its registry).
  im.registry.WaitStreams(kShutdownStreamWait);
  for (auto& io : im.iocs) io->stop();
}

}  // namespace common::net
