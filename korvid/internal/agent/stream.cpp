/*
 * Turns a line of stream-JSON into an event, and tool inputs and outputs into short texts for
 * display. A line has to pass the parse, the typed fields and the type list in turn; failing one
 * of them gives nullopt. The raw fields cut from the line can then go to the two summary builders,
 * which parse the JSON text again themselves. Nothing is kept between calls.
 */
#include "korvid/internal/agent/stream.h"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "common/json_raw.h"
#include "common/display_text.h"
#include "common/utf8.h"
#include "korvid/internal/watcher/claude_tool_summary.h"

namespace korvid::agent {

namespace json = common::json;
using common::utf8::TrimSpace;

namespace {

constexpr size_t kBashInputSummaryBytes = 100;
constexpr size_t kLongInputSummaryBytes = 80;   // the fallback field
constexpr size_t kResultSummaryBytes = 300;     // first lines of an unnamed tool's result
constexpr size_t kBashResultLines = 5;
constexpr size_t kResultLines = 3;

constexpr std::array<std::string_view, 16> kAcceptedTypes = {
    "init",           "user",           "result",          "system",
    "message",        "tool_use",       "assistant",       "tool_result",
    "message_stop",   "stream_event",   "message_start",   "control_request",
    "permission_prompt", "content_block_stop", "content_block_delta", "content_block_start",
};



}  // namespace

// The match is exact and case-sensitive, so an empty type is refused.
bool IsAcceptedStreamType(std::string_view type) {
  for (std::string_view t : kAcceptedTypes) {
    if (t == type) return true;
  }
  return false;
}

std::optional<StreamJSONEvent> StreamParser::TryParseStreamJSON(std::string_view line) const {
  std::string_view t = TrimSpace(line);
  // Plain text and JSON arrays are turned away here, before the cost of a parse.
  if (t.empty() || t.front() != '{') return std::nullopt;
  common::Result<json::Object> obj = json::ParseObject(t);
  if (!obj.ok()) return std::nullopt;
  StreamJSONEvent ev;
  json::Decoder d(*obj);
  d.Field("type", ev.Type)
      .Field("role", ev.Role)
      .Field("name", ev.Name)
      .Field("error", ev.Error)
      .Field("timestamp", ev.Timestamp)
      .Field("session_id", ev.SessionID);
  // A decode error refuses the whole line, so no caller sees a partly filled event.
  if (d.error()) return std::nullopt;
  if (!IsAcceptedStreamType(ev.Type)) return std::nullopt;
  // The raw fields are the line's own bytes: writing the parsed value back would change its
  // escapes and the digits of long numbers.
  std::optional<json::RawObject> raw = json::RawObject::Scan(t);
  if (!raw) return std::nullopt;
  // The fields are copies, so the event does not depend on the caller's line staying alive.
  auto rawField = [&](std::string_view key) { return std::string(raw->Find(key).value_or("")); };
  ev.Message = rawField("message");
  ev.Content = rawField("content");
  ev.Input = rawField("input");
  ev.Output = rawField("output");
  // Moved only now, because the decoder above reads from the same object.
  ev.Raw = std::move(*obj);
  return ev;
}

std::string StreamParser::BuildToolInputSummary(std::string_view name, std::string_view input) const {
  json::Object in;
  if (!input.empty()) {
    // Anything but an object leaves `in` empty: "null", "[1,2]" or broken JSON then ends at the
    // last return.
    if (common::Result<json::Value> v = json::Parse(input); v.ok() && v->is_object()) in = std::move(v->get_object());
  }
  // Every summary is one line: a value of several lines gives its first.
  auto val = [&](std::string_view key) {
    const json::Value* v = in.if_contains(key);
    if (v == nullptr || !v->is_string()) return std::string();
    return common::display::OneLine(v->get_string());
  };

  std::string s;
  // Asked first: a name it answers for never reaches the chain below, though an empty answer still
  // goes on to the fallback.
  if (std::optional<std::string> agentTool = watcher::claudeAgentToolSummary(name, in)) {
    s = std::move(*agentTool);
  } else if (name == "Glob") {
    s = val("pattern");
  } else if (name == "Grep") {
    // The prefix is added only to a real pattern; alone it would make s non-empty and keep the
    // fallback from running.
    if (std::string p = val("pattern"); !p.empty()) s = "pattern: " + p;
  } else if (name == "Read" || name == "Edit" || name == "Write") {
    s = val("file_path");
  } else if (name == "Bash") {
    s = common::display::CutMarked(val("command"), kBashInputSummaryBytes);
  } else if (name == "WebFetch") {
    s = val("url");
  } else if (name == "WebSearch") {
    s = val("query");
  } else if (name == "SendMessage") {
    std::string summary = val("summary"), to = val("to");
    if (!summary.empty() && !to.empty()) {
      s = fmt::format("-> {}: {}", to, summary);
    } else if (!summary.empty()) {
      s = summary;
    } else if (!to.empty()) {
      s = "-> " + to;
    }
  } else if (name == "NotebookEdit") {
    s = val("notebook_path");
  }
  if (!s.empty()) return s;

  // The input's keys in the order the CLI wrote them.
  for (const auto& kv : in) {
    // Numbers, nested values and empty strings are passed over: a Glob with only {"path":"/src"}
    // gives "/src".
    if (kv.value().is_string() && !kv.value().get_string().empty()) {
      return common::display::CutMarked(common::display::OneLine(kv.value().get_string()), kLongInputSummaryBytes);
    }
  }
  return name.empty() ? std::string() : std::string("…");
}

std::string StreamParser::BuildToolResultSummary(std::string_view name, std::string_view output) const {
  std::string t(TrimSpace(output));
  if (t.empty()) return "(no output)";
  // Output that is a JSON string is unwrapped, so its \n escapes become line breaks; text that
  // merely starts with a quote fails the parse and stays as it is.
  if (t.size() > 1 && t.front() == '"') {
    if (common::Result<json::Value> v = json::Parse(output); v.ok() && v->is_string()) {
      t = std::string(TrimSpace(std::string_view(v->get_string())));
    }
  }
  // These views point into t, which must not change from here on.
  std::vector<std::string_view> lines;
  std::string_view rest(t);
  for (;;) {
    size_t nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl);
    // Blank lines are dropped and not counted, while kept lines keep their indentation: "a\n\n b"
    // gives 2 lines, the second still indented.
    if (!TrimSpace(l).empty()) lines.push_back(l);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  const size_t n = lines.size();
  auto join = [&](size_t count) {
    std::string out;
    for (size_t i = 0; i < count && i < n; ++i) {
      if (i > 0) out.push_back('\n');
      out.append(lines[i]);
    }
    return out;
  };
  if (name == "Grep") return fmt::format("{} matches", n);
  if (name == "Read") return fmt::format("{} lines", n);
  if (name == "Bash") {
    if (n <= kBashResultLines) return join(n);
    return join(kBashResultLines) + fmt::format("\n... ({} lines total)", n);
  }
  if (name == "Edit" || name == "Write") return "done";
  // The cut comes before the total is added, so the total is never cut off: three lines of 120
  // bytes join to 362, are cut to 300, and then get their count.
  std::string out = common::display::CutMarked(join(kResultLines), kResultSummaryBytes);
  if (n > kResultLines) out += fmt::format("\n... ({} lines total)", n);
  return out;
}

// Built on first use; C++ makes that initialization thread-safe.
const StreamParser& DefaultStreamParser() {
  static const StreamParser parser;
  return parser;
}

}  // namespace korvid::agent
