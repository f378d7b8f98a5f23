#pragma once
// The fields of a Claude transcript line that its events are made of, read two ways: by a scanner
// that decodes only those fields and passes over every other value (a tool result's text, most of
// a large transcript, is checked but never unescaped or copied), and from the parsed document. The
// scanner declines whatever it does not read exactly as the document reads it (a key in another
// case or given twice, a field of another type, a lone surrogate escape, Codex lines, deep
// nesting, anything malformed); the caller then parses the line.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace korvid::watcher {

// One element of message.content that is an object.
struct ClaudeBlock {
  enum class Type : uint8_t { Text, ToolUse, ToolResult, Other };
  Type type = Type::Other;
  std::optional<std::string> text;  // a text block's "text", when it is text
  std::optional<std::string> name;  // a tool call's "name", when it is text
  common::json::Object input;       // a tool call's "input"; empty when absent or no object
  std::string id;                   // a tool call's "id" ("" unless text)
  std::string toolUseID;            // a tool result's "tool_use_id" ("" unless text)

  bool operator==(const ClaudeBlock&) const = default;
};

struct ClaudeLineFields {
  enum class Content : uint8_t { Absent, Text, Blocks, Other };
  std::string type, subtype, content;  // content: a system line's body
  bool hasMessage = false;
  std::string role, stopReason;
  Content messageContent = Content::Absent;  // null counts as absent
  std::string contentText;                   // when Text
  std::vector<ClaudeBlock> blocks;           // when Blocks: the elements that are objects
  // Lines the CLI writes into the user's role itself (caveats, hook feedback, summaries).
  bool cliWritten = false;

  bool operator==(const ClaudeLineFields&) const = default;
};

// The line kinds of a Codex rollout, which the Codex message reader takes.
bool IsCodexLineKind(std::string_view type);

// The fields by the scanner; nothing when it declines.
std::optional<ClaudeLineFields> ScanClaudeLine(std::string_view line);

// The fields of a parsed line; nothing when they do not decode (the line may be Codex's).
std::optional<ClaudeLineFields> ClaudeLineFieldsOf(const common::json::Object& line);

}  // namespace korvid::watcher
