#pragma once
// What each agent CLI can do, how messages reach it, and what a session switch does to an
// agent's history. Fixed tables, read from any task without a lock.
#include <string>
#include <string_view>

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

// Exact, case-sensitive lookups. An unknown name gets a record named after it that only allows
// image attachments and sends through the terminal.
Capabilities GetCapabilities(std::string_view name);
// An unknown name gets the "claude" policy.
SessionLifecyclePolicy GetSessionLifecyclePolicy(std::string_view name);

}  // namespace korvid::provider
