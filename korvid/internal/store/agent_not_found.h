#pragma once
// An agent id that names no agent: one error, recognisable with Is() through any wrapping,
// worded the way each caller has always worded it.
#include <string>
#include <string_view>

#include "common/error.h"

namespace korvid::store {

extern const common::Error ErrAgentNotFound;

// Clients and logs see these texts; each stays as it is.
enum class AgentNotFoundWording {
  Bare,      // agent not found (RPC answers, store writes that name no id)
  Quoted,    // agent "<id>" not found (the manager's lookups)
  Plain,     // agent <id> not found (store writes)
  Trailing,  // agent not found: <id> (rename)
};

std::string AgentNotFoundText(AgentNotFoundWording wording, std::string_view id = {});
common::Error AgentNotFound(AgentNotFoundWording wording, std::string_view id = {});

}  // namespace korvid::store
