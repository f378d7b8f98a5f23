#include "korvane/internal/proxy/proxy.h"

#include <thread>
#include <vector>

#include "common/gofmt.h"
#include "common/log.h"
#include "common/net/websocket.h"
#include "common/thread.h"

namespace korvane::proxy {

namespace json = common::json;
namespace net = common::net;
using common::Error;
using common::Result;

namespace {

// Requests carry no write bound of their own: a daemon that stops reading is caught by the
// pong deadline, which closes the link and with it any write still waiting.
constexpr auto kNoWriteBound = std::chrono::hours(24 * 365);

// Members found as the JSON reader finds them: the exact key, else without regard to case.
json::Value* member(json::Object& o, std::string_view key) {
  return const_cast<json::Value*>(json::Decoder(o).Find(key));
}

}  // namespace

struct Proxy::Reply {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool closed = false;  // the link went down before a reply came
  std::optional<json::Value> result;
  std::optional<json::Object> error;
};

Proxy::Proxy(std::string url, std::string token, bool reconnect, Options opts, std::shared_ptr<net::WsConn> conn)
    : url_(std::move(url)), token_(std::move(token)), reconnect_(reconnect), opts_(opts), conn_(std::move(conn)) {}

Proxy::~Proxy() = default;

Result<std::shared_ptr<net::WsConn>> Proxy::dial(const std::string& url, const std::string& token, const Options& opts) {
  net::WsOptions wo;
  wo.pingInterval = opts.pingInterval;
  wo.pingWriteTimeout = opts.pingWriteTimeout;
  wo.readTimeout = opts.readTimeout;
  wo.writeTimeout = kNoWriteBound;
  wo.onPingError = [](const Error& e) { common::Logf("proxy ping: {}", e); };
  auto c = net::DialWebSocket(url, {{"Authorization", "Bearer " + token}}, wo, opts.handshakeTimeout);
  if (!c.ok()) return Error::WithCause(c.error(), fmt::format("dial {}: {}", url, c.error().Message()));
  return *c;
}

Result<std::shared_ptr<Proxy>> Proxy::NewWithReconnect(std::string url, std::string token, bool reconnect,
                                                        Options opts) {
  auto conn = dial(url, token, opts);
  if (!conn.ok()) return conn.error();
  std::shared_ptr<Proxy> p(new Proxy(std::move(url), std::move(token), reconnect, opts, std::move(*conn)));
  // The read task keeps the client alive until it has reported the end of the link.
  std::thread([p] {
    common::SetThreadName("proxy-read");
    p->readLoop();
  }).detach();
  return p;
}

void Proxy::OnEvent(EventCallback cb) {
  auto shared = cb ? std::make_shared<const EventCallback>(std::move(cb)) : nullptr;
  std::unique_lock lock(eventMu_);
  onEvent_ = std::move(shared);
}

void Proxy::OnDisconnect(DisconnectCallback cb) {
  auto shared = cb ? std::make_shared<const DisconnectCallback>(std::move(cb)) : nullptr;
  bool ended;
  {
    std::unique_lock lock(disconnectMu_);
    onDisconnect_ = shared;
    ended = ended_;
  }
  if (ended && shared) (*shared)();
}

size_t Proxy::PendingCalls() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

Result<std::optional<json::Value>> Proxy::Call(std::string_view method, const json::Value* params,
                                               std::chrono::nanoseconds timeout) {
  auto reply = std::make_shared<Reply>();
  double id;
  std::shared_ptr<net::WsConn> conn;
  {
    std::lock_guard lock(mu_);
    id = nextID_;
    nextID_ += 1;
    pending_.emplace(id, reply);
    conn = conn_;
  }
  json::Writer w;
  w.BeginObject().Key("jsonrpc").String("2.0").Key("id").Double(id).Key("method").String(method);
  if (params != nullptr) w.Key("params").Value(*params);
  w.EndObject();
  auto frame = std::make_shared<std::string>(std::move(w).str());
  frame->push_back('\n');
  if (Error e = conn->Send(std::move(frame))) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
    return common::Wrapf(e, "write");
  }

