#include <map>

#include "korvid/internal/provider/provider.h"

namespace korvid::provider {
namespace {

Capabilities row(std::string name, bool thinking, bool toolUse, bool question, bool permission, bool sessionSwitch,
                 bool images, bool tmuxValidation, std::string_view mode) {
  return Capabilities{std::move(name), thinking, toolUse, question, permission, sessionSwitch,
                      images, tmuxValidation, std::string(mode)};
}

const std::map<std::string, Capabilities, std::less<>>& table() {
  static const std::map<std::string, Capabilities, std::less<>> t = {
      {"claude", row("claude", true, true, true, true, true, true, false, SendModePTY)},
      {"codex", row("codex", true, true, false, false, true, true, true, SendModeTmux)},
      {"opencode", row("opencode", true, true, true, false, true, false, false, SendModeResumeCmd)},
      {"hermes", row("hermes", true, false, false, false, true, false, true, SendModeTmux)},
  };
  return t;
}

std::vector<Profile> profiles() {
  Profile hermes{.Name = "hermes",
                 .Title = "Hermes",
                 .Launch = LaunchKind::HTTPServer,
                 .Sessions = SessionStore::HermesStateDB,
                 .Attach = AttachRule::Interactive,
                 .Interpreters = {"python", "python3"},
                 .HasGatewayDaemon = true,
                 .RestoreArgs = {"gateway", "run"},
                 .NoPaneReason = "no tmux pane found for hermes process; attach is observe-only (state.db history "
                                 "available)"};
  Profile claude{.Name = "claude",
                 .Title = "Claude",
                 .Launch = LaunchKind::PrintModePipes,
                 .Sessions = SessionStore::ClaudeProjects,
                 .Attach = AttachRule::BySession,
                 .Interpreters = {"python", "python3"},
                 .RestoreArgs = {"--dangerously-skip-permissions"},
                 .NoPaneReasonOnTerminal =
                     "no safe input route found (tmux pane not detected); use the original terminal to interact",
                 .NoPaneReason = "no controlling terminal found for Claude process; attach is observe-only",
                 .LeavesOutMarks = true};
  Profile codex{.Name = "codex",
                 .Title = "Codex",
                .Sessions = SessionStore::CodexRollouts,
                .ResumeArgs = {"resume"},
                .NoPaneReason = "no safe input route found for codex; use the original terminal to interact",
                .PasteBeforeEnter = true,
                // Its composer (0.169) takes no longer message: its Enter only says so on
                // screen, and the text stays in the input box.
                .MaxMessageChars = 1 << 20};
  Profile opencode{.Name = "opencode",
                 .Title = "OpenCode",
                   .Sessions = SessionStore::OpenCodeDB,
                   .Interpreters = {"node", "nodejs"},
                   .ResumeArgs = {"-s"},
                   .NoPaneReason = "no session ID available for OpenCode resume"};
  return {hermes, claude, codex, opencode};
}

}  // namespace

const std::vector<Profile>& Profiles() {
  static const std::vector<Profile> t = profiles();
  return t;
}

const Profile& GetProfile(std::string_view name) {
  for (const Profile& p : Profiles()) {
    if (p.Name == name) return p;
  }
  static const Profile unknown{.NoPaneReason = "attached input routing is not supported for this provider"};
  return unknown;
}

bool IsKnown(std::string_view name) { return !name.empty() && GetProfile(name).Name == name; }

Capabilities GetCapabilities(std::string_view name) {
  const auto& t = table();
  if (auto it = t.find(name); it != t.end()) return it->second;
  return row(std::string(name), false, false, false, false, false, true, false, SendModePTY);
}

}  // namespace korvid::provider
