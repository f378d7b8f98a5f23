#pragma once
// Claude print mode writes one JSON object a line ("stream-JSON"). StreamParser accepts the line
// types the daemon understands and renders the one-line summaries of tool calls and results.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace korvid::agent {

// One accepted stream-JSON line. The raw fields hold the value's bytes as the line has them:
// empty when the key is absent, "null" for a JSON null.
struct StreamJSONEvent {
  std::string Type;       // "type"
  std::string Role;       // "role"
  std::string Message;    // "message", raw
  std::string Content;    // "content", raw (a text or a list of content items)
  std::string Name;       // "name"
  std::string Input;      // "input", raw
  std::string Output;     // "output", raw
  std::string Error;      // "error"
  std::string Timestamp;  // "timestamp"
  std::string SessionID;  // "session_id"
  common::json::Object Raw;  // the whole line, every key
};

// Stateless; one shared instance serves every agent.
class StreamParser {
 public:
  std::optional<StreamJSONEvent> TryParseStreamJSON(std::string_view line) const;
  // Input and output are JSON texts (as in StreamJSONEvent's raw fields).
  std::string BuildToolInputSummary(std::string_view toolName, std::string_view input) const;
  std::string BuildToolResultSummary(std::string_view toolName, std::string_view output) const;
};

// The shared instance.
const StreamParser& DefaultStreamParser();

// Whether `type` is one of the accepted stream-JSON line types.
bool IsAcceptedStreamType(std::string_view type);

}  // namespace korvid::agent