  std::unique_lock lk(reply->m);
  if (!reply->cv.wait_for(lk, timeout, [&] { return reply->done; })) {
    lk.unlock();
    std::lock_guard lock(mu_);
    pending_.erase(id);  // a reply that comes later finds no entry and is dropped
    return common::Errorf("timeout after {}", common::gofmt::FormatDuration(timeout));
  }
  if (reply->closed) return Error::New("connection closed");
  if (reply->error) return common::Errorf("rpc error: {}", common::gofmt::FormatValue(json::Value(*reply->error)));
  return std::move(reply->result);
}

void Proxy::failPending() {
  std::unordered_map<double, std::shared_ptr<Reply>> waiting;
  {
    std::lock_guard lock(mu_);
    waiting.swap(pending_);
  }
  for (auto& [id, r] : waiting) {
    {
      std::lock_guard lk(r->m);
      r->closed = true;
      r->done = true;
    }
    r->cv.notify_one();
  }
}

void Proxy::readLoop() {
  // Only this task replaces the connection, so it reads its own copy without the lock.
  std::shared_ptr<net::WsConn> conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  for (;;) {
    auto msg = conn->Read();
    if (!msg.ok()) {
      failPending();
      conn->Close();
      if (!reconnect_) break;
      conn = tryReconnect();
      if (!conn) break;
      continue;
    }
    handleMessage(*msg);
  }
  std::shared_ptr<const DisconnectCallback> cb;
  {
    std::unique_lock lock(disconnectMu_);
    ended_ = true;
    cb = onDisconnect_;
  }
  if (cb) (*cb)();
}

std::shared_ptr<net::WsConn> Proxy::tryReconnect() {
  for (int attempt = 1; attempt <= opts_.redialAttempts; ++attempt) {
    {
      std::unique_lock lk(quitMu_);
      if (quitCv_.wait_for(lk, opts_.redialStep * attempt, [&] { return quit_.load(); })) return nullptr;
    }
    auto c = dial(url_, token_, opts_);
    if (!c.ok()) continue;
    {
      std::lock_guard lock(mu_);
      if (!quit_.load()) {
        conn_ = *c;
        return *c;
      }
    }
    (*c)->Close();  // closed while this dial ran
    return nullptr;
  }
  return nullptr;
}

void Proxy::handleMessage(const std::string& text) {
  auto doc = json::Parse(text);
  if (!doc.ok() || !doc->is_object()) return;
  auto& obj = doc->as_object();
  std::string jsonrpc, method;
  json::Decoder d(obj);
  d.Field("jsonrpc", jsonrpc).Field("method", method);
  if (d.error()) return;
  json::Value* error = member(obj, "error");
  if (error != nullptr && !error->is_null() && !error->is_object()) return;

  // Anything with an id is a reply (or dropped), never an event.
  if (const json::Value* id = member(obj, "id"); id != nullptr && !id->is_null()) {
    if (!id->is_number()) return;
    std::shared_ptr<Reply> r;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(id->to_number<double>());
      if (it == pending_.end()) return;
      r = std::move(it->second);
      pending_.erase(it);
    }
    {
      std::lock_guard lk(r->m);
      if (json::Value* result = member(obj, "result"); result != nullptr && !result->is_null()) {
        r->result = std::move(*result);
      }
      if (error != nullptr && error->is_object()) r->error = std::move(error->as_object());
      r->done = true;
    }
    r->cv.notify_one();
    return;
  }
  if (method.empty()) return;
  std::shared_ptr<const EventCallback> cb;
  {
    std::shared_lock lock(eventMu_);
    cb = onEvent_;
  }
  if (!cb) return;
  json::Object ev;
  ev["jsonrpc"] = jsonrpc;
  ev["method"] = method;
  if (json::Value* params = member(obj, "params"); params != nullptr && !params->is_null()) {
    ev["params"] = std::move(*params);
  }
  (*cb)(std::move(ev));
}

Error Proxy::Close() {
  if (closeCalled_.exchange(true)) return {};
  {
    std::lock_guard lk(quitMu_);
    quit_ = true;
  }
  quitCv_.notify_all();
  std::shared_ptr<net::WsConn> conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  conn->Close();
  return {};
}

}  // namespace korvane::proxy
