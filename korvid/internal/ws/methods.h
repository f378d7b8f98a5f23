#pragma once
// What the method handlers share. Each area of the API (agents, sessions, ...) registers its
// methods into the one table from a file of its own.
#include <map>
#include <optional>
#include <string>

#include "korvid/internal/store/agent_not_found.h"
#include "korvid/internal/ws/handler.h"

namespace korvid::ws {

using MethodMap = std::map<std::string, MethodFn>;

void registerAgentMethods(MethodMap& table);
void registerSessionMethods(MethodMap& table);
void registerConversationSend(MethodMap& table);
void registerConversationMethods(MethodMap& table);
void registerPermissionMethods(MethodMap& table);
void registerProviderMethods(MethodMap& table);
void registerSystemMethods(MethodMap& table);
void registerSlashCommandMethods(MethodMap& table);
void registerOpenCodeMethods(MethodMap& table);

inline Outcome okOutcome(const RPCRequest& req, json::Value result, PostAction post = nullptr,
                         json::KeyOrder order = json::KeyOrder::Sorted) {
  RPCResponse r = resultResponse(req.id, std::move(result));
  r.resultOrder = order;
  return {std::move(r), std::move(post)};
}
// A result already encoded as JSON text, for answers too large to build as a document first.
inline Outcome encodedOutcome(const RPCRequest& req, std::string resultJSON) {
  RPCResponse r;
  r.id = req.id;
  r.encodedResult = std::move(resultJSON);
  return {std::move(r), nullptr};
}
// The answer {"ok": true} of a method with nothing else to say.
inline Outcome okTrue(const RPCRequest& req, PostAction post = nullptr) {
  json::Object result;
  result["ok"] = true;
  return okOutcome(req, std::move(result), std::move(post));
}
inline Outcome failOutcome(const RPCRequest& req, int code, std::string message) {
  return {errorResponse(req.id, code, std::move(message)), nullptr};
}

// A session id from a client becomes a file name later: the -32602 text when it cannot.
std::optional<std::string> checkSessionID(const std::string& sessionID);
// The creation behind agent.create, session.create and session.attach; the new agent's id.
common::Result<std::string> createAgent(handler& h, const AgentCreateParams& p);

// After the response: agent.status_changed for the agent to every client but the requester.
PostAction statusToOthers(handler& h, std::string agentId, std::optional<std::string> status);
// Now, before the response: agent.status_changed to every client, the requester included.
void broadcastStatus(handler& h, const json::Object& params);

// Claude keeps a sub-agent's transcript beside its parent's; agents that follow one are not
// listed.
bool isSubAgentSession(const std::string& workDir, const std::string& sessionID);

}  // namespace korvid::ws
