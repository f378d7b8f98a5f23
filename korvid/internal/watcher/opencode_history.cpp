/*
 * Turns tool calls into one bracketed line and a stored OpenCode session into conversation events.
 * The history reader collects the session's message rows first, then has readOpenCodeMessage read
 * each message with its parts, and puts the events of the parts before the event of the message
 * itself. The text helpers build on each other: a display name, plus a summary taken from the
 * input field that suits the tool, with a general list of fields to fall back on. Input that does
 * not parse costs the summary and is no error.
 */
#include "korvid/internal/watcher/opencode_history.h"

#include <fmt/format.h>

#include "common/display_text.h"
#include "common/fsutil.h"
#include "common/json.h"
#include "common/log.h"
#include "common/utf8.h"
#include "korvid/internal/watcher/opencode_shared.h"
#include "korvid/internal/watcher/opencode_watcher.h"

namespace korvid::watcher {

namespace json = common::json;

namespace {

constexpr size_t kBashSummaryBytes = 100;
constexpr size_t kPatternSummaryBytes = 60;
constexpr size_t kSummaryBytes = 80;

constexpr std::string_view kSessionMessagesSQL =
    "SELECT m.id, m.data FROM message m WHERE m.session_id = ? ORDER BY m.time_created ASC";

// A string value trimmed of white space and cut to its first line; any other type or a
// missing key is empty.
std::string field(const json::Object& in, std::string_view key) {
  const json::Value* v = in.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  const auto& s = v->get_string();
  // Trimming comes before the cut to one line, so a leading line break does not leave an empty
  // first line, and a trailing one does not count as further text.
  return common::display::OneLine(common::utf8::TrimSpace(std::string_view(s.data(), s.size())));
}

// The order of the keys is their priority. A key that is missing, blank or not a string is passed
// over: {"description":12,"prompt":"greet the user"} gives the prompt.
std::string firstOf(const json::Object& in, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    std::string v = field(in, k);
    if (!v.empty()) return v;
  }
  return {};
}

}  // namespace

std::string opencodeToolDisplayName(std::string_view tool) {
  // Ids match exactly, case included. The table is needed where a name has inner capitals: the
  // fallback below would turn "webfetch" into "Webfetch".
  static const std::pair<std::string_view, std::string_view> kNames[] = {
      {"bash", "Bash"},         {"edit", "Edit"},           {"task", "Task"},
      {"read", "Read"},         {"grep", "Grep"},           {"glob", "Glob"},
      {"write", "Write"},       {"webfetch", "WebFetch"},   {"todowrite", "TodoWrite"},
      {"websearch", "WebSearch"}, {"background_output", "BackgroundOutput"},
  };
  if (tool.empty()) return "Tool";
  for (const auto& [id, name] : kNames)
    if (id == tool) return std::string(name);
  // The first character upper-cased, also outside ASCII; the rest as it is.
  size_t i = 0;
  // Next moves i past the whole character, which may take several bytes: for "ölen" i becomes 2
  // and "len" is appended unchanged.
  char32_t first = common::utf8::Next(tool, i);
  // An id whose start cannot be decoded is returned as it came, not with a replacement character
  // in front.
  if (first == common::utf8::kReplacement) return std::string(tool);
  std::string out;
  common::utf8::Append(out, common::utf8::ToUpper(first));
  out.append(tool.substr(i));
  return out;
}

