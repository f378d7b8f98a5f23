// agent.scan (and session.list), session.catalog, session.attach and agent.attach: the agent
// CLIs running on the machine, the agents the daemon already manages, and attaching to either.
#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <string_view>

#include "common/log.h"
#include "korvid/internal/agent/attach_candidate.h"
#include "korvid/internal/ws/agent_facts.h"
#include "korvid/internal/ws/methods.h"

namespace korvid::ws {

namespace {

// Field order matters here: the scan and catalog results are serialized as inserted, so a client
// sees the fields in the order these lines add them. Fields set directly, such as workDir and
// args, are present even when empty; those that go through putNonEmpty are left out.
json::Object processInfo(const scanner::ProcessInfo& p, bool withSessionFile) {
  json::Object o;
  o["pid"] = p.PID;
  o["provider"] = p.Provider;
  o["workDir"] = p.WorkDir;
  putNonEmpty(o, "projectName", projectName(p.WorkDir));
  json::Array args;
  for (const auto& a : p.Args) args.emplace_back(a);
  o["args"] = std::move(args);
  putNonEmpty(o, "session", p.Session);
  putNonEmpty(o, "sessionId", p.SessionID);
  putNonEmpty(o, "terminal", p.Terminal);
  // A Claude process without a session id could match any transcript of its folder.
  if (withSessionFile) putNonEmpty(o, "sessionFile", p.FindSessionFile());
  o["attachMode"] = scanner::AttachModeText(p.AttachMode());
  o["readOnly"] = p.AttachReadOnly();
  putNonEmpty(o, "readOnlyReason", p.AttachReadOnlyReason());
  return o;
}

// The attachable processes, or the "scan failed: ..." text.
common::Result<json::Array> scanProcesses(handler& h) {
  auto scanned = h.server->manager().ScanExisting();
  if (!scanned.ok()) return common::Errorf("scan failed: {}", scanned.error().Message());
  json::Array out;
  for (const auto& p : *scanned) {
    agent::AttachCandidate c = agent::ClassifyAttachCandidate(p);
    // A skipped process leaves only a log line, so it is missing from the array and from the count
    // agentScan reports.
    if (c.mode == "skip") {
      common::Logf("[agent.scan] hiding {} pid {}: {}", p.Provider, p.PID, c.reason);
      continue;
    }
    // Only mode "auto" carries a session file. Any other mode that gets this far is still listed,
    // just without that field.
    out.push_back(processInfo(p, c.mode == "auto"));
  }
  return out;
}

Outcome agentScan(handler& h, const RPCRequest& req) {
  auto procs = scanProcesses(h);
  if (!procs.ok()) return failOutcome(req, kServerError, procs.error().Message());
  json::Object result;
  // The size has to be read before the next line moves the array out of the result.
  result["count"] = static_cast<int64_t>(procs->size());
  result["processes"] = std::move(*procs);
  return okOutcome(req, std::move(result), nullptr, json::KeyOrder::AsInserted);
}

// ---- session.catalog

int statusRank(agent::Status status) {
  // The lower rank wins when managedAgents merges two agents that share a key.
  if (status == agent::Status::Working) return 0;
  if (status == agent::Status::Starting) return 1;
  if (status == agent::Status::Idle) return 2;
  return 3;
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for non-ASCII bytes.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Two agents with the same key are shown as one entry. A pid decides first, then a session id, and
// the agent's own id is the fallback that keeps it separate. Provider "Aider" with session "S-1"
// and no pid gives "aider|session|s-1", the same key as "aider" with "s-1".
std::string catalogKey(const AgentFacts& a, const std::string& sessionID) {
  if (a.pid > 0) return lower(fmt::format("{}|pid|{}", a.provider, a.pid));
  if (!sessionID.empty()) return lower(fmt::format("{}|session|{}", a.provider, sessionID));
  return lower(fmt::format("{}|agent|{}", a.provider, a.id));
}

json::Object managedAgent(const AgentFacts& a, const std::string& sessionID) {
  json::Object o;
  putIdentity(o, a);
  putNonEmpty(o, "sessionId", sessionID);
  return o;
}

json::Array managedAgents(agent::Manager& m) {
  struct kept {
    int rank;
    json::Object entry;
  };
  std::vector<std::string> order;  // keys as first met
  std::map<std::string, kept> byKey;
  for (const auto& rec : m.List()) {
    AgentFacts a = AgentFacts::Of(rec);
    std::string sid = m.GetResumeSessionID(a.id).value_or("");
    // Both filters run before the key is looked up, so a sub-agent or a dead agent can neither
    // claim a key nor add a position to the order.
    if (isSubAgentSession(a.workDir, sid)) continue;
    if (a.status == agent::Status::Stopped || a.status == agent::Status::Crashed) continue;
    std::string key = catalogKey(a, sid);
    int rank = statusRank(a.status);
    auto it = byKey.find(key);
    if (it == byKey.end()) {
      order.push_back(key);
      byKey.emplace(key, kept{rank, managedAgent(a, sid)});
    } else if (rank < it->second.rank) {
      // Only a strictly lower rank replaces the entry, so on a tie the first agent met stays. The
      // replacement keeps the position of the first: idle (2) followed by working (0) on one pid
      // shows the working agent in the idle one's place.
      it->second = kept{rank, managedAgent(a, sid)};
    }
  }
  json::Array out;
  // Each key entered the order exactly once, together with its map entry, so the lookup finds an
  // existing entry and moves it out once.
  for (const auto& key : order) out.push_back(std::move(byKey[key].entry));
  return out;
}

Outcome sessionCatalog(handler& h, const RPCRequest& req) {
  json::Array managed = managedAgents(h.server->manager());
  auto attachable = scanProcesses(h);
  // A failed scan fails the whole call; the managed list already collected is dropped with it.
  if (!attachable.ok()) return failOutcome(req, kServerError, attachable.error().Message());
  json::Object result;
  result["attachable"] = std::move(*attachable);
  result["managed"] = std::move(managed);
  return okOutcome(req, std::move(result), nullptr, json::KeyOrder::AsInserted);
}

// ---- agent.attach and session.attach

// The integer part of a pid given as a JSON number; 0 when there is none.
int requestPID(double pid) {
  // Written as a negation so that NaN is rejected too. The upper bound is 2^63, which keeps any
  // accepted number within int64_t for the cast in agentAttach.
  if (!(pid > 0) || pid >= 9223372036854775808.0) return 0;
  // 999999.7 becomes 999999, while 0.5 becomes 0 and so counts as no pid. 3000000000 exceeds an
  // int and yields -1, which callers treat as given but unmatched.
  double whole = std::trunc(pid);
  // No process id reaches past an int; a larger number names no process.
  return whole > static_cast<double>(std::numeric_limits<int>::max()) ? -1 : static_cast<int>(whole);
}

Outcome agentAttach(handler& h, const RPCRequest& req, double rawPID) {
  int pid = requestPID(rawPID);
  if (pid == 0) return failOutcome(req, kInvalidParams, "pid is required");
  agent::Manager& m = h.server->manager();
  auto scanned = m.ScanExisting();
  if (!scanned.ok()) return failOutcome(req, kServerError, "scan failed: " + scanned.error().Message());
  // Points into the scanned list, which therefore has to stay alive until Attach has been called.
  const scanner::ProcessInfo* found = nullptr;
  for (const auto& p : *scanned) {
    if (p.PID == pid) {
      found = &p;
      break;
    }
  }
  if (!found) {
    // For a pid too large for an int the variable holds -1, so the message takes the number from
    // the request instead.
    int64_t shown = pid > 0 ? pid : static_cast<int64_t>(std::trunc(rawPID));
    return failOutcome(req, kServerError, fmt::format("process {} not found or not a claude/opencode process", shown));
  }
  auto attached = m.Attach(*found);
  if (!attached.ok()) return failOutcome(req, kServerError, "attach failed: " + attached.error().Message());
  const agent::Agent& a = **attached;
  json::Object result;
  result["id"] = a.ID;
  result["name"] = a.Name();
  result["provider"] = a.Provider();
  result["status"] = agent::StatusText(a.Status());
  result["attachMode"] = agent::AttachModeText(a.AttachMode());
  result["readOnly"] = a.AttachReadOnly();
  result["readOnlyReason"] = a.AttachReadOnlyReason();
  // The action captures the server, the connection and the agent handle by value, so it refers to
  // no local of this call. The status is read when the action runs, not when it is built.
  PostAction post = [srv = h.server, self = h.self, rec = *attached] {
    srv->broadcast("2.0", "agent.status_changed",
                   srv->statusChangedParams(rec->ID, std::string(agent::StatusText(rec->Status()))), self.get());
  };
  return okOutcome(req, std::move(result), std::move(post));
}

Outcome agentAttachMethod(handler& h, const RPCRequest& req, const AgentAttachParams& p) {
  return agentAttach(h, req, p.pid);
}

// The ids are tried in a fixed order: agentId, then sessionId, then pid. An agentId the manager
// does not know is no error; the call falls through to the next one.
Outcome sessionAttach(handler& h, const RPCRequest& req, const SessionAttachParams& p) {
  agent::Manager& m = h.server->manager();
  auto idResult = [&](const std::string& id, PostAction post) {
    json::Object result;
    result["id"] = id;
    return okOutcome(req, std::move(result), std::move(post));
  };
  if (!p.agentId.empty()) {
    if (auto a = m.Get(p.agentId)) {
      // With a watcher in place nothing changes, so there is no status to announce.
      if (a->Watcher()) return idResult(p.agentId, nullptr);
      if (common::Error e = m.StartWatcherForAgent(p.agentId)) {
        common::Logf("[session.attach] failed to start watcher for {}: {}", p.agentId, e);
        // The agent itself exists, so a watcher that fails to start still yields its id, without a
        // status message.
        return idResult(p.agentId, nullptr);
      }
      return idResult(p.agentId, statusToOthers(h, p.agentId, "idle"));
    }
  }
  if (!p.sessionId.empty()) {
    if (auto bad = checkSessionID(p.sessionId)) return failOutcome(req, kInvalidParams, *bad);
    // The fields are filled by position, so this list must follow the declaration order of
    // AgentCreateParams.
    AgentCreateParams cp{p.name, p.provider, p.cmd, p.workDir, p.sessionId, p.model, p.args};
    auto id = createAgent(h, cp);
    if (!id.ok()) return failOutcome(req, kServerError, id.error().Message());
    return idResult(*id, statusToOthers(h, *id, "idle"));
  }
  // Checked here as well as in agentAttach so that a request with nothing usable gets a message
  // naming all three choices.
  if (requestPID(p.pid) == 0) return failOutcome(req, kInvalidParams, "pid, sessionId, or agentId is required");
  return agentAttach(h, req, p.pid);
}

}  // namespace

void registerSessionMethods(MethodMap& t) {
  // One handler serves both names and takes no parameters, so the two methods give the same
  // answer.
  t["agent.scan"] = agentScan;
  t["session.list"] = agentScan;
  t["session.catalog"] = sessionCatalog;
  t["agent.attach"] = withParams<AgentAttachParams>(agentAttachMethod);
  t["session.attach"] = withParams<SessionAttachParams>(sessionAttach);
}

}  // namespace korvid::ws
