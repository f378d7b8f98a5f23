#pragma once
// The request loop of one connection and the method table into which every method plugs.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "korvid/internal/ws/rpc_types.h"
#include "korvid/internal/ws/server.h"

namespace korvid::ws {

// Runs after the response has been written, in the connection's own task.
using PostAction = std::function<void()>;

struct Outcome {
  RPCResponse response;
  PostAction post;
};

class handler {
 public:
  handler(std::shared_ptr<Server> server, std::shared_ptr<client> self)
      : server(std::move(server)), self(std::move(self)) {}

  // Announces the client, serves its requests one at a time, announces its departure.
  void loop();
  // The request's params may be taken over by the method.
  Outcome dispatch(RPCRequest& req);

  std::shared_ptr<Server> server;
  std::shared_ptr<client> self;
};

// The reply to a message that the connection's I/O thread may answer itself (rpc.ping needs
// nothing of the server), or null when the message is the handler's.
std::shared_ptr<const std::string> answerOnIOThread(const std::string& msg);

using MethodFn = std::function<Outcome(handler&, RPCRequest&)>;
// Method name (exact, case-sensitive) to handler.
const std::map<std::string, MethodFn>& methodTable();

// A method whose params decode into `Record`; params that do not fit, or that its check refuses,
// get -32602.
template <typename Record>
MethodFn withParams(std::function<Outcome(handler&, const RPCRequest&, Record&)> fn) {
  return [fn = std::move(fn)](handler& h, RPCRequest& req) -> Outcome {
    Record rec;
    if (decodeParams(req.params, rec)) return {errorResponse(req.id, kInvalidParams, "invalid params"), nullptr};
    if constexpr (requires { rec.check(); }) {
      if (auto refused = rec.check()) return {errorResponse(req.id, kInvalidParams, *refused), nullptr};
    }
    return fn(h, req, rec);
  };
}

}  // namespace korvid::ws
