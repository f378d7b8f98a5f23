#include "korvid/internal/ws/agent_facts.h"

namespace korvid::ws {

AgentFacts AgentFacts::Of(const std::shared_ptr<agent::Agent>& rec) {
  const agent::Agent& a = *rec;
  AgentFacts f;
  f.id = a.ID;
  f.name = a.Name();
  f.provider = a.Provider();
  f.workDir = a.WorkDir;
  f.args = a.Args();
  // A child of ours is the agent's process; the record's own pid is that of a CLI attached to.
  auto child = a.Process();
  f.pid = child ? child->Pid() : a.PID();
  f.status = a.Status();
  f.attachMode = a.AttachMode();
  f.attachReadOnly = a.AttachReadOnly();
  f.attachReadOnlyReason = a.AttachReadOnlyReason();
  f.currentPermissionMode = a.CurrentPermissionMode();
  f.record = rec;
  return f;
}

agentRoster agentRoster::Read(agent::Manager& m) {
  agentRoster r;
  for (const auto& a : m.List()) {
    r.agents.push_back(AgentFacts::Of(a));
    // The agent's own copy, set with its row: a store query per agent made a list of 1000
    // wait behind every write under way.
    r.sessionIDs[a->ID] = a->ResumeSessionID();
  }
  return r;
}

const std::string& agentRoster::sessionID(const std::string& agentId) const {
  static const std::string none;
  auto it = sessionIDs.find(agentId);
  return it == sessionIDs.end() ? none : it->second;
}

void putNonEmpty(common::json::Object& o, std::string_view key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

void putIdentity(common::json::Object& o, const AgentFacts& a) {
  o["id"] = a.id;
  o["name"] = a.name;
  o["provider"] = a.provider;
  o["workDir"] = a.workDir;
  putNonEmpty(o, "projectName", projectName(a.workDir));
  o["status"] = agent::StatusText(a.status);
  if (a.pid != 0) o["pid"] = a.pid;
}

std::string projectName(std::string_view workDir) {
  if (workDir.empty()) return "";
  while (!workDir.empty() && workDir.back() == '/') workDir.remove_suffix(1);
  if (workDir.empty()) return ".";
  size_t slash = workDir.rfind('/');
  return std::string(slash == std::string_view::npos ? workDir : workDir.substr(slash + 1));
}

}  // namespace korvid::ws
