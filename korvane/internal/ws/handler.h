#pragma once
// The request loop of one phone connection, the gateway's method table, and the forwarding of
// the daemon's methods to the node a request names.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/jsonrpc.h"
#include "korvane/internal/ws/server.h"

namespace korvane::node {
class Node;
}

namespace korvane::ws {

using common::jsonrpc::RPCRequest;
using common::jsonrpc::RPCResponse;

// Runs in a task of its own after the response has been written.
using FollowUp = std::function<void()>;

struct Outcome {
  RPCResponse response;
  FollowUp followUp;
};

class handler {
 public:
  handler(std::shared_ptr<Server> server, std::shared_ptr<client> self)
      : server(std::move(server)), self(std::move(self)) {}

  // Serves the connection's requests one at a time until a read or a response write fails.
  void loop();
  // Forwarding takes the request's params: a large message is not copied on its way on.
  Outcome dispatch(RPCRequest&& req);
  Outcome proxyToNode(RPCRequest&& req);

  std::shared_ptr<Server> server;
  std::shared_ptr<client> self;
};

using MethodFn = std::function<Outcome(handler&, const RPCRequest&)>;

// Adds (or replaces) a gateway method; call before the server takes connections. The built-in
// methods are there from the start.
void RegisterMethod(std::string name, MethodFn fn);
// The daemon methods passed on to a node.
bool IsForwarded(std::string_view method);

// Each record of a list result, and of the `agents`, `managed` and `attachable` lists of an
// object result, gets `nodeLocation` {nodeId, displayName, host}.
json::Value injectNodeLocation(const json::Value& result, const node::Node& n);

// Helpers the method handlers share.
Outcome ok(const RPCRequest& req, json::Value result, json::KeyOrder order = json::KeyOrder::AsInserted);
Outcome fail(const RPCRequest& req, int code, std::string message);
// A string param; any other JSON value counts as empty.
std::string stringParam(const RPCRequest& req, std::string_view key);
// A number param cut to a whole number; anything else (or a value no int holds) gives `def`.
int intParam(const RPCRequest& req, std::string_view key, int def);
// Broadcasts node.status_changed {nodeId, status[, error]}.
void sendNodeStatus(Server& s, const std::string& nodeId, std::string_view status,
                    const std::optional<std::string>& error = std::nullopt);
// How many agent records a daemon's agent.list result holds: a list, or an object's `agents`.
int countAgents(const std::optional<json::Value>& result);

// The built-in methods of each group, read once by the table.
using MethodList = std::vector<std::pair<std::string, MethodFn>>;
MethodList nodeMethods();
MethodList fanOutMethods();
MethodList restartMethods();

}  // namespace korvane::ws
