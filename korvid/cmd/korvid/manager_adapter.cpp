/*
 * Wraps a shared agent manager in the interface the RPC server consumes. Agent lookups are
 * flattened into plain fact records, while listeners, session queries and their results pass
 * straight through to the manager.
 */
#include "korvid/cmd/korvid/manager_adapter.h"

namespace korvid::cmd {

namespace {

// Calls each getter in turn with no lock held across them, so fields may reflect slightly
// different moments if the agent changes meanwhile.
ws::AgentFacts factsOf(agent::Agent& a) {
  ws::AgentFacts f;
  f.id = a.ID;
  f.name = a.Name();
  f.provider = a.Provider();
  f.workDir = a.WorkDir;
  f.args = a.Args();
  f.pid = a.PID();
  f.status = a.Status();
  f.attachMode = a.AttachMode();
  f.attachReadOnly = a.AttachReadOnly();
  f.attachReadOnlyReason = a.AttachReadOnlyReason();
  f.currentPermissionMode = a.CurrentPermissionMode();
  return f;
}

class adapter : public ws::AgentManager {
 public:
  explicit adapter(std::shared_ptr<agent::Manager> m) : m_(std::move(m)) {}

  void SetOnOutput(ws::OutputCallback cb) override { m_->SetOnOutput(std::move(cb)); }
  void SetOnStatusChange(ws::StatusCallback cb) override { m_->SetOnStatusChange(std::move(cb)); }
  std::vector<ws::AgentFacts> List() override {
    std::vector<ws::AgentFacts> out;
    for (const auto& a : m_->List()) out.push_back(factsOf(*a));
    return out;
  }
  // An unknown id gives nullopt; otherwise the caller gets a copy that later changes to the agent
  // don't update.
  std::optional<ws::AgentFacts> Get(const std::string& agentId) override {
    auto a = m_->Get(agentId);
    if (!a) return std::nullopt;
    return factsOf(*a);
  }
  ws::AgentState DeriveAgentState(const std::string& agentId) override {
    agent::AgentState s = m_->DeriveAgentState(agentId);
    // Filled by position, so this order must match the field order of ws::AgentState.
    return {s.runtimeState, s.sessionState, s.sessionStateReason, s.sessionControl};
  }
  common::Result<std::string> GetResumeSessionID(const std::string& agentId) override {
    return m_->GetResumeSessionID(agentId);
  }
  common::Result<common::SysTime> LastConversationEventTime(const std::string& agentId) override {
    return m_->LastConversationEventTime(agentId);
  }

 private:
  // Shared ownership keeps the manager alive as long as the adapter.
  std::shared_ptr<agent::Manager> m_;
};

}  // namespace

std::shared_ptr<ws::AgentManager> AdaptManager(std::shared_ptr<agent::Manager> m) {
  return std::make_shared<adapter>(std::move(m));
}

}  // namespace korvid::cmd
