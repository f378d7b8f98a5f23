#pragma once
// Codex names its rollout files rollout-<time>-<uuid>.jsonl, but `codex resume` takes only the
// UUID: a stored file stem must be cut down before it reaches the command line.
#include <string>
#include <string_view>

namespace korvid::provider {

// The UUID at the end of a rollout file stem; any other id comes back unchanged.
std::string CodexResumeID(std::string_view sessionID);

}  // namespace korvid::provider