std::string buildOpenCodeToolSummary(std::string_view tool, std::string_view input) {
  json::Object in;
  // Empty, malformed or non-object input leaves `in` empty, so each lookup below misses and the
  // result is an empty summary.
  if (!input.empty()) {
    auto parsed = json::Parse(input);
    if (parsed.ok() && parsed->is_object()) in = std::move(parsed->get_object());
  }
  std::string v;
  if (tool == "bash") {
    v = field(in, "command");
    if (!v.empty()) return common::display::CutMarked(v, kBashSummaryBytes);
  } else if (tool == "glob") {
    v = field(in, "pattern");
    if (!v.empty()) return common::display::CutMarked(v, kPatternSummaryBytes);
  } else if (tool == "grep") {
    v = field(in, "pattern");
    // The prefix is added after the cut, so it does not count towards the pattern's 60 bytes.
    if (!v.empty()) return "pattern: " + common::display::CutMarked(v, kPatternSummaryBytes);
  } else if (tool == "read" || tool == "edit" || tool == "write") {
    v = firstOf(in, {"filePath", "file_path"});
    if (!v.empty()) return common::fs::Base(v);
  } else if (tool == "task") {
    v = firstOf(in, {"description", "prompt"});
    if (!v.empty()) return common::display::CutMarked(v, kSummaryBytes);
  } else if (tool == "webfetch" || tool == "websearch") {
    v = firstOf(in, {"url", "query"});
    if (!v.empty()) return common::display::CutMarked(v, kSummaryBytes);
  }
  // Reached by other tools and by those above whose own fields gave nothing: bash with a null
  // command shows its description. Here a path is kept whole, without Base, and a pattern is cut
  // at 80 bytes, not 60.
  v = firstOf(in, {"command", "filePath", "file_path", "pattern", "url", "query", "description", "prompt"});
  return v.empty() ? std::string() : common::display::CutMarked(v, kSummaryBytes);
}

std::string opencodeToolText(std::string_view tool, std::string_view input) {
  std::string name = opencodeToolDisplayName(tool);
  std::string summary = buildOpenCodeToolSummary(tool, input);
  if (summary.empty()) return fmt::format("[{}]", name);
  return fmt::format("[{}: {}]", name, summary);
}

std::string opencodeToolNameToInteractiveKind(std::string_view tool) {
  return tool == "question" ? "AskUserQuestion" : "";
}

common::Result<std::vector<ConversationEvent>> OpenCodeDBHistory(const std::string& sessionID) {
  std::vector<ConversationEvent> events;
  std::string path = FindOpenCodeDB();
  if (path.empty()) return events;
  auto db = ReadOnlyDB::Open(path);
  if (!db.ok()) return db.error();

  // Copying the rows out lets the statement be finalized at the end of the block, which ends its
  // read before readOpenCodeMessage gets the same connection.
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto st = Statement::Prepare(**db, kSessionMessagesSQL);
    if (!st.ok()) return st.error();
    if (common::Error e = st->BindText(1, sessionID)) return e;
    for (;;) {
      auto more = st->Next();
      if (!more.ok()) return more.error();
      if (!*more) break;
      auto id = st->Text(0);
      auto data = st->Text(1);
      if (id && data) rows.emplace_back(std::move(*id), std::move(*data));
    }
  }

  for (const auto& [id, data] : rows) {
    auto m = readOpenCodeMessage(**db, id, data);
    // A message that gives nothing, such as one whose data is not JSON, is left out together with
    // its parts; the rest of the session still loads.
    if (!m) continue;
    for (auto& sub : m->subs) {
      ConversationEvent ev;
      ev.Role = m->role;
      ev.Text = std::move(sub.text);
      // Joining both ids, as in "b:b4", keeps a part's event apart from the event of its message,
      // which has the bare id.
      ev.MsgID = m->id + ":" + sub.partID;
      ev.Kind = sub.kind;
      ev.ToolName = std::move(sub.toolName);
      ev.ToolUseID = std::move(sub.toolUseID);
      ev.ToolUseInput = std::move(sub.toolInput);
      events.push_back(std::move(ev));
    }
    // Without text or a tool name the message gets no event of its own, though the events of its
    // parts stay. The tool goes into ToolUseName here, while part events fill ToolName.
    if (!m->text.empty() || !m->toolName.empty()) {
      ConversationEvent ev;
      ev.Role = m->role;
      ev.Text = std::move(m->text);
      ev.MsgID = m->id;
      ev.ToolUseName = std::move(m->toolName);
      ev.ToolUseID = std::move(m->toolUseID);
      ev.ToolUseInput = std::move(m->toolInput);
      events.push_back(std::move(ev));
    }
  }
  common::Logf("[OpenCodeDB] Loaded {} events for session {}", events.size(), sessionID);
  return events;
}

}  // namespace korvid::watcher
