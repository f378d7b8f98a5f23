/*
 * Turns each rollout line, a JSON object, into at most one conversation event. parseLine chooses a
 * handler by the outer type: a turn context only moves the current turn id, an event message moves
 * it too and may give a bare status, and a response item becomes a message, thinking, a tool call
 * or a tool result. A call has to be fed before its output, because the call stores its tool name
 * under the trimmed call id and the output looks it up there, both for its label and to decide
 * whether it is hidden. LoadCodexJSONLHistory runs one reader over a whole file for that reason.
 */
#include "korvid/internal/watcher/codex_lines.h"

#include "common/display_text.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/utf8.h"
#include "korvid/internal/watcher/claude_lines_util.h"

namespace korvid::watcher {

namespace json = common::json;
using common::utf8::TrimSpace;

namespace {

// Counted in bytes, so a summary in a multi-byte script holds fewer than 60 characters.
constexpr size_t kCodexSummaryBytes = 60;

// Response items that carry nothing to show and are passed over without a log line.
bool isQuietResponseItem(std::string_view type) {
  // Listing a type here only silences its log line; a type with a branch in parseResponseItem
  // never gets as far as this check.
  return type == "ghost_snapshot" || type == "local_shell_call" || type == "compaction" ||
         type == "image_generation_call";
}

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// Openings of the user-role messages Codex writes into a session itself.
constexpr std::string_view kInjectedUserOpenings[] = {
    "<environment_context>",
    "<user_instructions>",
    "<turn_aborted>",
    "# AGENTS.md instructions for ",
};

// The file lines of an apply_patch text.
constexpr std::string_view kPatchFileMarkers[] = {"*** Add File: ", "*** Update File: ", "*** Delete File: ",
                                                  "*** Move to: "};
constexpr std::string_view kThinkingSeparator = "\n\n";

// "Add File: index.html, Update File: src/a.ts" for the files a patch touches; empty when it
// names none.
std::string patchFiles(std::string_view patch) {
  std::string out;
  while (!patch.empty()) {
    size_t nl = patch.find('\n');
    std::string_view line = patch.substr(0, nl);
    // The last line may have no newline. Emptying the view then ends the loop; npos + 1 would wrap
    // to 0 and hand the same text back forever.
    patch = nl == std::string_view::npos ? std::string_view() : patch.substr(nl + 1);
    for (std::string_view marker : kPatchFileMarkers) {
      if (!line.starts_with(marker)) continue;
      std::string_view path = TrimSpace(line.substr(marker.size()));
      if (path.empty()) break;
      if (!out.empty()) out += ", ";
      // Keeps the marker's closing space: the 14 bytes of "*** Add File: " give the 10 bytes "Add
      // File: ", and the path follows directly.
      out.append(marker.substr(4, marker.size() - 4));  // without the leading "*** "
      out.append(path);
      break;
    }
  }
  return out;
}

// The text of a reasoning item's summary: a list of texts, or of objects holding `text`.
std::string reasoningSummary(const json::Array& items) {
  std::string out;
  for (const json::Value& item : items) {
    std::string t;
    if (item.is_string()) {
      t = std::string(item.get_string());
    } else if (item.is_object()) {
      t = json::GetString(item.get_object(), "text");
    }
    // Blank parts, and items that are neither string nor object, are dropped before the separator
    // is added, so they leave no gap in the text.
    std::string_view tt = TrimSpace(t);
    if (tt.empty()) continue;
    if (!out.empty()) out += kThinkingSeparator;
    out.append(tt);
  }
  return out;
}

// The text inside an output that is itself a JSON record of "output" and "metadata" (as
// apply_patch answers); nullopt for any other output.
std::optional<std::string> wrappedOutput(std::string_view output) {
  // Spares ordinary output the parse. The first byte is enough to go by because parseResponseItem
  // trims the output beforehand.
  if (!output.starts_with('{')) return std::nullopt;
  common::Result<json::Object> obj = json::ParseObject(output);
  if (!obj.ok()) return std::nullopt;
  // An "output" that is not a string counts as absent, so {"output":7} is shown whole.
  std::optional<std::string> inner = json::GetStringOpt(*obj, "output");
  if (!inner) return std::nullopt;
  // Any further key marks the JSON as the tool's own result: {"output":"x","other":1} stays as it
  // is. "metadata" may be missing.
  for (const auto& kv : *obj) {
    if (kv.key() != "output" && kv.key() != "metadata") return std::nullopt;
  }
  return trimmed(*inner);
}

// exec_command's output opens with a header of its own ("Chunk ID: ...", "Wall time: ...",
// "Process exited with code 0", ... "Output:"); the command's output is what follows. Text
// whose lines before "Output:" are not all such header lines is left alone, and so is a header
// with no output after it, whose exit line is then all there is to show.
std::optional<std::string> execOutputBody(std::string_view output) {
  static constexpr std::string_view kHeaderKeys[] = {"Chunk ID:", "Wall time:", "Process exited with code",
                                                     "Process running with session ID", "Original token count:"};
  size_t at = 0;
  for (bool first = true;; first = false) {
    size_t nl = output.find('\n', at);
    // A header needs a line after it. Trimmed text ending in "\nOutput:" has no newline left to
    // find here, so it is returned whole, exit line included.
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view line = output.substr(at, nl - at);
    // With CRLF line ends the comparison below would otherwise see "Output:\r" and miss it.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = nl + 1;
    if (line == "Output:") {
      // No header line came before it, so "Output:\nok" is taken as the command's own text.
      if (first) return std::nullopt;
      std::string body = trimmed(output.substr(at));
      if (body.empty()) return std::nullopt;
      return body;
    }
    bool header = false;
    for (std::string_view k : kHeaderKeys) header = header || line.starts_with(k);
    // One line of another kind, even a blank one, leaves the whole text uncut.
    if (!header) return std::nullopt;
  }
}

// A response item as far as it is read. `summary` is not read at all: it is unused and
// current CLIs write it as a list of objects.
struct ResponseItem {
  std::string type, role, name, arguments, callID, output;
  // Points into the payload, as `summary` does, so the item must not outlive the object it was
  // decoded from. Null when absent.
  const json::Array* content = nullptr;
  std::string input;  // patch text of a custom tool call
  std::string query;  // action.query of a web search
  const json::Array* summary = nullptr;  // of a reasoning item
};

// The text of an output given as a list of items: the text items, one per line.
common::Error outputItemsText(const json::Array& items, std::string& out) {
  for (const json::Value& item : items) {
    if (!item.is_object()) continue;
    std::optional<std::string> t = json::GetStringOpt(item.get_object(), "text");
    if (!t) continue;
    // Two text items "a" and "b" give "a\nb"; items without a string `text` add no empty line.
    if (!out.empty()) out.push_back('\n');
    out += *t;
  }
  return {};
}

bool decodeResponseItem(const json::Object& p, ResponseItem& r) {
  json::Decoder d(p);
  // One field of the wrong kind, such as a role of 5, rejects the whole item, while a missing
  // field just stays empty.
  d.Field("type", r.type).Field("role", r.role).Field("name", r.name).Field("arguments", r.arguments);
  d.Field("call_id", r.callID);
  d.Custom("content", [&](const json::Value& v) -> common::Error {
    if (!v.is_array()) return common::Errorf("content: cannot decode {} into a list", json::TypeName(v));
    r.content = &v.get_array();
    return {};
  });
  d.Custom("output", [&](const json::Value& v) -> common::Error {
    if (v.is_string()) {
      r.output = std::string(v.get_string());
      return {};
    }
    if (v.is_array()) return outputItemsText(v.get_array(), r.output);
    return common::Errorf("output: cannot decode {} into a string", json::TypeName(v));
  });
  if (d.error()) return false;
  // These three are read outside the decoder, so an unexpected kind leaves them empty or null
  // instead of rejecting the item. A reasoning item whose summary is a plain string still gives a
  // thinking event.
  r.input = json::GetString(p, "input");
  if (const json::Object* action = json::GetObject(p, "action")) r.query = json::GetString(*action, "query");
  r.summary = json::GetArray(p, "summary");
  return true;
}

ConversationEvent statusOnly(AgentStatus s) {
  ConversationEvent ev;
  ev.StatusChange = s;
  return ev;
}

}  // namespace

// Trims the id just as the storing side does, so " h1" finds the name kept under "h1".
std::string CodexLineReader::CallName(const std::string& callID) const {
  auto it = callNames.find(trimmed(callID));
  return it == callNames.end() ? std::string() : it->second;
}

std::optional<ConversationEvent> CodexLineReader::parseLine(std::string_view line) {
  common::Result<json::Object> parsed = json::ParseObject(line);
  if (!parsed.ok()) return std::nullopt;
  std::string type;
  json::Decoder d(*parsed);
  d.Field("type", type);
  if (d.error()) return std::nullopt;
  // Other kinds leave before the payload is looked up, which lets the last return below take
  // response_item for granted.
  if (type != "turn_context" && type != "event_msg" && type != "response_item") return std::nullopt;
  // Read in place: a payload can hold megabytes of tool output.
  const json::Value* payload = d.Find("payload");
  if (payload == nullptr || !payload->is_object()) return std::nullopt;
  const json::Object& p = payload->get_object();
  if (type == "turn_context") return parseTurnContext(p);
  if (type == "event_msg") return parseEventMsg(p);
  return parseResponseItem(p);
}

std::optional<ConversationEvent> CodexLineReader::parseTurnContext(const json::Object& payload) {
  std::string turnID;
  json::Decoder d(payload);
  d.Field("turn_id", turnID);
  // A context without an id keeps the previous turn id rather than clearing it.
  if (!d.error() && !turnID.empty()) currentTurnID = turnID;
  return std::nullopt;
}

std::optional<ConversationEvent> CodexLineReader::parseEventMsg(const json::Object& payload) {
  std::string type, turnID;
  bool turnAborted = false;
  json::Decoder d(payload);
  d.Field("type", type).Field("turn_id", turnID).Field("turn_aborted", turnAborted);
  if (d.error()) return std::nullopt;
  // Done before the type is examined, so an event that shows nothing, such as token_count, still
  // moves the turn id.
  if (!turnID.empty()) currentTurnID = turnID;
  if (type == "task_started") return statusOnly(AgentStatus::Working);
  if (type == "task_complete" || type == "turn_aborted") return statusOnly(AgentStatus::Standby);
  return std::nullopt;
}

std::optional<ConversationEvent> CodexLineReader::parseResponseItem(const json::Object& payload) {
  ResponseItem r;
  if (!decodeResponseItem(payload, r)) return std::nullopt;
  if (r.type == "message") {
    std::string role = trimmed(r.role);
    if (role != "user" && role != "assistant") return std::nullopt;
    std::string text;
    if (r.content != nullptr) {
      // Joined with no separator: items "ab" and "cd" give "abcd".
      for (const json::Value& item : *r.content) text += extractCodexContentText(item);
    }
    std::string t = trimmed(text);
    if (t.empty()) return std::nullopt;
    // Applies to the user role only; an assistant message that opens the same way is shown.
    if (role == "user" && IsCodexInjectedUserText(t)) return std::nullopt;
    ConversationEvent ev;
    ev.Role = role;
    ev.Text = std::move(t);
    // A finished message puts the agent on standby; a tool call on a later line sets it back to
    // working.
    if (role == "assistant") ev.StatusChange = AgentStatus::Standby;
    return ev;
  }
  if (r.type == "reasoning") {
    ConversationEvent ev;
    ev.Role = "assistant";
    ev.Kind = "thinking";
    // The event is returned even when the summary is missing or blank, with empty text.
    if (r.summary != nullptr) ev.Text = reasoningSummary(*r.summary);
    return ev;
  }
  if (r.type == "function_call" || r.type == "custom_tool_call") {
    std::string name = trimmed(r.name);
    if (name.empty()) return std::nullopt;
    std::string callID = trimmed(r.callID);
    // Must come before the housekeeping return below: the output of a hidden call is recognised by
    // this name. A repeated id takes the later name.
    if (!callID.empty()) callNames[callID] = name;
    json::Object args;
    if (!r.arguments.empty()) {
      common::Result<json::Object> a = json::ParseObject(r.arguments);
      if (a.ok()) {
        args = std::move(*a);
      } else {
        // Not fatal: `args` stays empty, the summary falls back to the tool name, and the raw
        // arguments still go into the event.
        common::Logf("[CodexWatcher] Failed to parse arguments: {}", a.error());
      }
    } else if (!r.input.empty()) {
      // A custom tool call (apply_patch) carries its text in `input` instead.
      args["input"] = r.input;
    }
    if (isCodexHousekeepingToolName(name)) return std::nullopt;
    std::string summary = buildCodexToolSummary(name, args);
    if (summary.empty()) summary = name;
    // The id goes in as written, spaces included; only the lookup in callNames works on the
    // trimmed form.
    ConversationEvent ev = ToolUseEvent(name, r.callID, r.arguments);
    // Built before the summary is moved away on the next line.
    ev.Text = fmt::format("[{}: {}]", name, summary);
    ev.ToolSummary = std::move(summary);
    ev.StatusChange = AgentStatus::Working;
    return ev;
  }
  if (r.type == "function_call_output" || r.type == "custom_tool_call_output") {
    std::string output = trimmed(r.output);
    if (output.empty()) return std::nullopt;
    std::string toolName;
    if (std::string callID = trimmed(r.callID); !callID.empty()) toolName = CallName(callID);
    // Judged on the output as received, before any unwrapping changes it.
    if (isCodexHousekeepingOutput(toolName, output)) return std::nullopt;
    // Works from the outside in: the JSON record goes first, so a header inside its text can be
    // cut next. An empty inner text keeps the record, so there is still something to show.
    if (std::optional<std::string> inner = wrappedOutput(output); inner && !inner->empty()) output = std::move(*inner);
    if (std::optional<std::string> body = execOutputBody(output)) output = std::move(*body);
    ConversationEvent ev;
    ev.Role = "assistant";
    ev.Text = std::move(output);
    // Output of a call never seen stays plain assistant text with no kind. Tested before the name
    // is moved on the next line.
    if (!toolName.empty()) ev.Kind = "tool_result";
    ev.ToolName = std::move(toolName);
    return ev;
  }
  if (r.type == "web_search_call") {
    std::string query = trimmed(r.query);
    if (query.empty()) query = "web search";
    ConversationEvent ev = ToolUseEvent("web_search", r.callID, "");
    ev.Text = fmt::format("[web_search: {}]", query);
    ev.ToolSummary = std::move(query);
    ev.StatusChange = AgentStatus::Working;
    return ev;
  }
  if (!isQuietResponseItem(r.type)) {
    common::Logf("[CodexWatcher] Ignoring unsupported response_item type={} turn={}", common::gofmt::Quote(r.type),
                 common::gofmt::Quote(currentTurnID));
  }
  return std::nullopt;
}

std::string extractCodexContentText(const json::Value& item) {
  if (!item.is_object()) return {};
  const json::Object& o = item.get_object();
  // A `text` that is no string counts as missing: {"text":5,"content":{"text":"d"}} gives "d".
  if (std::optional<std::string> t = json::GetStringOpt(o, "text")) return *t;
  if (const json::Object* c = json::GetObject(o, "content")) return json::GetString(*c, "text");
  return {};
}

std::string buildCodexToolSummary(std::string_view name, const json::Object& args) {
  auto str = [&](std::string_view key) { return json::GetString(args, key); };
  // Reduced to one line first, so the byte limit applies to what is shown.
  auto line = [](std::string_view s) { return CutBytes(common::display::OneLine(s), kCodexSummaryBytes); };
  // Trimming first matters for a command that starts with a newline, whose first line would
  // otherwise be blank.
  auto trimmedLine = [&](std::string_view s) { return line(TrimSpace(s)); };
  if (name == "read_file" || name == "write_file") return BaseName(str("path"));
  if (name == "apply_patch") {
    std::optional<std::string> patch = json::GetStringOpt(args, "patch");
    if (!patch) patch = json::GetStringOpt(args, "input");
    if (!patch) return {};
    // The file list is cut too: "Add File: " plus a 70-byte path keeps 50 bytes of the path.
    if (std::string files = patchFiles(*patch); !files.empty()) return CutBytes(files, kCodexSummaryBytes);
    return line(*patch);
  }
  if (name == "update_plan") {
    const json::Array* plan = json::GetArray(args, "plan");
    // front() needs a non-empty list. The first step is used whatever its status.
    if (plan == nullptr || plan->empty() || !plan->front().is_object()) return {};
    return trimmedLine(json::GetString(plan->front().get_object(), "step"));
  }
  if (name == "exec_command") return trimmedLine(str("cmd"));
  if (name == "shell_command") return trimmedLine(str("command"));
  if (name == "shell") {
    // Here the command is a list of words, and a plain string gives no summary. The words are
    // joined without quoting, for display only.
    const json::Array* words = json::GetArray(args, "command");
    if (words == nullptr) return {};
    std::string joined;
    for (const json::Value& w : *words) {
      if (!w.is_string()) continue;
      if (!joined.empty()) joined.push_back(' ');
      joined.append(w.get_string().data(), w.get_string().size());
    }
    return trimmedLine(joined);
  }
  return {};
}

bool IsCodexInjectedUserText(std::string_view text) {
  std::string_view t = TrimSpace(text);
  // Only the opening counts, so a user asking about "<environment_context>" in mid-sentence is
  // still shown.
  for (std::string_view opening : kInjectedUserOpenings) {
    if (t.starts_with(opening)) return true;
  }
  return false;
}

bool isCodexHousekeepingToolName(std::string_view name) { return IsCodexHousekeepingTool(TrimSpace(name)); }

bool isCodexHousekeepingOutput(std::string_view toolName, std::string_view output) {
  if (isCodexHousekeepingToolName(toolName)) return true;
  std::string_view t = TrimSpace(output);
  if (!t.starts_with('{')) return false;
  common::Result<json::Object> obj = json::ParseObject(t);
  // Without the empty test "{}" would pass the loop below and be hidden.
  if (!obj.ok() || obj->empty()) return false;
  for (const auto& kv : *obj) {
    if (kv.key() != "status" && kv.key() != "submission_id") return false;
  }
  return true;
}

HistoryLoad LoadCodexJSONLHistory(const std::string& path) {
  HistoryLoad out;
  CodexLineReader reader;
  // Events gathered before a read error stay in the result beside it.
  out.Err = ReadJSONLLines(path, [&](std::string_view line) {
    if (std::optional<ConversationEvent> ev = reader.parseLine(line)) out.Events.push_back(std::move(*ev));
  });
  return out;
}

}  // namespace korvid::watcher
