// The node methods: list with agent counts, add, rename, remove, connect.
#include <algorithm>

#include "common/log.h"
#include "korvane/internal/node/manager.h"
#include "korvane/internal/proxy/proxy.h"
#include "korvane/internal/ws/handler.h"

namespace korvane::ws {

using common::jsonrpc::kInvalidParams;
using common::jsonrpc::kServerError;

namespace {

constexpr int kDefaultSSHPort = 22;
constexpr int kDefaultKorvidPort = 7373;

int statusOrder(node::Status s) {
  switch (s) {
    case node::Status::Connected: return 0;
    case node::Status::Connecting: return 1;
    case node::Status::Deploying: return 2;
    case node::Status::Error: return 3;
    case node::Status::Disconnected: return 4;
  }
  return 5;
}

json::Object nodeInfo(const node::Node& n, node::Status status, int agents) {
  json::Object loc;
  loc["type"] = n.IsLocal() ? "local" : "remote";
  loc["host"] = n.Host;
  loc["displayLocation"] = n.DisplayLocation();
  json::Object o;
  o["id"] = n.ID;
  o["name"] = n.Name();
  o["host"] = n.Host;
  o["status"] = node::StatusText(status);
  o["location"] = std::move(loc);
  o["agentCount"] = agents;
  return o;
}

Outcome nodeList(handler& h, const RPCRequest& req) {
  struct Row {
    std::shared_ptr<node::Node> n;
    int agents;
    node::Status status;
  };
  std::vector<Row> rows;
  for (auto& n : h.server->manager().GetRegistry().List()) {
    int agents = 0;
    if (auto p = n->GetProxy()) {
      auto res = p->Call("agent.list", nullptr, h.server->options().agentCountTimeout);
      if (res.ok()) agents = countAgents(*res);
    }
    rows.push_back({n, agents, n->GetStatus()});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.agents != b.agents) return a.agents > b.agents;
    if (statusOrder(a.status) != statusOrder(b.status)) return statusOrder(a.status) < statusOrder(b.status);
    return a.n->Name() < b.n->Name();
  });
  json::Array out;
  for (const auto& r : rows) out.push_back(nodeInfo(*r.n, r.status, r.agents));
  return ok(req, std::move(out));
}

// Connects the node; reports "connected", or logs `what` and reports "error".
void connectAndReport(const std::shared_ptr<Server>& s, const std::string& id, const char* what) {
  if (common::Error e = s->manager().Connect(id)) {
    common::Logf("{} {}: {}", what, id, e);
    sendNodeStatus(*s, id, "error");
    return;
  }
  sendNodeStatus(*s, id, "connected");
}

Outcome nodeAdd(handler& h, const RPCRequest& req) {
  nodecfg::NodeEntry e;
  e.Host = stringParam(req, "host");
  if (e.Host.empty()) return fail(req, kInvalidParams, "host is required");
  e.Name = stringParam(req, "name");
  e.Token = stringParam(req, "token");
  e.SSHKeyPath = stringParam(req, "sshKeyPath");
  e.SSHAlias = stringParam(req, "sshAlias");
  e.SSHPort = intParam(req, "sshPort", kDefaultSSHPort);
  e.KorvidPort = intParam(req, "korvidPort", kDefaultKorvidPort);
  auto added = h.server->manager().Add(std::move(e));
  if (added.err) return fail(req, kServerError, added.err.Message());
  json::Object result;
  result["nodeId"] = added.id;
  Outcome out = ok(req, std::move(result));
  out.followUp = [s = h.server, id = added.id] {
    sendNodeStatus(*s, id, "disconnected");
    connectAndReport(s, id, "auto-connect node");
  };
  return out;
}

Outcome nodeRename(handler& h, const RPCRequest& req) {
  std::string id = stringParam(req, "nodeId");
  std::string name = stringParam(req, "name");
  if (id.empty() || name.empty()) return fail(req, kInvalidParams, "nodeId and name are required");
  if (common::Error e = h.server->manager().Rename(id, std::move(name))) return fail(req, kServerError, e.Message());
  json::Object result;
  result["ok"] = true;
  return ok(req, std::move(result));
}

Outcome nodeRemove(handler& h, const RPCRequest& req) {
  if (common::Error e = h.server->manager().Remove(stringParam(req, "nodeId"))) {
    return fail(req, kServerError, e.Message());
  }
  json::Object result;
  result["ok"] = true;
  return ok(req, std::move(result));
}

Outcome nodeConnect(handler& h, const RPCRequest& req) {
  std::string id = stringParam(req, "nodeId");
  if (!h.server->manager().GetRegistry().Get(id)) return fail(req, kServerError, node::NotFound(id).Message());
  json::Object result;
  result["ok"] = true;
  result["message"] = "connecting";
  Outcome out = ok(req, std::move(result));
  out.followUp = [s = h.server, id] { connectAndReport(s, id, "connect node"); };
  return out;
}

}  // namespace

MethodList nodeMethods() {
  return {
      {"node.list", nodeList},     {"node.add", nodeAdd},         {"node.rename", nodeRename},
      {"node.remove", nodeRemove}, {"node.connect", nodeConnect},
  };
}

}  // namespace korvane::ws
