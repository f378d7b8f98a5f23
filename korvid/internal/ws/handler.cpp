#include "korvid/internal/ws/handler.h"

#include <ctime>
#include <exception>

#include "common/log.h"
#include "common/tmux.h"
#include "korvid/internal/agent/input.h"
#include "korvid/internal/ws/methods.h"

namespace korvid::ws {

namespace {

int64_t unixSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

RPCResponse pingResponse(const RPCRequest& req) {
  json::Object result;
  result["ok"] = true;
  result["time"] = unixSeconds();
  return resultResponse(req.id, std::move(result));
}

Outcome handlePing(handler&, const RPCRequest& req) { return {pingResponse(req), nullptr}; }

json::Object clientParams(const std::string& clientId) {
  json::Object p;
  p["clientId"] = clientId;
  p["time"] = unixSeconds();
  return p;
}

}  // namespace

const std::map<std::string, MethodFn>& methodTable() {
  static const MethodMap table = [] {
    MethodMap t;
    t["rpc.ping"] = handlePing;
    registerAgentMethods(t);
    registerSessionMethods(t);
    registerConversationSend(t);
    registerConversationMethods(t);
    registerPermissionMethods(t);
    registerProviderMethods(t);
    registerSystemMethods(t);
    registerSlashCommandMethods(t);
    registerOpenCodeMethods(t);
    return t;
  }();
  return table;
}

std::shared_ptr<const std::string> answerOnIOThread(const std::string& msg) {
  // Most messages are no ping: they are not parsed twice.
  if (msg.find("rpc.ping") == std::string::npos) return nullptr;
  auto req = parseRequest(msg);
  if (!req || req->method != "rpc.ping") return nullptr;
  return std::make_shared<const std::string>(encodeResponse(pingResponse(*req)));
}

Outcome handler::dispatch(RPCRequest& req) {
  const auto& table = methodTable();
  auto it = table.find(req.method);
  if (it == table.end()) return {errorResponse(req.id, kMethodNotFound, "method not found: " + req.method), nullptr};
  // Whatever tmux calls the request makes share one bound.
  const auto tmuxCallTimeout = server ? server->manager().TmuxCallTimeout() : agent::kTmuxCallTimeout;
  common::tmux::Deadline tmuxBound(std::chrono::steady_clock::now() + tmuxCallTimeout);
  try {
    return it->second(*this, req);
  } catch (const std::exception& e) {
    // A handler fault is the request's failure, never the connection's.
    return {errorResponse(req.id, kServerError, e.what()), nullptr};
  }
}

void handler::loop() {
  const std::string clientId = generateClientID();
  server->broadcast("2.0", "client.connected", clientParams(clientId), self.get());
  static const auto parseError = std::make_shared<const std::string>(common::jsonrpc::parseErrorFrame());
  for (;;) {
    auto msg = self->conn->Read();
    if (!msg) {
      common::Logf("[Handler] connection closed: {}", msg.error());
      break;
    }
    auto req = parseRequest(*msg);
    // What was read of it is all the request needs: a large message is not held twice.
    *msg = std::string();
    if (!req) {
      (void)self->conn->SendReply(parseError);
      continue;
    }
    Outcome out = dispatch(*req);
    // Clients read what we read, and no more.
    auto frame = std::make_shared<const std::string>(
        common::jsonrpc::encodeResponseWithin(std::move(out.response), server->options().maxMessageBytes));
    // Replies never overflow the event bound: a client that reads slowly holds up its own next
    // requests instead. Only a post-response action must wait for the write itself.
    common::Error e = out.post ? self->conn->SendWait(std::move(frame)) : self->conn->SendReply(std::move(frame));
    if (e) {
      common::Logf("ws write: {}", e);
      break;
    }
    if (out.post) out.post();
  }
  common::Logf("[Handler] connection closed: {}", clientId);
  server->broadcast("2.0", "client.disconnected", clientParams(clientId), self.get());
}

}  // namespace korvid::ws
