// The node methods: list with agent counts, discover, add, rename, remove, connect, deploy and
// restart.
#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "common/log.h"
#include "korvane/internal/deployer/deployer.h"
#include "korvane/internal/node/manager.h"
#include "korvane/internal/nodecfg/sshconfig.h"
#include "korvane/internal/proxy/proxy.h"
#include "korvane/internal/ws/handler.h"

namespace korvane::ws {

using common::jsonrpc::kInvalidParams;
using common::jsonrpc::kServerError;

namespace {

// Returns the refusal text, or nothing when the port is fine: 1 and 65535 pass, 0 and 65536 do
// not. The result can stand in one list with those of CheckName in nodeAdd.
std::optional<std::string> checkPort(std::string_view field, int port) {
  if (port >= 1 && port <= 65535) return std::nullopt;
  return fmt::format("{} must be between 1 and 65535", field);
}
// Used for deploy and restart when the request gives no `remoteDir`.
constexpr const char* kDefaultRemoteDir = "/opt/korvid";
constexpr size_t kMaxProbed = 20;  // hosts node.discover probes

// Rank for sorting the node list, lowest first. The 5 after the switch catches a value outside the
// listed ones and puts it last.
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

// The status is passed in, not read from the node, because nodeList may have lowered it. The error
// text is added only when that status is Error.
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
  if (status == node::Status::Error) o["error"] = n.ErrorText();
  o["location"] = std::move(loc);
  o["agentCount"] = agents;
  return o;
}

// Asks the nodes one after another, so the waits add up when several are slow to answer. A node
// without a proxy, or whose call fails, is still listed, with a count of 0.
Outcome nodeList(handler& h, const RPCRequest& req) {
  struct Row {
    std::shared_ptr<node::Node> n;
    int agents;
    node::Status status;
  };
  std::vector<Row> rows;
  for (auto& n : h.server->manager().GetRegistry().List()) {
    int agents = 0;
    bool linkDown = false;
    if (auto p = n->GetProxy()) {
      auto res = p->Call("agent.list", nullptr, h.server->options().agentCountTimeout);
      if (res.ok()) agents = countAgents(*res);
      // Only the not-connected error marks the link as down. A call that fails in another way
      // leaves the node's status as it is.
      linkDown = !res.ok() && res.error().Is(proxy::ErrNotConnected);
    }
    // A link being re-dialled answers every call as a node that is not connected: so is it
    // listed, not as "connected" until the re-dials give up.
    node::Status status = n->GetStatus();
    // Just Connected is lowered; Connecting, Deploying and Error tell the phone more than
    // Disconnected would.
    if (linkDown && status == node::Status::Connected) status = node::Status::Disconnected;
    rows.push_back({n, agents, status});
  }
  // Most agents first, then status rank, then name: a connecting node with 2 agents comes before a
  // connected one with none. The status is compared from the row's copy, since a live status
  // changing during the sort could make the order inconsistent.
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
  // The request that led here has already been answered, so a failure can reach the phones only as
  // a status event.
  if (common::Error e = s->manager().Connect(id)) {
    common::Logf("{} {}: {}", what, id, e);
    sendNodeStatus(*s, id, "error", e.Message());
    return;
  }
  sendNodeStatus(*s, id, "connected");
}

// Validates the whole entry before Add, so a request refused by these checks adds nothing. The
// reply carries the new id, and the connection is attempted afterwards in the follow-up.
Outcome nodeAdd(handler& h, const RPCRequest& req) {
  nodecfg::NodeEntry e;
  e.Host = stringParam(req, "host");
  if (e.Host.empty()) return fail(req, kInvalidParams, "host is required");
  e.Name = stringParam(req, "name");
  e.Token = stringParam(req, "token");
  e.SSHKeyPath = stringParam(req, "sshKeyPath");
  e.SSHAlias = stringParam(req, "sshAlias");
  // A missing or non-numeric port takes the default, but 70000 fits an int, so it is kept here and
  // refused by checkPort below.
  e.SSHPort = intParam(req, "sshPort", nodecfg::kDefaultSSHPort);
  e.KorvidPort = intParam(req, "korvidPort", deployer::kDefaultKorvidPort);
  // Every text is stored and sent on: a daemon token of 64 KiB could not even be put into the
  // dial's header.
  for (const auto& refused :
       {common::jsonrpc::CheckName("name", e.Name), common::jsonrpc::CheckName("host", e.Host),
        common::jsonrpc::CheckName("token", e.Token), common::jsonrpc::CheckName("sshKeyPath", e.SSHKeyPath),
        common::jsonrpc::CheckName("sshAlias", e.SSHAlias), checkPort("sshPort", e.SSHPort),
        checkPort("korvidPort", e.KorvidPort)}) {
    // The first refusal in list order is the one the phone sees.
    if (refused) return fail(req, kInvalidParams, *refused);
  }
  // Anything else fails only later, as a name ssh cannot resolve; ssh would read an alias that
  // begins with "-" as an option.
  auto host = nodecfg::NodeHost(e.Host);
  if (!host || (!e.SSHAlias.empty() && !nodecfg::ValidSSHTarget(e.SSHAlias))) {
    return fail(req, kInvalidParams, "invalid host");
  }
  // The entry stores the host as NodeHost returned it, not the text the phone sent.
  e.Host = std::move(*host);
  auto added = h.server->manager().Add(std::move(e));
  if (added.err) return fail(req, kServerError, added.err.Message());
  json::Object result;
  result["nodeId"] = added.id;
  Outcome out = ok(req, std::move(result));
  out.followUp = [s = h.server, id = added.id] {
    // Sent before connecting, so phones hear of the new node's state before the outcome of a
    // connect that may take a while.
    sendNodeStatus(*s, id, "disconnected");
    connectAndReport(s, id, "auto-connect node");
  };
  return out;
}

// Whether the id exists is left to Rename, whose error becomes the reply.
Outcome nodeRename(handler& h, const RPCRequest& req) {
  std::string id = stringParam(req, "nodeId");
  std::string name = stringParam(req, "name");
  if (id.empty() || name.empty()) return fail(req, kInvalidParams, "nodeId and name are required");
  if (auto refused = common::jsonrpc::CheckName("name", name)) return fail(req, kInvalidParams, *refused);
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

// The reply says "connecting" before anything is tried; the outcome follows as a
// node.status_changed event. An unknown id is refused here, while the request can still be
// answered with an error.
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

// Answers at once for a known node and runs `work` as the follow-up.
Outcome startFollowUp(handler& h, const RPCRequest& req, const char* message,
                      void (*work)(const std::shared_ptr<Server>&, const std::string& id, const std::string& dir)) {
  std::string id = stringParam(req, "nodeId");
  if (!h.server->manager().GetRegistry().Get(id)) return fail(req, kServerError, node::NotFound(id).Message());
  std::string dir = stringParam(req, "remoteDir");
  if (dir.empty()) dir = kDefaultRemoteDir;
  json::Object result;
  result["ok"] = true;
  result["message"] = message;
  Outcome out = ok(req, std::move(result));
  // The id and directory are copied because the request is gone by the time this runs. `work` is a
  // plain function pointer, so the lambdas passed in cannot capture and get all they need as
  // arguments.
  out.followUp = [s = h.server, id, dir, work] { work(s, id, dir); };
  return out;
}

// Phones see "deploying", "deployed" and "connected" in turn. An error at either step ends the
// sequence, so "error" may also come after "deployed".
Outcome nodeDeploy(handler& h, const RPCRequest& req) {
  return startFollowUp(h, req, "deploy started", [](const std::shared_ptr<Server>& s, const std::string& id,
                                                    const std::string& dir) {
    sendNodeStatus(*s, id, "deploying");
    if (common::Error e = s->manager().Deploy(id, dir)) {
      common::Logf("deploy node {}: {}", id, e);
      sendNodeStatus(*s, id, "error", e.Message());
      return;
    }
    sendNodeStatus(*s, id, "deployed");
    // The installer starts the daemon and returns at once: a single connect would find no
    // daemon listening yet.
    if (common::Error e = s->manager().ConnectStartedDaemon(id)) {
      common::Logf("auto-connect node {} after deploy: {}", id, e);
      sendNodeStatus(*s, id, "error", e.Message());
      return;
    }
    sendNodeStatus(*s, id, "connected");
  });
}

// Uses "deploying" as its in-progress status too. There is no separate connect step as in
// nodeDeploy: a successful Restart is reported as "connected" directly.
Outcome nodeRestart(handler& h, const RPCRequest& req) {
  return startFollowUp(h, req, "restart started", [](const std::shared_ptr<Server>& s, const std::string& id,
                                                     const std::string& dir) {
    sendNodeStatus(*s, id, "deploying");
    if (common::Error e = s->manager().Restart(id, dir)) {
      common::Logf("restart node {}: {}", id, e);
      sendNodeStatus(*s, id, "error", e.Message());
      return;
    }
    sendNodeStatus(*s, id, "connected");
  });
}

// Offers hosts from the ssh config that are not yet nodes and on which the prober finds a daemon.
// Nothing is added here; a found entry carries the host, alias and port that node.add takes.
Outcome nodeDiscover(handler& h, const RPCRequest& req) {
  auto hosts = nodecfg::ParseSSHConfig();
  if (!hosts.ok()) return fail(req, kServerError, "parse ssh config: " + hosts.error().Message());
  std::set<std::string> known;
  for (const auto& n : h.server->manager().GetRegistry().List()) {
    // Both the address and the alias are collected, because a config entry is skipped when either
    // its HostName or its Name is already in use by a node.
    known.insert(n->Host);
    if (!n->SSHAlias.empty()) known.insert(n->SSHAlias);
  }
  std::vector<nodecfg::SSHHost> candidates;
  for (const auto& host : *hosts) {
    if (known.count(host.HostName) || known.count(host.Name)) continue;
    candidates.push_back(host);
  }
  // The min keeps the end iterator within the vector: 7 candidates give all 7, 35 give the first
  // 20.
  std::vector<nodecfg::SSHHost> probed(candidates.begin(),
                                       candidates.begin() + static_cast<long>(std::min(candidates.size(), kMaxProbed)));
  std::vector<ProbeResult> results;
  // Without a prober the results stay empty, and the reply has an empty `found` list rather than
  // an error.
  if (auto prober = h.server->options().prober) results = prober->Probe(probed);
  json::Array found;
  // Results are matched to hosts by position, so a prober must keep the order of its input. The
  // loop stops at the shorter of the two lists.
  for (size_t i = 0; i < results.size() && i < probed.size(); ++i) {
    if (!results[i].found) continue;
    json::Object f;
    f["id"] = results[i].id;
    f["name"] = probed[i].Name;
    f["host"] = probed[i].HostName;
    f["sshAlias"] = probed[i].Name;
    f["sshPort"] = probed[i].Port;
    found.push_back(std::move(f));
  }
  json::Object result;
  // Counted before the cap, so with 35 candidates this is 35 although 20 were passed to the
  // prober.
  result["scanned"] = candidates.size();
  result["found"] = std::move(found);
  return ok(req, std::move(result));
}

}  // namespace

// The handlers above are local to this file and reach the method table through this list. Each
// string is the method name a phone sends.
MethodList nodeMethods() {
  return {
      {"node.list", nodeList},       {"node.discover", nodeDiscover}, {"node.add", nodeAdd},
      {"node.rename", nodeRename},   {"node.remove", nodeRemove},     {"node.connect", nodeConnect},
      {"node.deploy", nodeDeploy},   {"node.restart", nodeRestart},
  };
}

}  // namespace korvane::ws
