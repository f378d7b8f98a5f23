/*
 * Builds the error for an agent id that names no agent, with one shared sentinel as cause and the
 * text picked by wording.
 */
#include "korvid/internal/store/agent_not_found.h"

#include <fmt/format.h>

#include "common/gofmt.h"

namespace korvid::store {

const common::Error ErrAgentNotFound = common::Error::Sentinel("agent not found");

std::string AgentNotFoundText(AgentNotFoundWording wording, std::string_view id) {
  switch (wording) {
    case AgentNotFoundWording::Bare: return ErrAgentNotFound.Message();
    case AgentNotFoundWording::Quoted: return fmt::format("agent {} not found", common::gofmt::Quote(id));
    case AgentNotFoundWording::Plain: return fmt::format("agent {} not found", id);
    case AgentNotFoundWording::Trailing: return fmt::format("agent not found: {}", id);
  }
  // Reached only by a value outside the four enumerators, such as a cast integer; it reads as Bare
  // does.
  return ErrAgentNotFound.Message();
}

common::Error AgentNotFound(AgentNotFoundWording wording, std::string_view id) {
  return common::Error::WithCause(ErrAgentNotFound, AgentNotFoundText(wording, id));
}

}  // namespace korvid::store
