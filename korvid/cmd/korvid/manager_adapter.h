#pragma once
// The agent manager as the RPC server sees it.
#include <memory>

#include "korvid/internal/agent/manager.h"
#include "korvid/internal/ws/manager.h"

namespace korvid::cmd {

std::shared_ptr<ws::AgentManager> AdaptManager(std::shared_ptr<agent::Manager> m);

}  // namespace korvid::cmd
