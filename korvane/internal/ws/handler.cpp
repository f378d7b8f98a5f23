/*
 * Turns the messages of one phone connection into JSON-RPC replies. The loop reads a message,
 * parses it, has it dispatched and writes the reply before it reads the next, so one connection's
 * requests are served in order. Dispatch looks in the method table first and then among the
 * forwarded names, whose requests go to the node given by `nodeId`. The table is shared by the
 * whole process and guarded by a lock. An outcome may carry a follow-up, which gets its own thread
 * once the reply is written.
 */
#include "korvane/internal/ws/handler.h"

#include <cmath>
#include <ctime>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "common/log.h"
#include "common/thread.h"
#include "korvane/internal/node/manager.h"
#include "korvane/internal/proxy/proxy.h"

namespace korvane::ws {

using common::jsonrpc::errorResponse;
using common::jsonrpc::kInvalidParams;
using common::jsonrpc::kMethodNotFound;
using common::jsonrpc::kServerError;
using common::jsonrpc::resultResponse;

namespace {

// Consulted after the method table, so a method registered under one of these names is served by
// the gateway instead of being forwarded. The transparent comparator lets a string_view be looked
// up without building a string.
const std::set<std::string, std::less<>>& forwardedMethods() {
  static const std::set<std::string, std::less<>> methods = {
      "agent.list",          "agent.create",         "agent.stop",
      "agent.restart",       "agent.rename",         "agent.remove",
      "session.list",        "session.create",       "session.attach",
      "session.catalog",     "conversation.send",    "conversation.key",
      "conversation.image",  "conversation.history", "conversation.clear",
      "conversation.tool_result", "conversation.permission_response",
      "provider.list",       "provider.switch",      "provider.add",
      "system.info",         "system.skills",        "system.suggest_dirs",
      "system.slash_commands", "opencode.models",
  };
  return methods;
}

Outcome handlePing(handler&, const RPCRequest& req) {
  json::Object result;
  result["ok"] = true;
  result["time"] = static_cast<int64_t>(std::time(nullptr));
  return ok(req, std::move(result));
}

// `mu` guards `methods`: lookups share it, registration takes it alone.
struct MethodTable {
  std::shared_mutex mu;
  std::map<std::string, MethodFn, std::less<>> methods;
};

MethodTable& table() {
  // Never destroyed: follow-up tasks may still look methods up while the process exits.
  static MethodTable* t = [] {
    auto* mt = new MethodTable;
    mt->methods["rpc.ping"] = handlePing;
    // Entries are assigned by name, so on a duplicate the later group would replace the earlier
    // one.
    for (auto* group : {nodeMethods, fanOutMethods, restartMethods}) {
      for (auto& [name, fn] : group()) mt->methods[name] = std::move(fn);
    }
    return mt;
  }();
  return *t;
}

// Returns a copy, so the lock is released before the method runs and a slow method does not hold
// up registration. An unknown name gives an empty function, which dispatch tests for.
MethodFn findMethod(std::string_view name) {
  MethodTable& t = table();
  std::shared_lock lock(t.mu);
  auto it = t.methods.find(name);
  return it == t.methods.end() ? MethodFn() : it->second;
}

}  // namespace

void RegisterMethod(std::string name, MethodFn fn) {
  MethodTable& t = table();
  std::unique_lock lock(t.mu);
  t.methods[std::move(name)] = std::move(fn);
}

bool IsForwarded(std::string_view method) { return forwardedMethods().count(method) > 0; }

Outcome ok(const RPCRequest& req, json::Value result, json::KeyOrder order) {
  return {resultResponse(req.id, std::move(result), order), nullptr};
}

Outcome fail(const RPCRequest& req, int code, std::string message) {
  return {errorResponse(req.id, code, std::move(message)), nullptr};
}

std::string stringParam(const RPCRequest& req, std::string_view key) { return json::GetString(req.params, key); }

int intParam(const RPCRequest& req, std::string_view key, int def) {
  auto v = json::GetNumber(req.params, key);
  if (!v || !std::isfinite(*v)) return def;
  double whole = std::trunc(*v);
  // The range is checked before the cast, because converting a double that int cannot hold is
  // undefined behaviour. For example 22.9 becomes 22, while 3000000000 gives `def`.
  if (whole < std::numeric_limits<int>::min() || whole > std::numeric_limits<int>::max()) return def;
  return static_cast<int>(whole);
}

// For a node in the registry, Report is handed the `send` callback along with the status. An id
// the registry does not hold is broadcast directly, so phones still hear of it.
void sendNodeStatus(Server& s, const std::string& nodeId, std::string_view status,
                    const std::optional<std::string>& error) {
  auto send = [&](std::string_view st) {
    json::Object p;
    p["nodeId"] = nodeId;
    p["status"] = st;
    if (error) p["error"] = *error;
    s.Broadcast("2.0", "node.status_changed", p);
  };
  // Through the node, so that the background paths know what the phones were told.
  if (auto n = s.manager().GetRegistry().Get(nodeId)) {
    n->Report(status, true, send);
  } else {
    send(status);
  }
}

// A list of three gives 3, an object whose `agents` holds two gives 2, and a missing result or
// another shape gives 0.
int countAgents(const std::optional<json::Value>& result) {
  if (!result) return 0;
  if (result->is_array()) return static_cast<int>(result->get_array().size());
  if (result->is_object()) {
    if (const json::Array* a = json::GetArray(result->get_object(), "agents")) return static_cast<int>(a->size());
  }
  return 0;
}

// Works on copies and leaves `result` as it was. Entries that are not objects stay in place
// untagged, so list lengths and positions do not change. An existing `nodeLocation` in a record is
// overwritten.
json::Value injectNodeLocation(const json::Value& result, const node::Node& n) {
  json::Object loc;
  loc["nodeId"] = n.ID;
  loc["displayName"] = n.Name();
  loc["host"] = n.Host;
  auto tagList = [&loc](const json::Array& in) {
    json::Array out;
    out.reserve(in.size());
    for (const auto& e : in) {
      if (!e.is_object()) {
        out.push_back(e);
        continue;
      }
      json::Object rec = e.get_object();
      rec["nodeLocation"] = loc;
      out.push_back(std::move(rec));
    }
    return out;
  };
  if (result.is_array()) return tagList(result.get_array());
  if (!result.is_object()) return result;
  json::Object out = result.get_object();
  for (const char* key : {"agents", "managed", "attachable"}) {
    auto it = out.find(key);
    if (it != out.end() && it->value().is_array()) it->value() = tagList(it->value().get_array());
  }
  return out;
}

// Once the params are moved out, only the request's id and method may still be used. That is why
// `nodeId` is read first.
Outcome handler::proxyToNode(RPCRequest&& req) {
  std::string nodeId = stringParam(req, "nodeId");
  auto n = server->manager().GetRegistry().Get(nodeId);
  if (!n) return fail(req, kServerError, node::NotFound(nodeId).Message());
  // The daemon gets the params without the gateway's own key, in their order.
  json::Value pv(std::move(req.params));
  pv.as_object().stable_erase("nodeId");
  auto res = server->manager().GetProxyManager().ForwardCall(*n, req.method, &pv, server->options().forwardTimeout);
  // Nothing went out: the request, escaped for the daemon, is more than it reads.
  if (!res.ok() && res.error().Is(proxy::ErrRequestTooLarge)) return fail(req, kInvalidParams, "message too large");
  if (!res.ok()) return fail(req, kServerError, res.error().Message());
  RPCResponse resp;
  resp.id = req.id;
  // A reply without a result leaves `resp.result` unset. The two list methods named here are
  // tagged with the node they came from; other results are moved through untouched.
  if (*res) {
    resp.result = (req.method == "agent.list" || req.method == "session.catalog") ? injectNodeLocation(**res, *n)
                                                                                   : std::move(**res);
  }
  return {std::move(resp), nullptr};
}

// The std::move here is just a cast: proxyToNode takes the params but leaves the id and method, so
// the catch block can still answer the right request.
Outcome handler::dispatch(RPCRequest&& req) {
  try {
    if (MethodFn fn = findMethod(req.method)) return fn(*this, req);
    if (IsForwarded(req.method)) return proxyToNode(std::move(req));
  } catch (const std::exception& e) {
    // A handler fault is the request's failure, never the connection's.
    return fail(req, kServerError, e.what());
  }
  return fail(req, kMethodNotFound, "method not found: " + req.method);
}

void handler::loop() {
  static const auto parseError = std::make_shared<const std::string>(common::jsonrpc::parseErrorFrame());
  for (;;) {
    auto msg = self->conn->Read();
    // A failed read ends the loop, whereas a message that does not parse gets an error reply and
    // the connection goes on.
    if (!msg) return;
    auto req = common::jsonrpc::parseRequest(*msg);
    if (!req) {
      (void)self->conn->SendReply(parseError);
      continue;
    }
    // The request's text is done with: a large one is not kept while the request is served.
    *msg = std::string();
    Outcome out = dispatch(std::move(*req));
    // Phones read what we read, and no more.
    auto frame = std::make_shared<const std::string>(
        common::jsonrpc::encodeResponseWithin(out.response, server->options().ws.maxMessageBytes));
    // A reply never overflows the event bound: a phone that reads slowly holds up its own next
    // requests instead. A follow-up waits until its response is out.
    common::Error e = out.followUp ? self->conn->SendWait(std::move(frame)) : self->conn->SendReply(std::move(frame));
    // Returning here also drops a pending follow-up, so background work does not start when its
    // reply could not be written.
    if (e) {
      common::Logf("ws write: {}", e);
      return;
    }
    if (out.followUp) {
      // Detached, so long work does not delay the phone's next request. The task can outlive this
      // loop, so a follow-up must own what it uses, such as a shared_ptr to the server, and not
      // refer to the handler or request.
      std::thread([f = std::move(out.followUp)] {
        common::SetThreadName("ws-followup");
        // Its request was answered already: a fault is logged, and ends only this task.
        try {
          f();
        } catch (const std::exception& e) {
          common::Logf("ws follow-up: {}", e.what());
        }
      }).detach();
    }
  }
}

}  // namespace korvane::ws
