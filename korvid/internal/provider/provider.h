#pragma once
// What each agent CLI can do, how messages reach it, and what a session switch does to an
// agent's history. Fixed tables, read from any task without a lock.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::provider {

// How messages reach the CLI: "pty", "tmux" or "resume_cmd".
using SendMode = std::string;
inline constexpr std::string_view SendModePTY = "pty";
inline constexpr std::string_view SendModeTmux = "tmux";
inline constexpr std::string_view SendModeResumeCmd = "resume_cmd";

struct Capabilities {
  std::string Name;
  bool SupportsThinking = false;
  bool SupportsToolUse = false;
  bool SupportsInteractiveQuestion = false;
  bool SupportsPermissionPrompt = false;
  bool SupportsSessionSwitch = false;
  bool SupportsImageAttachment = false;
  bool RequiresTmuxForegroundValidation = false;
  std::string SendMode;  // a SendMode value

  bool operator==(const Capabilities&) const = default;
};

struct SessionLifecyclePolicy {
  bool ClearPersistedEvents = false;
  bool ResetEventBuffer = false;
  bool ReloadHistory = false;
  bool EmitClearedEvent = false;
  bool EmitClearedSessionID = false;

  bool operator==(const SessionLifecyclePolicy&) const = default;
};

// How the daemon starts a CLI it launches.
enum class LaunchKind {
  Terminal,        // on a pseudo-terminal of the daemon's own (or a pane of its tmux server)
  PrintModePipes,  // on pipes; with -p one run per message, made when the message comes
  HTTPServer,      // nothing to start: the CLI serves its own API
};

// Where the CLI keeps its conversations, which decides how a session is found and followed.
enum class SessionStore {
  None,
  ClaudeProjects,  // a JSONL transcript per session, found by the process
  CodexRollouts,   // a JSONL rollout per session, found by the session id first
  OpenCodeDB,      // one SQLite database; a session per folder
  HermesStateDB,   // one state database, followed whatever the session
};

// Which of the CLI's processes an attach takes.
enum class AttachRule {
  Any,
  BySession,    // without a stable session id only shown; without a session file no watcher
  Interactive,  // only a process on a terminal or in a pane
};

// How an answer to one of its permission requests reaches it.
enum class PermissionAnswer {
  ControlResponse,  // a control_response line on the stream input of its own process
  TerminalKeys,     // the key of the chosen option typed into its terminal
};

// Which fixed list of slash commands the user is shown for it.
enum class SlashCommandSet { Claude, Hermes, OpenCode };

// The arguments a launch asked by a client gives it: Lead; PermissionFlag with the mode asked
// (DefaultPermissionMode without one); Then; SessionFlag with the session id when there is
// one; ModelFlag with the model when one is asked. An empty flag leaves its value out.
struct LaunchArgs {
  std::vector<std::string_view> Lead;
  std::string_view PermissionFlag;
  std::string_view DefaultPermissionMode;
  std::vector<std::string_view> Then;
  std::string_view SessionFlag;
  std::string_view ModelFlag;
};

// How the daemon drives one CLI: what the branches of launch, send, attach and restore ask.
struct Profile {
  std::string_view Name;
  std::string_view Title;  // the name as log lines write it
  LaunchKind Launch = LaunchKind::Terminal;
  SessionStore Sessions = SessionStore::None;
  AttachRule Attach = AttachRule::Any;
  // Interpreters that run it as a script: a process of one of them whose arguments name the
  // CLI (in any case) is the CLI.
  std::vector<std::string_view> Interpreters;
  // Its "gateway run" daemon is no conversation: never attached, never restored.
  bool HasGatewayDaemon = false;
  // Started again after a restart of the daemon with RestoreArgs, or with ResumeArgs and the
  // session id when it has one and ResumeArgs is not empty.
  std::vector<std::string_view> RestoreArgs;
  std::vector<std::string_view> ResumeArgs;
  // Why an attached process without a tmux pane takes no input: on a terminal, and without
  // one (the same text when the second is empty). Empty when a session id is its route.
  std::string_view NoPaneReasonOnTerminal;
  std::string_view NoPaneReason;
  // A message typed into its terminal: pasted even as one line, then Enter after a pause.
  bool PasteBeforeEnter = false;
  // Characters it leaves out of its input (invisible marks) are not typed either.
  bool LeavesOutMarks = false;
  // Characters it takes in one message; 0: no limit.
  size_t MaxMessageChars = 0;
  // Started by a client's launch under the program found for Name (a known CLI) with these.
  LaunchArgs Start;
  PermissionAnswer Answers = PermissionAnswer::ControlResponse;
  // The key that moves it on to its next permission mode: a change of the mode alone is that
  // key pressed, never a restart. Empty: none.
  std::string_view PermissionModeKey;
  // It reads Claude's settings file: a provider switch there (cc-switch) is its own, and a new
  // model for an attached one is written there rather than restarting it.
  bool ReadsClaudeSettings = false;
  // It chooses its model provider itself: cc-switch's state says nothing of it.
  bool OwnModelProvider = false;
  // Images sent with a message typed into its terminal follow the text as their stored paths.
  bool ImagePathsInText = true;
  SlashCommandSet Commands = SlashCommandSet::Claude;

  bool Files() const { return Sessions == SessionStore::ClaudeProjects || Sessions == SessionStore::CodexRollouts; }
  bool InDatabase() const { return Sessions == SessionStore::OpenCodeDB || Sessions == SessionStore::HermesStateDB; }
};

// The known CLIs in the scanner's order of preference (an interpreter whose arguments name two
// is taken for the first). Unknown names get a default row with an empty Name.
const std::vector<Profile>& Profiles();
const Profile& GetProfile(std::string_view name);
bool IsKnown(std::string_view name);

// A name a client may launch under: a known CLI, or a variant of one that runs it with a
// setting added to its environment ("claude-vertex"). No profile for any other name.
struct LaunchTarget {
  const Profile* Of = nullptr;
  std::vector<std::string> Env;  // NAME=value
};
LaunchTarget ResolveLaunchName(std::string_view name);
// What a launch of a known CLI is given for the session, model and permission mode asked.
std::vector<std::string> StartArgs(const Profile& p, std::string_view sessionID, std::string_view model,
                                   std::string_view permissionMode);
// A provider the daemon does not know, launched without a command of its own, runs this (not
// looked up) with the default row's Start.
inline constexpr std::string_view kUnknownProviderProgram = "claude";

// Exact, case-sensitive lookups. An unknown name gets a record named after it that only allows
// image attachments and sends through the terminal.
Capabilities GetCapabilities(std::string_view name);
// An unknown name gets the "claude" policy.
SessionLifecyclePolicy GetSessionLifecyclePolicy(std::string_view name);

}  // namespace korvid::provider
