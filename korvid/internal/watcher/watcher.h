#pragma once
// What every session watcher shares with the agent manager: the event record, the status hint,
// the watcher and session-provider interfaces and the package-wide settings.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/lines.h"
#include "common/timefmt.h"

namespace korvid::watcher {

using namespace std::chrono_literals;

// Package-wide settings.
constexpr size_t kLineBufferInitial = common::kLineBufferInitial;  // 1 MiB
constexpr size_t kLineBufferMax = common::kLineBufferMax;          // 10 MiB
constexpr size_t kActivityTailBytes = 8192;                        // last activity of a file
constexpr size_t kFingerprintTailBytes = 65536;                    // pane fingerprints
constexpr auto kFilePollInterval = 2s;                             // Claude and Codex
constexpr auto kDBPollInterval = 3s;                               // OpenCode and Hermes

// Codex tools whose calls and outputs are never shown.
bool IsCodexHousekeepingTool(std::string_view name);

// Status hint of an event: "working" (busy) or "standby" (idle).
enum class AgentStatus { Working, Standby };
std::string_view AgentStatusText(AgentStatus s);

// One finding of a watcher, passed by value to the callback.
struct ConversationEvent {
  std::string Role;
  std::string Text;
  std::string ToolSummary;
  std::optional<AgentStatus> StatusChange;
  std::string MsgID;
  std::string Kind;  // "", "tool_use", "tool_result", "thinking"
  std::string ToolName;
  std::string ToolUseName;
  std::string ToolUseID;
  std::string ToolUseInput;  // JSON text
  // Set when the CLI has begun (true) or stopped (false) showing a permission prompt.
  std::optional<bool> PermissionPrompt;
};

// A tool call as every reader gives it: the assistant's, of kind "tool_use", under its name
// (also as the name the interactive parser reads). Text and summary are the reader's.
ConversationEvent ToolUseEvent(std::string_view name, std::string id, std::string input);

struct SessionCandidate {
  std::string SessionID;  // file base name without ".jsonl"
  std::string JSONLPath;
  common::SysTime LastActivity{};
};

struct AuthoritativeResult {
  bool Handled = false;
  std::string Path;  // with Handled: the file to switch to, or empty to stay
};

using EventCallback = std::function<void(ConversationEvent)>;
// Receives the new session's file path (Claude, Codex) or session id (OpenCode, Hermes).
using SessionSwitchCallback = std::function<void(const std::string&)>;

// Callbacks run one at a time, on the polling task (or the task in Start), with no lock of the
// watcher held.
class SessionWatcher {
 public:
  virtual ~SessionWatcher() = default;
  virtual void SetSkipExisting(bool skip) = 0;
  // Where a history read just before stopped, to start there in place of the end: what was
  // written since is delivered, not lost. Only transcript files have offsets.
  virtual void SetStartOffset(uint64_t /*offset*/) {}
  // Starts the polling task; file watchers poll once on the caller's task first.
  virtual common::Error Start() = 0;
  // Asks the polling task to end; any number of times, also before Start. No callback starts
  // once it has returned: called from another task, it waits for a callback under way, so the
  // caller must not hold a lock that the callbacks take. From inside a callback it returns at once.
  virtual void Stop() = 0;
};

// Offered by the Claude, Codex and OpenCode watchers: skip everything the source holds now.
// Nothing read before the call is delivered after it returns; like Stop it waits for a callback
// under way (at once from inside one), so the caller must not hold a lock that the callbacks take.
class OffsetResetter {
 public:
  virtual ~OffsetResetter() = default;
  virtual void ResetOffset() = 0;
};

class SessionProvider {
 public:
  virtual ~SessionProvider() = default;
  virtual AuthoritativeResult AuthoritativeFile(int pid, const std::string& workDir, const std::string& currentPath) = 0;
  virtual std::vector<SessionCandidate> ListCandidates(const std::string& workDir) = 0;
};

}  // namespace korvid::watcher
