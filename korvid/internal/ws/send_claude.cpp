// Messages to a Claude agent the daemon runs in print mode: every message is one run of the CLI
// on the agent's stored session; a run still under way is replaced by the new one.
#include "common/log.h"
#include "korvid/internal/ws/conversation.h"
#include "korvid/internal/ws/methods.h"

namespace korvid::ws {

namespace {

// Today's CLI reads --file as a download spec and ends the run on a local path, so images
// reach it as paths inside the message, as they do in a terminal.
std::string messageWithImages(std::string_view message, const std::vector<std::string>& tempPaths,
                              const std::vector<std::string>& storedPaths) {
  return formatTmuxMessageWithImages(message, storedPaths.empty() ? tempPaths : storedPaths);
}

Launch messageLaunch(handler& h, agent::Agent& a) {
  const AgentService& svc = h.server->agentService();
  std::string sid = h.server->manager().GetResumeSessionID(a.ID).value_or("");
  const std::vector<std::string> args = a.Args();
  return svc.ResolveLaunch(a.Provider(), a.Cmd(), args, sid, "", svc.CurrentPermissionMode(args));
}

// The manager made the run "working" before its reader started, so the reader's "idle" at the
// run's end is the later word.
Outcome working(handler& h, const RPCRequest& req, agent::Agent& a) {
  // What the status is, not what was set: the reader may have put it back, and a "working" sent
  // after the status callback's "idle" would be the last word. Sent again until it holds still.
  for (std::optional<agent::Status> sent;;) {
    const agent::Status now = a.Status();
    if (now == sent) break;
    broadcastStatus(h, h.server->statusChangedParams(a.ID, std::string(agent::StatusText(now))));
    sent = now;
  }
  json::Object result;
  result["id"] = a.ID;
  return okOutcome(req, std::move(result));
}

}  // namespace

Outcome agentStartWithMessage(handler& h, const RPCRequest& req, const std::shared_ptr<agent::Agent>& a,
                              json::bj::string message, const std::vector<std::string>& tempPaths,
                              const std::vector<std::string>& storedPaths) {
  common::Logf("[Start] Starting fresh Claude agent {} with message", a->ID);
  Launch l = messageLaunch(h, *a);
  if (common::Error e = h.server->checkLaunchCommand(l.cmd)) {
    return failOutcome(req, kServerError, "start with message: " + e.Message());
  }
  // A run that cannot start is refused before its message is shown as sent.
  if (common::Error e = h.server->manager().CheckDescriptorReserve()) {
    return failOutcome(req, kServerError, "start with message: " + e.Message());
  }
  auto ev = recordAndBroadcastUserMessage(h, *a, std::move(message), tempPaths, storedPaths);
  if (!ev.ok()) return failOutcome(req, kServerError, ev.error().Message());
  if (common::Error e = h.server->manager().StartInPlaceWithMessage(
          a->ID, l.provider, l.cmd, messageWithImages(eventText(**ev), tempPaths, storedPaths), l.args, l.env)) {
    return failOutcome(req, kServerError, "start with message: " + e.Message());
  }
  return working(h, req, *a);
}

Outcome agentRestartWithMessage(handler& h, const RPCRequest& req, const std::shared_ptr<agent::Agent>& a,
                                json::bj::string message, const std::vector<std::string>& tempPaths,
                                const std::vector<std::string>& storedPaths) {
  agent::Manager& m = h.server->manager();
  std::string sid = m.GetResumeSessionID(a->ID).value_or("");
  if (!sid.empty()) common::Logf("[Restart] Resuming session {} for agent {}", sid, a->ID);
  Launch l = messageLaunch(h, *a);
  if (common::Error e = h.server->checkLaunchCommand(l.cmd)) {
    return failOutcome(req, kServerError, "restart with message: " + e.Message());
  }
  // One step in the manager: a message the ended run had not taken yet goes first in the new
  // run's prompt, so neither is lost.
  if (common::Error e = m.RestartInPlaceWithMessage(
          a->ID, l.provider, l.cmd, messageWithImages(message, tempPaths, storedPaths), l.args, l.env)) {
    if (e.Is(agent::ErrRunMessageWrite)) {
      return failOutcome(req, kServerError, "write to restarted agent: " + e.Message());
    }
    return failOutcome(req, kServerError, "restart with message: " + e.Message());
  }
  std::shared_ptr<agent::Agent> now = m.Get(a->ID);
  if (!now) return failOutcome(req, kServerError, "restart with message: agent process not ready");
  if (auto ev = recordAndBroadcastUserMessage(h, *now, std::move(message), tempPaths, storedPaths); !ev.ok()) {
    return failOutcome(req, kServerError, ev.error().Message());
  }
  return working(h, req, *now);
}

}  // namespace korvid::ws
