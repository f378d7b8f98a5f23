#include "korvid/internal/agent/normalize.h"

#include "common/utf8.h"
#include "korvid/internal/agent/payloads.h"

namespace korvid::agent {

namespace {

bool isWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

// ^\[(\w+)(?::|\]|\s|$) with ASCII \w and \s. Every byte tested is ASCII, and no byte of a
// multi-byte UTF-8 character is ASCII, so walking bytes here is walking code points.
std::optional<std::string> inferToolNameFromText(std::string_view text) {
  std::string_view t = common::utf8::TrimSpace(text);
  if (t.empty() || t.front() != '[') return std::nullopt;
  size_t i = 1;
  while (i < t.size() && isWordByte(t[i])) ++i;
  if (i == 1) return std::nullopt;
  if (i < t.size() && t[i] != ':' && t[i] != ']' && !isPatternSpace(t[i])) return std::nullopt;
  return std::string(t.substr(1, i - 1));
}

std::optional<EventData> NormalizeWatcherEvent(std::string_view sessionID, const watcher::ConversationEvent& ev) {
  auto setStatus = [&](EventData& m) {
    if (ev.StatusChange) m[keys::kStatusChange] = watcher::AgentStatusText(*ev.StatusChange);
  };
  if (!ev.ToolUseName.empty()) {
    if (std::optional<InteractiveToolUse> it = ParseInteractiveToolUse(ev.ToolUseName, ev.ToolUseID, ev.ToolUseInput)) {
      EventData m;
      m[keys::kRole] = "assistant";
      m[keys::kRaw] = false;
      m[keys::kKind] = it->Kind;
      if (!sessionID.empty()) m[keys::kSessionID] = sessionID;
      m[PayloadKeyForKind(it->Kind)] = it->PayloadObject();
      setStatus(m);
      return m;
    }
  }
  // Without text or a tool an event is a status, never a message, whatever role it names.
  if (ev.Text.empty() && ev.Kind.empty() && ev.ToolName.empty() && ev.ToolSummary.empty()) return std::nullopt;
  EventData m;
  m[keys::kRole] = ev.Role;
  m[keys::kText] = ev.Text;
  m[keys::kRaw] = false;
  if (!ev.Kind.empty()) m[keys::kKind] = ev.Kind;
  if (!ev.ToolName.empty()) m[keys::kToolName] = ev.ToolName;
  // What the user typed, or a note of the CLI's, is never a tool call, brackets or not.
  const bool mayBeToolCall = ev.Role != "user" && ev.Role != "system";
  if (ev.Kind.empty() && ev.ToolName.empty() && mayBeToolCall) {
    if (std::optional<std::string> name = inferToolNameFromText(ev.Text)) {
      m[keys::kKind] = kinds::kToolUse;
      m[keys::kToolName] = *name;
    }
  }
  if (!ev.ToolSummary.empty()) m[keys::kToolSummary] = ev.ToolSummary;
  if (!ev.MsgID.empty()) m[keys::kMsgID] = ev.MsgID;
  if (!sessionID.empty()) m[keys::kSessionID] = sessionID;
  setStatus(m);
  return m;
}

}  // namespace korvid::agent
