/*
 * Keeps the registry of connected WebSocket clients and fans events out to them. A request passes
 * the token check, gets a connection set up from the server's options, and its client stays
 * registered while its handler loop runs. The agent manager's events come in through weak
 * references, so its listeners do not keep the server alive. A broadcast encodes its event once
 * and queues that frame to the registered clients under a shared lock, while adding and removing a
 * client lock exclusively. Background tasks are counted under a separate mutex so that a caller
 * can wait for them to end.
 */
#include "korvid/internal/ws/server.h"

#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/net/token.h"
#include "common/thread.h"
#include "korvid/internal/ws/handler.h"

namespace korvid::ws {

Server::Server(std::shared_ptr<agent::Manager> manager, std::string token, std::string nodeID, ServerOptions opts)
    : manager_(std::move(manager)),
      token_(std::move(token)),
      nodeID_(nodeID.empty() ? "local" : std::move(nodeID)),
      opts_(opts),
      agentService_(std::make_shared<ws::agentService>(opts_.homeRoot, opts_.us)),
      providerCache_(agentService_, opts_.providerClock),
      // A client's queue holds one message of the largest size we read beside its other
      // events: large messages in flight together never take more.
      messageBudget_(std::make_shared<MessageBudget>(opts_.maxMessageBytes)) {}

std::shared_ptr<Server> Server::New(std::shared_ptr<agent::Manager> manager, std::string token, std::string nodeID,
                                    ServerOptions opts) {
  std::shared_ptr<Server> s(new Server(std::move(manager), std::move(token), std::move(nodeID), opts));
  // The server owns the manager, so a strong pointer in the manager's listeners would close a
  // cycle and neither would be freed. An event that comes after the server has gone fails to lock
  // and is dropped.
  std::weak_ptr<Server> weak = s;
  s->manager_->SetOnOutput([weak](const std::string& agentId, const EventData& data) {
    if (auto srv = weak.lock()) srv->onOutput(agentId, data);
  });
  s->manager_->SetOnStatusChange([weak](const std::string& agentId, const common::json::Object& n) {
    if (auto srv = weak.lock()) srv->onStatusChange(agentId, n);
  });
  return s;
}

bool Server::tokenAccepted(const common::net::Request& req) const { return common::net::TokenAccepted(req, token_); }

std::optional<common::net::Response> Server::Admit(const common::net::Request& req) const {
  if (tokenAccepted(req)) return std::nullopt;
  return common::net::Response{401, "text/plain; charset=utf-8", "unauthorized", {}};
}

void Server::ServeHTTP(common::net::HttpExchange& ex) {
  if (auto refused = Admit(ex.request())) {
    ex.Respond(*refused);
    return;
  }
  common::net::WsOptions wo;
  wo.pingInterval = opts_.pingInterval;
  wo.pingWriteTimeout = opts_.pingWriteTimeout;
  wo.readTimeout = opts_.readTimeout;
  wo.writeTimeout = opts_.writeTimeout;
  wo.maxQueuedMessages = opts_.maxQueuedMessages;
  wo.maxQueuedBytes = opts_.maxQueuedBytes;
  wo.maxMessageBytes = opts_.maxMessageBytes;
  wo.closeTimeout = opts_.closeTimeout;
  // A ping is answered without waking the connection's handler thread.
  wo.answerInline = answerOnIOThread;
  common::net::ServeWebSocket(ex, wo, [this](const std::shared_ptr<common::net::WsConn>& conn) {
    auto self = std::make_shared<client>(client{conn});
    {
      // Held for the insertion alone: the loop below lasts as long as the connection, and
      // broadcasts would wait behind the lock all that time.
      std::unique_lock lock(mu_);
      clients_[self.get()] = self;
    }
    handler h(shared_from_this(), self);
    h.loop();
    std::unique_lock lock(mu_);
    // The key is the client's address; self still holds the client here, so no new one can have
    // taken that address.
    clients_.erase(self.get());
  });
}

int Server::ClientCount() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(clients_.size());
}

void Server::broadcast(std::string_view jsonrpc, std::string_view method, const common::json::Value& params,
                       const client* exclude, std::shared_ptr<const void> hold) {
  broadcastFrame(encodeEvent(jsonrpc, method, params), exclude, std::move(hold));
}

void Server::broadcastFrame(std::string encoded, const client* exclude, std::shared_ptr<const void> hold) {
  std::shared_ptr<const std::string> frame;
  if (hold) {
    // The hold goes with the last copy of the frame, once every client has written or dropped it.
    frame = std::shared_ptr<const std::string>(new std::string(std::move(encoded)),
                                               [hold = std::move(hold)](const std::string* p) { delete p; });
  } else {
    frame = std::make_shared<const std::string>(std::move(encoded));
  }
  // Sending only queues, so holding the lock costs nothing and keeps removal behind it.
  std::shared_lock lock(mu_);
  for (const auto& [key, c] : clients_) {
    // A refused frame is ignored here: that client is unregistered by its own ServeHTTP call, and
    // the rest still get theirs.
    if (key == exclude) continue;
    (void)c->writeJSON(frame);
  }
}

void Server::spawnTask(const char* threadName, std::function<void()> body) {
  {
    // Counted before the thread exists, so a wait begun right after spawnTask returns cannot see
    // zero too early.
    std::lock_guard l(tasksMu_);
    ++tasks_;
  }
  std::thread([self = shared_from_this(), threadName, body = std::move(body)] {
    common::SetThreadName(threadName);
    body();
    // Declared after body has run and released before the captured self goes, so the mutex
    // outlives its lock.
    std::lock_guard l(self->tasksMu_);
    --self->tasks_;
    self->tasksCv_.notify_all();
  }).detach();
}

bool Server::WaitForBackgroundTasks(std::chrono::milliseconds timeout) {
  std::unique_lock l(tasksMu_);
  // True at once when nothing runs, false when the timeout passes with tasks left.
  return tasksCv_.wait_for(l, timeout, [this] { return tasks_ == 0; });
}

}  // namespace korvid::ws
