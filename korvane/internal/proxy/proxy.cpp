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

// Replies up to this size go to their caller from the I/O thread; larger ones are parsed on
// the read task, away from the connections that share that thread.
constexpr size_t kDirectReplyBytes = 64 * 1024;

// How long a call that is alone on its link waits for its reply awake, on both ends of the
// hand-off: a daemon on loopback answers in tens of microseconds, less than two threads take to
// wake up.
constexpr auto kAwakeWait = std::chrono::microseconds(200);

// How long the read task stays awake after it woke a caller. While calls from several threads
// keep replies coming, it wakes their callers and the I/O thread only reads and writes: a wake-up
// costs a thread about what reading a reply does, and the I/O thread is what every call waits on.
constexpr auto kReaderAwake = std::chrono::microseconds(100);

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
  std::atomic<bool> ready{false};  // done, for a caller that has not gone to sleep
  std::atomic<bool> asleep{false};  // the caller waits on cv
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
  bool alone;
  std::shared_ptr<net::WsConn> conn;
  {
    std::lock_guard lock(mu_);
    id = nextID_;
    nextID_ += 1;
    pending_.emplace(id, reply);
    conn = conn_;
    alone = pending_.size() == 1;
  }
  std::chrono::steady_clock::time_point awakeUntil;
  if (alone) {
    awakeUntil = std::chrono::steady_clock::now() + std::min<std::chrono::nanoseconds>(kAwakeWait, timeout);
    conn->PollFor(kAwakeWait);
  }
  auto frame = std::make_shared<std::string>();
  frame->reserve(64 + method.size());
  frame->append(R"({"jsonrpc":"2.0","id":)").append(json::FormatFloat(id)).append(R"(,"method":)");
  json::AppendString(*frame, method);
  if (params != nullptr) {
    frame->append(R"(,"params":)");
    json::AppendValue(*frame, *params);
  }
  frame->append("}\n");
  if (frame->size() > opts_.maxRequestBytes) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
    return common::Errorf("write: request of {} bytes is larger than the daemon takes ({} bytes)", frame->size(),
                          opts_.maxRequestBytes);
  }
  // Requests of many phones share this link: one that finds the queue full waits for room
  // instead of overflowing it, which would drop the node for every phone.
  if (Error e = conn->SendReply(std::move(frame))) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
    return common::Wrapf(e, "write");
  }

  // Calls from many threads keep the I/O thread busy anyway, and each would hold a core.
  if (alone) common::SpinUntil(awakeUntil, [&] { return reply->ready.load(std::memory_order_acquire); });
  // Once ready is seen, the reply is complete and nobody writes to it any more.
  bool answered = reply->ready.load(std::memory_order_acquire);
  if (!answered) {
    std::unique_lock lk(reply->m);
    reply->asleep.store(true, std::memory_order_relaxed);
    asleep_.fetch_add(1, std::memory_order_relaxed);
    answered = reply->cv.wait_for(lk, timeout, [&] { return reply->done; });
    asleep_.fetch_sub(1, std::memory_order_relaxed);
  }
  if (!answered) {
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
    r->ready.store(true, std::memory_order_release);
    r->cv.notify_one();
  }
}

void Proxy::readLoop(Link link) {
  // Only this task replaces the connection, so it keeps its own copy without the lock.
  auto awakeUntil = std::chrono::steady_clock::time_point::min();
  for (;;) {
    std::optional<Result<std::string>> next;
    while (!next && std::chrono::steady_clock::now() < awakeUntil) next = link.conn->TryRead();
    if (!next) {
      readerAwake_.store(false, std::memory_order_relaxed);
      next = link.conn->Read();
    }
    auto& msg = *next;
    if (!msg.ok()) {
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
    if (handleMessage(*msg)) {
      readerAwake_.store(true, std::memory_order_relaxed);
      awakeUntil = std::chrono::steady_clock::now() + kReaderAwake;
    }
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
      if (opts_.dialCheck && opts_.dialCheck()) return std::nullopt;
      continue;
    }
    {
      std::lock_guard lock(mu_);
      if (!quit_.load()) {
        conn_ = link->conn;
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
  // A read task that polls anyway takes the reply as fast, and the I/O thread, which every call
  // waits on, is spared the parse.
  if (!readerAwake_.load(std::memory_order_relaxed) && behind.load(std::memory_order_acquire) == 0 &&
      text.size() <= kDirectReplyBytes && mayBeReply(text)) {
    auto doc = json::Parse(text);
    if (!doc.ok() || !doc->is_object()) return true;  // dropped, as the read task would
    auto& obj = doc->as_object();
    if (const json::Value* id = member(obj, "id"); id != nullptr && !id->is_null()) {
      if (!wakeOnReadTask(*id)) {
        handleObject(obj);
        return true;
      }
    }
  }
  behind.fetch_add(1, std::memory_order_relaxed);
  return false;
}

// A caller that sleeps is woken by the read task when that is awake anyway, or when other callers
// sleep too and their replies will keep it awake.
bool Proxy::wakeOnReadTask(const json::Value& id) {
  if (!id.is_number()) return false;
  if (!readerAwake_.load(std::memory_order_relaxed) && asleep_.load(std::memory_order_relaxed) < 2) return false;
  std::lock_guard lock(mu_);
  auto it = pending_.find(id.to_number<double>());
  return it != pending_.end() && it->second->asleep.load(std::memory_order_relaxed);
}

bool Proxy::handleMessage(const std::string& text) {
  auto doc = json::Parse(text);
  if (!doc.ok() || !doc->is_object()) return false;
  return handleObject(doc->as_object());
}

bool Proxy::handleObject(json::Object& obj) {
  std::string jsonrpc, method;
  json::Decoder d(obj);
  d.Field("jsonrpc", jsonrpc).Field("method", method);
  if (d.error()) return false;
  json::Value* error = member(obj, "error");
  if (error != nullptr && !error->is_null() && !error->is_object()) return false;

  // Anything with an id is a reply (or dropped), never an event.
  if (const json::Value* id = member(obj, "id"); id != nullptr && !id->is_null()) {
    if (!id->is_number()) return false;
    std::shared_ptr<Reply> r;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(id->to_number<double>());
      if (it == pending_.end()) return false;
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
    // Only now: a caller that sees it takes the lock without waiting for it.
    r->ready.store(true, std::memory_order_release);
    r->cv.notify_one();
    return true;
  }
  if (method.empty()) return false;
  std::shared_ptr<const EventCallback> cb;
  {
    std::shared_lock lock(eventMu_);
    cb = onEvent_;
  }
  if (!cb) return false;
  json::Object ev;
  ev["jsonrpc"] = jsonrpc;
  ev["method"] = method;
  if (json::Value* params = member(obj, "params"); params != nullptr && !params->is_null()) {
    ev["params"] = std::move(*params);
  }
  (*cb)(std::move(ev));
  return false;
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
