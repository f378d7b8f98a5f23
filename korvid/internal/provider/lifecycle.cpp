/*
 * Looks up what a session switch does to an agent's history, in a constant table built on first
 * use, and returns the policy by value.
 */
#include <map>

#include "korvid/internal/provider/provider.h"

namespace korvid::provider {
namespace {

const std::map<std::string, SessionLifecyclePolicy, std::less<>>& table() {
  static const std::map<std::string, SessionLifecyclePolicy, std::less<>> t = {
      {"claude", {true, true, false, true, false}},
      {"codex", {true, true, true, true, false}},
      {"opencode", {true, true, true, true, true}},
      {"hermes", {true, true, true, true, true}},
  };
  return t;
}

}  // namespace

SessionLifecyclePolicy GetSessionLifecyclePolicy(std::string_view name) {
  const auto& t = table();
  if (auto it = t.find(name); it != t.end()) return it->second;
  // Dereferenced without a check, so the "claude" row must stay in the table.
  return t.find("claude")->second;
}

}  // namespace korvid::provider
