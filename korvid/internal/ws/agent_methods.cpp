// agent.list, agent.create (and session.create), agent.stop, agent.restart, agent.rename and
// agent.remove.
#include <filesystem>
#include <string_view>

#include "common/fsutil.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "korvid/internal/provider/provider.h"
#include "korvid/internal/scanner/scanner.h"
#include "korvid/internal/ws/agent_facts.h"
#include "korvid/internal/ws/claude_settings.h"
#include "korvid/internal/ws/methods.h"
#include "korvid/internal/ws/provider_snapshot.h"

namespace korvid::ws {

namespace fs = common::fs;

namespace {


// ---- agent.list

json::Object agentInfo(Server& srv, const AgentFacts& a, const std::string& sessionID, const agentRoster& roster) {
  agent::Manager& m = srv.manager();
  json::Object o;
  putIdentity(o, a);
  o["hasHistory"] = m.LastPersistedSeq(a.id).value_or(0) != 0;
  putNonEmpty(o, "attachMode", std::string(agent::AttachModeText(a.attachMode)));
  o["readOnly"] = a.attachReadOnly;
  putNonEmpty(o, "readOnlyReason", a.attachReadOnlyReason);
  putNonEmpty(o, "sessionId", sessionID);
  agent::AgentState st;
  if (a.record) st = agent::deriveAgentState(*a.record, sessionID, m.processRunning());
  putNonEmpty(o, "runtimeState", st.runtimeState);
  putNonEmpty(o, "sessionState", st.sessionState);
  putNonEmpty(o, "sessionStateReason", st.sessionStateReason);
  putNonEmpty(o, "sessionControl", st.sessionControl);
  // The whole roster goes in because an agent's scope depends on the other agents too.
  providerSnapshot snap = deriveProviderSnapshot(&a, roster, srv.providerCache());
  putNonEmpty(o, "providerState", snap.state);
  putNonEmpty(o, "providerScope", snap.scope);
  putNonEmpty(o, "providerWriteMode", snap.writeMode);
  putNonEmpty(o, "providerReadOnlyReason", snap.readOnlyReason);
  // Taken from the launch arguments: --permission-mode bypassPermissions among them is listed as
  // "bypassPermissions".
  putNonEmpty(o, "permissionMode", srv.agentService().CurrentPermissionMode(a.args));
  if (int64_t last = lastMessageTime(m, a.id); last != 0) o["lastMessageTime"] = last;
  return o;
}

// Sub-agent sessions are left out of the answer but stay in the roster, so they still count when
// the scopes of the listed agents are worked out.
Outcome agentList(handler& h, const RPCRequest& req) {
  // One read of every agent and its stored session: the scopes of all agents come from it.
  agentRoster roster = agentRoster::Read(h.server->manager());
  json::Array out;
  for (const AgentFacts& a : roster.agents) {
    const std::string& sid = roster.sessionID(a.id);
    if (isSubAgentSession(a.workDir, sid)) continue;
    out.push_back(agentInfo(*h.server, a, sid, roster));
  }
  return okOutcome(req, std::move(out), nullptr, json::KeyOrder::AsInserted);
}

// ---- agent.create

Outcome agentCreate(handler& h, const RPCRequest& req, const AgentCreateParams& p) {
  if (auto bad = checkSessionID(p.sessionId)) return failOutcome(req, kInvalidParams, *bad);
  auto id = createAgent(h, p);
  if (!id.ok()) return failOutcome(req, kServerError, id.error().Message());
  json::Object result;
  result["id"] = *id;
  return okOutcome(req, std::move(result), statusToOthers(h, *id, "idle"));
}

// ---- agent.stop and agent.restart

Outcome agentStop(handler& h, const RPCRequest& req, const AgentStopParams& p) {
  if (common::Error e = h.server->manager().Stop(p.agentId)) return failOutcome(req, kServerError, e.Message());
  return okTrue(req, statusToOthers(h, p.agentId, "stopped"));
}

// The answer of a restart that worked. Without a post action the other clients are told nothing,
// which suits the paths that change a setting or press a key and leave the process running.
Outcome restarted(const RPCRequest& req, const std::string& agentId, PostAction post = nullptr) {
  json::Object result;
  result["id"] = agentId;
  return okOutcome(req, std::move(result), std::move(post));
}

// Sets the top-level model, and the one under env only where env already is an object:
// {"env":"keep"} gains a model and keeps its env text.
common::Error editClaudeModel(const AgentService& svc, const std::string& model) {
  std::string path = svc.FindClaudeSettings();
  if (path.empty()) return common::Error::New("settings.json not found");
  return EditClaudeSettings(path, [&](json::Object& s) {
    s["model"] = model;
    if (json::Value* env = s.if_contains("env"); env && env->is_object()) env->as_object()["ANTHROPIC_MODEL"] = model;
  });
}

// The first route that fits wins: edit Claude's settings, press the provider's own mode key,
// refuse a read-only attachment, press Shift+Tab in tmux, or restart the process. The order
// matters: the provider's key comes before the refusal, so OpenCode attached by a watcher can
// still change its mode.
Outcome agentRestart(handler& h, const RPCRequest& req, const AgentRestartParams& p) {
  agent::Manager& m = h.server->manager();
  const AgentService& svc = h.server->agentService();
  // The shared pointer keeps the agent alive here even when another client removes it meanwhile.
  std::shared_ptr<agent::Agent> a = m.Get(p.agentId);
  if (!a) return failOutcome(req, kServerError, store::ErrAgentNotFound.Message());
  const std::string provider = a->Provider();
  const agent::AttachMode mode = a->AttachMode();
  const bool model = !p.model.empty(), newProvider = !p.provider.empty(), perm = !p.permissionMode.empty();

  const provider::Profile& prof = provider::GetProfile(provider);
  if (prof.ReadsClaudeSettings && mode != agent::AttachMode::None && model && !newProvider && !perm) {
    if (common::Error e = editClaudeModel(svc, p.model)) return failOutcome(req, kServerError, e.Message());
    common::Logf("[Restart] Updated model to {} in settings.json for attached agent {}", common::gofmt::Quote(p.model),
                 p.agentId);
    return restarted(req, p.agentId);
  }
  if (!prof.PermissionModeKey.empty() && perm && !model && !newProvider) {
    if (common::Error e = a->PressKey(std::string(prof.PermissionModeKey))) {
      return failOutcome(req, kServerError, "write tab: " + e.Message());
    }
    // Recorded only once the key has been written, so a failed press leaves the earlier mode in
    // place.
    a->SetCurrentPermissionMode(p.permissionMode);
    return restarted(req, p.agentId);
  }
  // A CLI run once per message is started afresh whatever it was attached by.
  if (provider::GetCapabilities(provider).SendMode != provider::SendModeResumeCmd && mode != agent::AttachMode::None &&
      mode != agent::AttachMode::Tmux) {
    std::string reason = a->AttachReadOnlyReason();
    return failOutcome(req, kServerError, reason.empty() ? "attached session is read-only" : reason);
  }
  if (mode == agent::AttachMode::Tmux && perm && !model && !newProvider) {
    if (common::Error e = a->PressKey("BTab")) {
      return failOutcome(req, kServerError, "write shift-tab: " + e.Message());
    }
    a->SetCurrentPermissionMode(p.permissionMode);
    return restarted(req, p.agentId);
  }

  // A plain restart reuses the agent's present command and arguments and adds no environment.
  Launch l{provider, a->Cmd(), a->Args(), {}};
  if (model || newProvider || perm) {
    // The stored session goes into the new command line, so the conversation is resumed: a Codex
    // agent with S7 moved to claude-vertex and sonnet ends in --resume S7 --model sonnet.
    std::string sid = m.GetResumeSessionID(p.agentId).value_or("");
    l = svc.ResolveLaunch(newProvider ? p.provider : provider, l.cmd, l.args, sid, p.model, p.permissionMode);
  }
  // The stored command was checked when it was found; what it names may have changed since.
  if (common::Error e = h.server->checkLaunchCommand(l.cmd)) return failOutcome(req, kServerError, e.Message());
  if (common::Error e = m.RestartInPlace(p.agentId, l.provider, l.cmd, l.args, l.env)) {
    return failOutcome(req, kServerError, e.Message());
  }
  if (newProvider) {
    // Stores the resolved name, "claude" for a requested "claude-vertex". A failure is only
    // logged, as the restart has already happened.
    if (common::Error e = m.UpdateAgentProvider(p.agentId, l.provider)) {
      common::Logf("[Handler] update provider in store: {}", e);
    }
  }
  return restarted(req, p.agentId, statusToOthers(h, p.agentId, "idle"));
}

// ---- agent.rename and agent.remove

Outcome agentRename(handler& h, const RPCRequest& req, const AgentRenameParams& p) {
  if (p.agentId.empty() || p.name.empty()) return failOutcome(req, kInvalidParams, "agentId and name are required");
  if (common::Error e = h.server->manager().Rename(p.agentId, p.name)) {
    return failOutcome(req, kServerError, e.Message());
  }
  // No status is given, so the message carries the agent's current one, as the rename test sees
  // with "idle".
  json::Object params = h.server->statusChangedParams(p.agentId, std::nullopt);
  params["name"] = p.name;
  broadcastStatus(h, params);
  return okTrue(req);
}

Outcome agentRemove(handler& h, const RPCRequest& req, const AgentRemoveParams& p) {
  if (p.agentId.empty()) return failOutcome(req, kInvalidParams, "agentId is required");
  if (common::Error e = h.server->manager().Remove(p.agentId)) return failOutcome(req, kServerError, e.Message());
  // Sent after the removal, so its state fields are empty, and before the answer.
  broadcastStatus(h, h.server->statusChangedParams(p.agentId, "removed"));
  return okTrue(req);
}

}  // namespace

// Gives the refusal text, or nothing when the id may be used. An empty id is accepted, meaning no
// session; any other becomes part of a file name in isSubAgentSession, so a slash would lead to
// another folder.
std::optional<std::string> checkSessionID(const std::string& sessionID) {
  if (sessionID.empty() || fs::SafePathElement(sessionID)) return std::nullopt;
  return "sessionId must be one path element: not \".\" or \"..\", without \"/\" or NUL";
}

// The command is checked before Create, so a refusal registers nothing. A spawn that fails inside
// Create does leave an agent, listed as crashed.
common::Result<std::string> createAgent(handler& h, const AgentCreateParams& p) {
  agent::Manager& m = h.server->manager();
  Launch l = h.server->agentService().ResolveLaunch(p.provider, p.cmd, p.args, p.sessionId, p.model, "");
  if (common::Error e = h.server->checkLaunchCommand(l.cmd)) return e;
  std::string workDir = p.workDir;
  if (workDir.empty()) workDir = fs::HomeDir();
  if (workDir.empty()) workDir = "/tmp";
  auto [id, err] = m.Create(p.name, l.provider, l.cmd, workDir, l.args, l.env);
  if (err) return err;
  if (!p.sessionId.empty()) {
    if (common::Error e = m.UpdateResumeSessionID(id, p.sessionId)) {
      // Without its session the agent would come back after a restart as another one.
      common::Logf("update resume session id for {}: {}", id, e);
      (void)m.Remove(id);
      return e;
    }
  }
  return id;
}

// Looks for the session's transcript under the project's subagents folder, then under that of each
// session folder. For agent-a1 the second finds parent-s/subagents/agent-a1.jsonl.
bool isSubAgentSession(const std::string& workDir, const std::string& sessionID) {
  if (workDir.empty() || sessionID.empty() || !fs::SafePathElement(sessionID)) return false;
  std::string home = fs::HomeDir();
  if (home.empty()) return false;
  const std::string project = fmt::format("{}/.claude/projects/{}", home, scanner::projectDirName(workDir));
  if (fs::Exists(fmt::format("{}/subagents/{}.jsonl", project, sessionID))) return true;
  // Today's CLI keeps a sub-agent's transcript in a folder named after its parent session.
  std::error_code ec;
  // Errors go to ec instead of being thrown: a project folder that does not exist ends the loop at
  // once and the answer is false.
  for (std::filesystem::directory_iterator it(project, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && fs::Exists(fmt::format("{}/subagents/{}.jsonl", it->path().string(), sessionID))) {
      return true;
    }
  }
  return false;
}

// The action runs after the answer, so it holds its own copies of the id and status and the
// pointers it needs, not the handler. The caller's connection is passed to be skipped, as it has
// its answer already.
PostAction statusToOthers(handler& h, std::string agentId, std::optional<std::string> status) {
  return [srv = h.server, self = h.self, agentId = std::move(agentId), status = std::move(status)] {
    srv->broadcast("2.0", "agent.status_changed", srv->statusChangedParams(agentId, status), self.get());
  };
}

// Runs at once and skips nobody, so the caller too hears the change ahead of its answer.
void broadcastStatus(handler& h, const json::Object& params) {
  h.server->broadcast("2.0", "agent.status_changed", params);
}

void registerAgentMethods(MethodMap& t) {
  // agent.list takes no parameters and is registered bare; withParams decodes the others and
  // answers "invalid params" when that fails.
  t["agent.list"] = agentList;
  t["agent.create"] = withParams<AgentCreateParams>(agentCreate);
  t["session.create"] = withParams<AgentCreateParams>(agentCreate);
  t["agent.stop"] = withParams<AgentStopParams>(agentStop);
  t["agent.restart"] = withParams<AgentRestartParams>(agentRestart);
  t["agent.rename"] = withParams<AgentRenameParams>(agentRename);
  t["agent.remove"] = withParams<AgentRemoveParams>(agentRemove);
}

}  // namespace korvid::ws
