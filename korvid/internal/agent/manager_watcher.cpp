// What a session watcher reads becomes stored, buffered and broadcast conversation events.
#include "common/utf8.h"
#include "korvid/internal/agent/manager_launch.h"
#include "korvid/internal/provider/provider.h"
#include "korvid/internal/agent/normalize.h"
#include "korvid/internal/agent/permission.h"

namespace korvid::agent {

namespace json = common::json;

namespace {

Status statusOf(const std::optional<watcher::AgentStatus>& s) {
  return *s == watcher::AgentStatus::Working ? Status::Working : Status::Idle;
}

}  // namespace

watcher::EventCallback Manager::makeWatcherCallback(const std::string& agentID, const std::shared_ptr<Agent>& agent) {
  // Weak both ways: the agent owns the watcher that owns this callback.
  std::weak_ptr<Manager> weakSelf = weak_from_this();
  std::weak_ptr<Agent> weakAgent = agent;
  return [weakSelf, weakAgent, agentID](watcher::ConversationEvent ev) {
    std::shared_ptr<Manager> self = weakSelf.lock();
    std::shared_ptr<Agent> a = weakAgent.lock();
    if (!self || !a) return;
    const std::string sessionID = a->ResumeSessionID();

    if (ev.PermissionPrompt) {
      if (!*ev.PermissionPrompt) {
        if (a->PermissionPromptActive()) a->ResolvePermissionPrompt();
        return;
      }
      self->emitPermissionPrompt(agentID, *a);
      return;
    }

    // Without text or a tool an event is a status, never a message, whatever role it names.
    if (common::utf8::TrimSpace(ev.Text).empty() && ev.ToolUseName.empty() && ev.Kind.empty() &&
        ev.ToolName.empty() && ev.ToolSummary.empty()) {
      if (ev.StatusChange) a->setStatus(statusOf(ev.StatusChange));
      return;
    }

    // A message an OpenCode run of ours has shown (or the echo of one it took) is not shown again.
    if (!ev.MsgID.empty() && provider::GetProfile(a->Provider()).Sessions == provider::SessionStore::OpenCodeDB &&
        !a->OpenCodeBook().WatcherShows(OpenCodeMessageOf(ev.MsgID), ev.Role == "user" ? &ev.Text : nullptr)) {
      return;
    }

    // The RPC API has recorded and broadcast the user's message already; the turn it starts
    // still shows.
    if (ev.Role == "user" && a->TakeCopyOfRecorded(ev.Text)) {
      if (ev.StatusChange) a->setStatus(statusOf(ev.StatusChange));
      return;
    }

    std::optional<EventData> normalized = NormalizeWatcherEvent(sessionID, ev);
    if (!normalized) return;
    auto data = std::make_shared<EventData>(std::move(*normalized));
    const std::string kind = json::GetString(*data, keys::kKind);

    if (kind == kinds::kPermissionRequest) {
      if (const json::Object* payload = json::GetObject(*data, keys::kPermissionRequest)) {
        if (std::optional<PermissionRequest> req = PermissionRequestFromPayload(payload)) {
          a->PermissionManager()->AddRequest(std::move(*req));
        }
      }
    }

    std::optional<Status> status;
    if (kind == kinds::kAskUserQuestion || kind == kinds::kExitPlanMode || kind == kinds::kPermissionRequest) {
      status = Status::Idle;  // the CLI waits for the user
    } else if (ev.StatusChange) {
      status = statusOf(ev.StatusChange);
    } else if (!ev.ToolUseName.empty()) {
      status = Status::Working;
    }
    // "working" goes before the event that shows the work; "idle" after the event that ended
    // it, so no client sees the agent idle while the turn's last event is still to come.
    if (status == Status::Working) a->setStatus(*status);
    struct idleAfter {
      Agent& agent;
      bool set;
      ~idleAfter() {
        if (set) agent.setStatus(Status::Idle);
      }
    } idle{*a, status == Status::Idle};

    uint64_t seq = 0;
    bool updated = false;
    if (!ev.MsgID.empty()) {
      std::tie(seq, updated) = self->updateOrAppendEvent(agentID, *a, data);
    } else {
      seq = self->appendAndPersistEvent(agentID, *a, data);
    }
    if (seq == 0) return;  // the agent is no longer registered

    OutputListener listener = self->outputListener();
    if (!listener) return;
    if (!updated) {
      listener(agentID, *data);
      return;
    }
    EventData update;
    update["_update"] = true;
    update["agentId"] = agentID;
    update[keys::kMsgID] = ev.MsgID;
    update[keys::kText] = ev.Text;
    update[keys::kSeq] = seq;
    if (!sessionID.empty()) update[keys::kSessionID] = sessionID;
    listener(agentID, update);
  };
}

}  // namespace korvid::agent
