// The methods that ask every node: session.list_all, session.catalog_all, system.health.
#include <chrono>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "common/timefmt.h"
#include "korvane/internal/node/manager.h"
#include "korvane/internal/proxy/proxy.h"
#include "korvane/internal/ws/handler.h"

namespace korvane::ws {

namespace {

json::Object nodeError(const std::string& nodeId, std::string error) {
  json::Object e;
  e["nodeId"] = nodeId;
  e["error"] = std::move(error);
  return e;
}

// The node's answer to `method` when it is an object; otherwise the failure goes to `errors`.
std::optional<json::Object> askNode(handler& h, const node::Node& n, const char* method, json::Array& errors) {
  // Shared by all calls and const, so requests running at the same time can use it without a lock.
  static const json::Value null;
  // Callers ask their nodes one after another, so the waits add up: three silent nodes can hold
  // the answer for three times fanOutTimeout.
  auto res = h.server->manager().ForwardCall(n.ID, method, &null, h.server->options().fanOutTimeout);
  if (!res.ok()) {
    errors.push_back(nodeError(n.ID, res.error().Message()));
    return std::nullopt;
  }
  // The call can succeed and still carry no value, so that is tested before looking at the type.
  if (!*res || !(*res)->is_object()) {
    errors.push_back(nodeError(n.ID, fmt::format("invalid {} response", method)));
    return std::nullopt;
  }
  return std::move((*res)->get_object());
}

json::Object fanOutAnswer(json::Array items, json::Array errors) {
  json::Object o;
  o["items"] = std::move(items);
  o["errors"] = std::move(errors);
  return o;
}

// A failing node does not fail the request: it adds one entry to errors and the others still
// count. Processes are put into one flat list, so nodes with two and three of them give five
// items.
Outcome sessionListAll(handler& h, const RPCRequest& req) {
  json::Array items, errors;
  for (auto& n : h.server->manager().GetRegistry().List()) {
    auto res = askNode(h, *n, "session.list", errors);
    if (!res) continue;
    // Points into res, so it is valid for this round of the loop only.
    const json::Array* procs = json::GetArray(*res, "processes");
    if (procs == nullptr) {
      errors.push_back(nodeError(n->ID, "missing processes in session.list response"));
      continue;
    }
    for (const auto& p : *procs) {
      if (!p.is_object()) continue;
      json::Object item = p.get_object();
      // Set after the copy, so it replaces a nodeId the node may have sent itself.
      item["nodeId"] = n->ID;
      items.push_back(std::move(item));
    }
  }
  return ok(req, fanOutAnswer(std::move(items), std::move(errors)), json::KeyOrder::Sorted);
}

// Unlike the session list, this keeps one item per answering node, with its lists inside.
Outcome sessionCatalogAll(handler& h, const RPCRequest& req) {
  json::Array items, errors;
  for (auto& n : h.server->manager().GetRegistry().List()) {
    auto res = askNode(h, *n, "session.catalog", errors);
    if (!res) continue;
    const json::Object& cat = *res;
    json::Object item;
    item["nodeId"] = n->ID;
    for (const char* key : {"managed", "attachable", "opencodeFiles"}) {
      const json::Array* list = json::GetArray(cat, key);
      // A missing list becomes an empty one, so readers find all three keys in each item.
      item[key] = list != nullptr ? *list : json::Array();
    }
    items.push_back(std::move(item));
  }
  return ok(req, fanOutAnswer(std::move(items), std::move(errors)), json::KeyOrder::Sorted);
}

// Calls the proxies directly, because a node that fails here still needs an entry with its status
// and latency.
Outcome systemHealth(handler& h, const RPCRequest& req) {
  std::map<std::string, json::Object> byName;  // last wins for nodes that share a name
  int answered = 0, withClient = 0;
  auto all = h.server->manager().GetRegistry().List();
  for (auto& n : all) {
    json::Object entry;
    // Without a proxy this recorded status stands, with latency and agents at 0.
    std::string status(node::StatusText(n->GetStatus()));
    int64_t latency = 0;
    int agents = 0;
    std::string error;
    if (auto p = n->GetProxy()) {
      // Counted before the call, so a node that has a proxy but does not answer makes the result
      // degraded, not down.
      ++withClient;
      auto began = std::chrono::steady_clock::now();
      auto res = p->Call("agent.list", nullptr, h.server->options().agentCountTimeout);
      // Taken for failures too, so a timed-out node shows about the length of the timeout.
      latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
      if (!res.ok()) {
        status = "unresponsive";
        error = res.error().Message();
      } else {
        status = "connected";
        agents = countAgents(*res);
        ++answered;
      }
    }
    entry["status"] = status;
    entry["latency_ms"] = latency;
    entry["agents"] = agents;
    if (!error.empty()) entry["error"] = error;
    byName[n->Name()] = std::move(entry);
  }
  json::Object nodes;
  for (auto& [name, entry] : byName) nodes[name] = std::move(entry);
  // Counts nodes, not names. With three nodes, three answers give healthy, one answer gives
  // degraded, and no proxy at all gives down. An empty registry is healthy.
  std::string overall = all.empty() || answered == static_cast<int>(all.size()) ? "healthy"
                        : withClient > 0                                       ? "degraded"
                                                                               : "down";
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                 h.server->startTime());
  json::Object result;
  result["status"] = overall;
  result["nodes"] = std::move(nodes);
  result["uptime_seconds"] = static_cast<int64_t>(uptime.count());
  result["timestamp"] =
      common::FormatRFC3339Nano(std::chrono::floor<std::chrono::seconds>(common::Now()), false);
  return ok(req, std::move(result));
}

}  // namespace

MethodList fanOutMethods() {
  return {
      {"session.list_all", sessionListAll},
      {"session.catalog_all", sessionCatalogAll},
      {"system.health", systemHealth},
  };
}

}  // namespace korvane::ws
