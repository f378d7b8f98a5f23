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

const common::Error ErrRequestTooLarge = common::Error::Sentinel("request too large");
const common::Error ErrNotConnected = common::Error::Sentinel("not connected");
using common::Error;
using common::Result;

namespace {

// Requests carry no write bound of their own: a daemon that stops reading is caught by the
// pong deadline, which closes the link and with it any write still waiting.
constexpr auto kNoWriteBound = std::chrono::hours(24 * 365);

// Replies up to this size go to their caller from the I/O thread; larger ones are parsed on
// the read task, away from the connections that share that thread.
constexpr size_t kDirectReplyBytes = 64 * 1024;

// A reply carries an "id" key (in any case); a message without one is left to the read task
// unparsed.
bool mayBeReply(std::string_view text) {
  for (size_t at = text.find('"'); at != std::string_view::npos && at + 3 < text.size(); at = text.find('"', at + 1)) {
    if ((text[at + 1] | 0x20) == 'i' && (text[at + 2] | 0x20) == 'd' && text[at + 3] == '"') return true;
  }
  return false;
}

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

Proxy::Proxy(std::string url, std::string token, bool reconnect, Options opts)
    : url_(std::move(url)), token_(std::move(token)), reconnect_(reconnect), opts_(opts) {}

Proxy::~Proxy() = default;

Result<Proxy::Link> Proxy::dial() {
  Link link;
  link.behind = std::make_shared<std::atomic<int>>(0);
  net::WsOptions wo;
  wo.pingInterval = opts_.pingInterval;
  wo.pingWriteTimeout = opts_.pingWriteTimeout;
  wo.readTimeout = opts_.readTimeout;
  wo.writeTimeout = kNoWriteBound;
  wo.onPingError = [](const Error& e) { common::Logf("proxy ping: {}", e); };
  wo.beforeHandshake = opts_.dialCheck;
  wo.takeMessage = [weak = weak_from_this(), behind = link.behind](const std::string& text) {
    auto self = weak.lock();
    return self && self->takeReply(text, *behind);
  };
  auto c = net::DialWebSocket(url_, {{"Authorization", "Bearer " + token_}}, wo, opts_.handshakeTimeout);
  if (!c.ok()) return Error::WithCause(c.error(), fmt::format("dial {}: {}", url_, c.error().Message()));
  link.conn = *c;
  return link;
}

Result<std::shared_ptr<Proxy>> Proxy::NewWithReconnect(std::string url, std::string token, bool reconnect,
                                                        Options opts) {
  std::shared_ptr<Proxy> p(new Proxy(std::move(url), std::move(token), reconnect, opts));
  auto link = p->dial();
  if (!link.ok()) return link.error();
  {
    std::lock_guard lock(p->mu_);
    p->conn_ = link->conn;
  }
  // The read task keeps the client alive until it has reported the end of the link.
  std::thread([p, link = std::move(*link)]() mutable {
    common::SetThreadName("proxy-read");
    p->readLoop(std::move(link));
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
    // The link is known lost: nothing is written into the closed one while it is re-dialled.
    if (!linkUp_) return ErrNotConnected;
    id = nextID_;
    nextID_ += 1;
    pending_.emplace(id, reply);
    conn = conn_;
  }
  const std::string head = fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":{})", json::FormatFloat(id),
                                       json::Quote(method));
  constexpr std::string_view kParamsKey = R"(,"params":)", kEnd = "}\n";
  // Sized before it is written: a large request is neither written in vain nor grown step by
  // step (each step a copy of all before it).
  const size_t size = head.size() + (params ? kParamsKey.size() + json::EncodedSize(*params) : 0) + kEnd.size();
  if (size > opts_.maxRequestBytes) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
    return Error::WithCause(ErrRequestTooLarge,
                            fmt::format("write: request of {} bytes is larger than the daemon takes ({} bytes)",
                                        size, opts_.maxRequestBytes));
  }
  auto frame = std::make_shared<std::string>();
  frame->reserve(size);
  frame->append(head);
  if (params != nullptr) {
    frame->append(kParamsKey);
    json::AppendValue(*frame, *params);
  }
  frame->append(kEnd);
  // Requests of many phones share this link: one that finds the queue full waits for room
  // instead of overflowing it, which would drop the node for every phone.
  if (Error e = conn->SendReply(std::move(frame))) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
    // It fails only on a link that is closing: lost, like the link the next call finds.
    return Error::WithCause(ErrNotConnected, "write: " + e.Message());
  }

  std::unique_lock lk(reply->m);
  if (!reply->cv.wait_for(lk, timeout, [&] { return reply->done; })) {
    lk.unlock();
    std::lock_guard lock(mu_);
    pending_.erase(id);  // a reply that comes later finds no entry and is dropped
    return common::Errorf("timeout after {}", common::gofmt::FormatDuration(timeout));
  }
  if (reply->closed) return Error::WithCause(ErrNotConnected, "connection closed");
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

void Proxy::readLoop(Link link) {
  // Only this task replaces the connection, so it keeps its own copy without the lock.
  for (;;) {
    auto msg = link.conn->Read();
    if (!msg.ok()) {
      {
        std::lock_guard lock(mu_);
        linkUp_ = false;
      }
      failPending();
      link.conn->Close();
      // Every phone loses this node meanwhile, so the reason must be found somewhere.
      if (!quit_.load()) common::Logf("proxy: link to {} lost: {}", url_, msg.error());
      if (!reconnect_) break;
      auto next = tryReconnect();
      if (!next) break;
      link = std::move(*next);
      continue;
    }
    handleMessage(*msg);
    link.behind->fetch_sub(1, std::memory_order_release);
  }
  std::shared_ptr<const DisconnectCallback> cb;
  {
    std::unique_lock lock(disconnectMu_);
    ended_ = true;
    cb = onDisconnect_;
  }
  if (cb) (*cb)();
}

std::optional<Proxy::Link> Proxy::tryReconnect() {
  for (int attempt = 1; attempt <= opts_.redialAttempts; ++attempt) {
    {
      std::unique_lock lk(quitMu_);
      if (quitCv_.wait_for(lk, opts_.redialStep * attempt, [&] { return quit_.load(); })) return std::nullopt;
    }
    auto link = dial();
    if (!link.ok()) {
      // What the check refuses stays refused (a port forward that is gone).
      if (opts_.dialCheck && opts_.dialCheck(-1)) return std::nullopt;
      continue;
    }
    {
      std::lock_guard lock(mu_);
      if (!quit_.load()) {
        conn_ = link->conn;
        linkUp_ = true;
        return std::move(*link);
      }
    }
    link->conn->Close();  // closed while this dial ran
    return std::nullopt;
  }
  return std::nullopt;
}

// On the I/O thread. A reply goes straight to its caller only when the read task has nothing of
// this link left to finish, so an event that came before it has been handed on already. Returns
// false for what the read task must handle.
bool Proxy::takeReply(const std::string& text, std::atomic<int>& behind) {
  if (behind.load(std::memory_order_acquire) == 0 && text.size() <= kDirectReplyBytes && mayBeReply(text)) {
    auto doc = json::Parse(text);
    if (!doc.ok() || !doc->is_object()) return true;  // dropped, as the read task would
    auto& obj = doc->as_object();
    if (const json::Value* id = member(obj, "id"); id != nullptr && !id->is_null()) {
      handleObject(obj);
      return true;
    }
  }
  behind.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void Proxy::handleMessage(const std::string& text) {
  auto doc = json::Parse(text);
  if (!doc.ok() || !doc->is_object()) return;
  handleObject(doc->as_object());
}

void Proxy::handleObject(json::Object& obj) {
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
