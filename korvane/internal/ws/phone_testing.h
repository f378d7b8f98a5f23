#pragma once
// For tests and benchmarks: a phone on the gateway's WebSocket (our client), and a scripted
// korvid whose answers and events the test writes.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/json.h"
#include "common/net/websocket.h"
#include "korvane/internal/proxy/daemon_testing.h"

namespace korvane::testutil {

namespace json = common::json;

class Phone {
 public:
  static std::unique_ptr<Phone> Dial(int port, const std::string& token, common::net::WsOptions o = {}) {
    auto c = common::net::DialWebSocket(fmt::format("ws://127.0.0.1:{}/ws", port),
                                        {{"Authorization", "Bearer " + token}}, o);
    if (!c.ok()) return nullptr;
    return std::unique_ptr<Phone>(new Phone(*c));
  }
  ~Phone() {
    conn_->Close();
    reader_.join();
  }

  // Sends one message and returns the next response (a message without "method"), or "" when
  // none came within the bound.
  std::string Call(const std::string& text, std::chrono::milliseconds bound = 120s) {
    std::unique_lock lock(mu_);
    size_t want = ++asked_;
    lock.unlock();
    if (conn_->Send(std::make_shared<const std::string>(text))) return "";
    lock.lock();
    if (!cv_.wait_for(lock, bound, [&] { return replies_.size() >= want || closed_; })) return "";
    return replies_.size() >= want ? replies_[want - 1] : "";
  }
  // A request with the given method and params, answered as a JSON object.
  json::Object Request(const std::string& method, const json::Object& params = {}) {
    std::string reply = Call(json::Marshal(json::Object{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}));
    auto o = json::ParseObject(reply);
    return o.ok() ? *o : json::Object{};
  }
  std::vector<json::Object> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits until `pred` holds for the events received so far.
  bool WaitEvents(const std::function<bool(const std::vector<json::Object>&)>& pred,
                  std::chrono::milliseconds bound = 120s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return pred(events_); });
  }
  bool WaitClosed(std::chrono::milliseconds bound = 120s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return closed_; });
  }
  common::net::WsConn& conn() { return *conn_; }

 private:
  explicit Phone(std::shared_ptr<common::net::WsConn> c) : conn_(std::move(c)) {
    reader_ = std::thread([this] {
      for (;;) {
        auto m = conn_->Read();
        std::lock_guard lock(mu_);
        if (!m) {
          closed_ = true;
          cv_.notify_all();
          return;
        }
        auto o = json::ParseObject(*m);
        if (o.ok() && o->contains("method")) {
          events_.push_back(*o);
        } else {
          replies_.push_back(*m);
        }
        cv_.notify_all();
      }
    });
  }
  std::shared_ptr<common::net::WsConn> conn_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t asked_ = 0;
  std::vector<std::string> replies_;
  std::vector<json::Object> events_;
  bool closed_ = false;
};

// A daemon on a loopback port that answers each request with what `answer` returns (the whole
// reply text; empty sends nothing) and sends the test's events to every link it holds.
class FakeKorvid {
 public:
  using Answer = std::function<std::string(const json::Object& request)>;

  explicit FakeKorvid(Answer answer)
      : answer_(std::move(answer)), server_([this](int, common::net::HttpExchange& ex) { serve(ex); }) {}
  ~FakeKorvid() {
    {
      std::lock_guard lock(mu_);
      for (auto& c : links_) c->Close();
    }
    server_.Shutdown();
    // The links' timers belong to the server's I/O context, which goes with it.
    std::lock_guard lock(mu_);
    links_.clear();
  }

  int Port() const { return server_.Port(); }
  void Emit(const std::string& frame) {
    auto f = std::make_shared<const std::string>(frame);
    std::lock_guard lock(mu_);
    for (auto& c : links_) (void)c->Send(f);
  }
  int Links() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& c : links_) n += c->Closed() ? 0 : 1;
    return n;
  }
  std::vector<json::Object> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // "{"jsonrpc":"2.0","id":<the request's id>,<rest>}"
  static std::string Reply(const json::Object& req, const std::string& rest) {
    const json::Value* id = json::Get(req, "id");
    return fmt::format(R"({{"jsonrpc":"2.0","id":{},{}}})", id != nullptr ? json::Marshal(*id) : "null", rest);
  }

 private:
  void serve(common::net::HttpExchange& ex) {
    common::net::WsOptions o;
    o.maxQueuedMessages = 1u << 20;
    o.maxQueuedBytes = 1u << 30;
    auto c = ex.UpgradeWebSocket(o);
    if (!c.ok()) return;
    {
      std::lock_guard lock(mu_);
      links_.push_back(*c);
    }
    for (;;) {
      auto m = (*c)->Read();
      if (!m) return;
      auto req = json::ParseObject(*m);
      if (!req.ok()) continue;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(*req);
      }
      std::string reply = answer_(*req);
      if (!reply.empty()) (void)(*c)->Send(std::make_shared<const std::string>(reply));
    }
  }

  Answer answer_;
  std::mutex mu_;
  std::vector<std::shared_ptr<common::net::WsConn>> links_;
  std::vector<json::Object> requests_;
  ScriptedDaemon server_;
};

}  // namespace korvane::testutil
