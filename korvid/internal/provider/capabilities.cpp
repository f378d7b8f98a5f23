/*
 * Answers what each agent CLI can do and how it is launched, from tables built once on first use
 * and never changed afterwards. GetCapabilities copies out one row, while GetProfile hands back a
 * reference that stays valid for the life of the program. ResolveLaunchName builds on GetProfile
 * to turn a client's name into a profile plus extra environment, and StartArgs then turns such a
 * profile into an argument list. Capabilities and profiles are separate tables keyed by the same
 * names, so a new CLI needs a row in both.
 */
#include <map>

#include "korvid/internal/provider/codex_session.h"
#include "korvid/internal/provider/provider.h"

namespace korvid::provider {
namespace {

// The arguments follow the field order of Capabilities, which is filled by position. Seven bools
// stand side by side, so two swapped values still compile.
Capabilities row(std::string name, bool thinking, bool toolUse, bool question, bool permission, bool sessionSwitch,
                 bool images, bool tmuxValidation, std::string_view mode) {
  return Capabilities{std::move(name), thinking, toolUse, question, permission, sessionSwitch,
                      images, tmuxValidation, std::string(mode)};
}

// The transparent comparator std::less<> lets find take a string_view without building a
// std::string for each lookup.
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
  // Start holds only Lead, so StartArgs gives "gateway run" whatever session, model or permission
  // mode is asked.
  Profile hermes{.Name = "hermes",
                 .Title = "Hermes",
                 .Launch = LaunchKind::HTTPServer,
                 .Sessions = SessionStore::HermesStateDB,
                 .Attach = AttachRule::Interactive,
                 .Interpreters = {"python", "python3"},
                 .HasGatewayDaemon = true,
                 .RestoreArgs = {"gateway", "run"},
                 .NoPaneReason = "no tmux pane found for hermes process; attach is observe-only (state.db history "
                                 "available)",
                 .Start = {.Lead = {"gateway", "run"}},
                 .ImagePathsInText = false,
                 .Commands = SlashCommandSet::Hermes};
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
                 .LeavesOutMarks = true,
                 .Start = {.Lead = {"-p"},
                           .PermissionFlag = "--permission-mode",
                           .DefaultPermissionMode = "bypassPermissions",
                           .Then = {"--output-format", "stream-json", "--include-partial-messages", "--verbose"},
                           .SessionFlag = "--resume",
                           .ModelFlag = "--model"},
                 .ReadsClaudeSettings = true};
  // Without a ModelFlag, a model asked for at launch is dropped by StartArgs. Launch keeps its
  // default, Terminal.
  Profile codex{.Name = "codex",
                 .Title = "Codex",
                .Sessions = SessionStore::CodexRollouts,
                .ResumeArgs = {"resume"},
                .NoPaneReason = "no safe input route found for codex; use the original terminal to interact",
                .PasteBeforeEnter = true,
                // Its composer (0.169) takes no longer message: its Enter only says so on
                // screen, and the text stays in the input box.
                .MaxMessageChars = 1 << 20,
                .Start = {.SessionFlag = "resume"},
                .Answers = PermissionAnswer::TerminalKeys,
                .OwnModelProvider = true};
  // There is no Lead, so StartArgs returns an empty list when neither session nor model is given.
  Profile opencode{.Name = "opencode",
                 .Title = "OpenCode",
                   .Sessions = SessionStore::OpenCodeDB,
                   .Interpreters = {"node", "nodejs"},
                   .ResumeArgs = {"-s"},
                   .NoPaneReason = "no session ID available for OpenCode resume",
                   .Start = {.SessionFlag = "-s", .ModelFlag = "-m"},
                   .PermissionModeKey = "Tab",
                   .OwnModelProvider = true,
                   .Commands = SlashCommandSet::OpenCode};
  // The order carries meaning: hermes and claude share the python interpreters, so a python
  // process naming both counts as hermes.
  return {hermes, claude, codex, opencode};
}

}  // namespace

const std::vector<Profile>& Profiles() {
  // Held in a static because GetProfile and ResolveLaunchName give out references and pointers
  // into this vector; it must not be rebuilt or resized.
  static const std::vector<Profile> t = profiles();
  return t;
}

const Profile& GetProfile(std::string_view name) {
  for (const Profile& p : Profiles()) {
    if (p.Name == name) return p;
  }
  // Launched without a command, it runs Claude on its terminal.
  static const Profile unknown{
      .NoPaneReason = "attached input routing is not supported for this provider",
      .Start = {.Lead = {"--permission-mode", "bypassPermissions"}, .SessionFlag = "--resume", .ModelFlag = "--model"}};
  return unknown;
}

LaunchTarget ResolveLaunchName(std::string_view name) {
  struct variant {
    std::string_view name, of, env;
  };
  static constexpr variant variants[] = {
      {"claude-vertex", "claude", "CLAUDE_CODE_USE_VERTEX=1"},
      {"claude-bedrock", "claude", "CLAUDE_CODE_USE_BEDROCK=1"},
  };
  // Known names win and add nothing to the environment. "claude-vertex" fails this test, matches
  // the variants below, and yields the claude profile with CLAUDE_CODE_USE_VERTEX=1.
  if (IsKnown(name)) return {&GetProfile(name), {}};
  for (const variant& v : variants) {
    if (v.name == name) return {&GetProfile(v.of), {std::string(v.env)}};
  }
  // Of is null here, so callers must test it before using the profile.
  return {};
}

// For claude with session "abc", model "m" and no mode, the result is: -p --permission-mode
// bypassPermissions --output-format stream-json --include-partial-messages --verbose --resume abc
// --model m. The program name itself is not included.
std::vector<std::string> StartArgs(const Profile& p, std::string_view sessionID, std::string_view model,
                                   std::string_view permissionMode) {
  const LaunchArgs& s = p.Start;
  std::vector<std::string> args(s.Lead.begin(), s.Lead.end());
  if (!s.PermissionFlag.empty()) {
    args.emplace_back(s.PermissionFlag);
    args.emplace_back(permissionMode.empty() ? s.DefaultPermissionMode : permissionMode);
  }
  args.insert(args.end(), s.Then.begin(), s.Then.end());
  // Flag and value go in together or not at all; a flag without its value would swallow the next
  // argument.
  if (!s.SessionFlag.empty() && !sessionID.empty()) {
    args.emplace_back(s.SessionFlag);
    // A rollout file's stem is no id its CLI resumes.
    args.push_back(p.Sessions == SessionStore::CodexRollouts ? CodexResumeID(sessionID) : std::string(sessionID));
  }
  if (!s.ModelFlag.empty() && !model.empty()) {
    args.emplace_back(s.ModelFlag);
    args.emplace_back(model);
  }
  return args;
}

// The empty check is needed because GetProfile("") returns the default row, whose Name is also
// empty and would compare equal.
bool IsKnown(std::string_view name) { return !name.empty() && GetProfile(name).Name == name; }

Capabilities GetCapabilities(std::string_view name) {
  const auto& t = table();
  if (auto it = t.find(name); it != t.end()) return it->second;
  return row(std::string(name), false, false, false, false, false, true, false, SendModePTY);
}

}  // namespace korvid::provider
