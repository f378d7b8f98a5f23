#include "korvid/internal/watcher/claude_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/fsutil.h"
#include "common/gofmt.h"
#include "common/lines.h"
#include "common/log.h"
#include "common/utf8.h"
#include "korvid/internal/watcher/claude_lines_util.h"

namespace korvid::watcher {

namespace json = common::json;
using common::utf8::TrimSpace;

namespace {

constexpr size_t kBashSummaryBytes = 60;

constexpr std::string_view kStdoutOpen = "<local-command-stdout>";
constexpr std::string_view kStdoutClose = "</local-command-stdout>";
constexpr std::string_view kStderrOpen = "<local-command-stderr>";
constexpr std::string_view kStderrClose = "</local-command-stderr>";

// The fields of a transcript line that matter; the rest of the line is ignored.
struct ClaudeLine {
  std::string type;
  std::string subtype;
  std::string content;
  bool hasMessage = false;
  std::string role;
  const json::Value* messageContent = nullptr;  // points into the parsed line
  std::string stopReason;
};

bool decodeClaudeLine(const json::Object& obj, ClaudeLine& out) {
  json::Decoder d(obj);
  d.Field("type", out.type).Field("subtype", out.subtype).Field("content", out.content);
  d.Custom("message", [&](const json::Value& v) -> common::Error {
    if (!v.is_object()) return common::Errorf("message: cannot decode {} into a record", json::TypeName(v));
    const json::Object& m = v.get_object();
    json::Decoder md(m);
    md.Field("role", out.role).Field("stop_reason", out.stopReason);
    if (md.error()) return md.error();
    const json::Value* c = md.Find("content");
    if (c != nullptr && !c->is_null()) out.messageContent = c;
    out.hasMessage = true;
    return {};
  });
  return !d.error();
}

// Between the first `open` and a `close` after it, trimmed; nullopt when the pair is missing.
std::optional<std::string> between(std::string_view s, std::string_view open, std::string_view close) {
  size_t a = s.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  size_t from = a + open.size();
  size_t b = s.find(close, from);
  if (b == std::string_view::npos) return std::nullopt;
  return std::string(TrimSpace(s.substr(from, b - from)));
}

bool isLocalCommandOutput(std::string_view text) {
  std::string_view t = TrimSpace(text);
  return t.starts_with(kStdoutOpen) || t.starts_with(kStderrOpen);
}

ConversationEvent toolCallEvent(const std::string& name, const json::Object* input, const json::Object& block,
                                bool assistantLine) {
  static const json::Object kEmpty;
  const json::Object& in = input != nullptr ? *input : kEmpty;
  ConversationEvent ev;
  ev.Role = "assistant";
  ev.Kind = "tool_use";
  ev.ToolName = name;
  ev.ToolUseName = name;
  ev.ToolUseID = json::GetString(block, "id");
  ev.ToolUseInput = json::Marshal(json::Value(in));
  std::string summary = buildToolSummary(name, in);
  if (!summary.empty()) {
    ev.Text = fmt::format("[{}: {}]", name, summary);
    ev.ToolSummary = std::move(summary);
  } else if (std::string cmd = json::GetString(in, "command"); !cmd.empty()) {
    ev.Text = fmt::format("[{}: {}]", name, cmd);
  } else {
    ev.Text = fmt::format("[{}]", name);
  }
  if (assistantLine) ev.StatusChange = AgentStatus::Working;
  return ev;
}

std::vector<ConversationEvent> eventsOfBlocks(const ClaudeLine& l, const json::Array& blocks) {
  std::vector<ConversationEvent> out;
  const bool assistant = l.type == "assistant";
  std::string pending;
  auto flush = [&] {
    if (TrimSpace(pending).empty()) return;
    ConversationEvent ev;
    ev.Role = l.role;
    ev.Text = pending;
    if (assistant) {
      if (l.stopReason.empty()) {
        ev.StatusChange = AgentStatus::Working;
      } else if (l.stopReason == "end_turn") {
        ev.StatusChange = AgentStatus::Standby;
      }
    }
    out.push_back(std::move(ev));
  };
  for (const json::Value& bv : blocks) {
    if (!bv.is_object()) continue;
    const json::Object& block = bv.get_object();
    std::string btype = json::GetString(block, "type");
    if (btype == "text") {
      if (const json::Value* t = json::Get(block, "text"); t != nullptr && t->is_string()) {
        pending.append(t->get_string().data(), t->get_string().size());
      }
    } else if (btype == "tool_use") {
      flush();
      if (std::optional<std::string> name = json::GetStringOpt(block, "name")) {
        out.push_back(toolCallEvent(*name, json::GetObject(block, "input"), block, assistant));
      }
      pending.clear();
    }
  }
  flush();
  return out;
}

}  // namespace

std::vector<ConversationEvent> parseLineEvents(std::string_view line) {
  std::vector<ConversationEvent> out;
  common::Result<json::Object> parsed = json::ParseObject(line);
  ClaudeLine l;
  if (!parsed.ok() || !decodeClaudeLine(*parsed, l)) {
    if (std::optional<ConversationEvent> ev = parseCodexLine(line)) out.push_back(std::move(*ev));
    return out;
  }
  if (l.type == "response_item" || l.type == "event_msg" || l.type == "session_meta" || l.type == "turn_context") {
    if (std::optional<ConversationEvent> ev = parseCodexObject(*parsed)) out.push_back(std::move(*ev));
    return out;
  }
  if (l.type == "system") {
    if (l.subtype == "local_command") {
      if (std::optional<ConversationEvent> ev = parseLocalCommandContent(l.content)) out.push_back(std::move(*ev));
    } else if (l.subtype == "turn_duration") {
      // Current CLIs leave stop_reason null and mark the end of a turn with this line.
      ConversationEvent ev;
      ev.StatusChange = AgentStatus::Standby;
      out.push_back(std::move(ev));
    }
    return out;
  }
  if (l.type != "user" && l.type != "assistant") return out;
  if (l.messageContent == nullptr) return out;
  if (l.messageContent->is_string()) {
    std::string_view text(l.messageContent->get_string().data(), l.messageContent->get_string().size());
    if (l.type == "user" && isLocalCommandOutput(text)) {
      if (std::optional<ConversationEvent> ev = parseLocalCommandContent(text)) {
        out.push_back(std::move(*ev));
        return out;
      }
    }
    ConversationEvent ev;
    ev.Role = l.role;
    ev.Text = std::string(text);
    out.push_back(std::move(ev));
  } else if (l.messageContent->is_array()) {
    out = eventsOfBlocks(l, l.messageContent->get_array());
  } else {
    return out;
  }
  if (l.type == "user") {
    for (ConversationEvent& ev : out) {
      if (ev.Role == "user") ev.StatusChange = AgentStatus::Standby;
    }
  }
  return out;
}

std::optional<ConversationEvent> parseLocalCommandContent(std::string_view content) {
  std::optional<std::string> text = between(content, kStdoutOpen, kStdoutClose);
  if (text) {
    if (text->empty()) *text = "Local command completed";
  } else {
    text = between(content, kStderrOpen, kStderrClose);
    if (!text) return std::nullopt;
    if (text->empty()) *text = "Local command failed";
  }
  ConversationEvent ev;
  ev.Role = "assistant";
  ev.Text = std::move(*text);
  ev.StatusChange = AgentStatus::Standby;
  return ev;
}

std::optional<ConversationEvent> parseCodexLine(std::string_view line) {
  common::Result<json::Object> parsed = json::ParseObject(line);
  if (!parsed.ok()) return std::nullopt;
  return parseCodexObject(*parsed);
}

std::optional<ConversationEvent> parseCodexObject(const json::Object& obj) {
  std::string type;
  std::string ptype, role;
  std::string text;
  json::Decoder d(obj);
  d.Field("type", type);
  d.Custom("payload", [&](const json::Value& v) -> common::Error {
    if (!v.is_object()) return common::Errorf("payload: cannot decode {} into a record", json::TypeName(v));
    json::Decoder pd(v.get_object());
    pd.Field("type", ptype).Field("role", role);
    pd.Custom("content", [&](const json::Value& c) -> common::Error {
      if (!c.is_array()) return common::Errorf("content: cannot decode {} into a list", json::TypeName(c));
      for (const json::Value& item : c.get_array()) {
        if (item.is_null()) continue;
        if (!item.is_object()) return common::Errorf("content: cannot decode {} into a record", json::TypeName(item));
        std::string itype, itext;
        json::Decoder id(item.get_object());
        id.Field("type", itype).Field("text", itext);
        if (id.error()) return id.error();
        if (itype == "text" || itype == "input_text" || itype == "output_text") text += itext;
      }
      return {};
    });
    return pd.error();
  });
  if (d.error() || type != "response_item" || ptype != "message") return std::nullopt;
  std::string_view r = TrimSpace(role);
  if (r != "user" && r != "assistant") return std::nullopt;
  std::string_view t = TrimSpace(text);
  if (t.empty()) return std::nullopt;
  ConversationEvent ev;
  ev.Role = std::string(r);
  ev.Text = std::string(t);
  ev.StatusChange = AgentStatus::Standby;
  return ev;
}

std::string buildToolSummary(std::string_view name, const json::Object& input) {
  auto str = [&](std::string_view key) { return json::GetString(input, key); };
  if (name == "Glob") {
    std::string path = str("path");
    if (path.empty()) return fmt::format("Glob {}", str("pattern"));
    return fmt::format("Glob {} in {}", str("pattern"), path);
  }
  if (name == "Grep") {
    std::string glob = str("glob");
    if (glob.empty()) return fmt::format("Grep /{}/", str("pattern"));
    return fmt::format("Grep /{}/ {}", str("pattern"), glob);
  }
  if (name == "Read") {
    std::string base = BaseName(str("file_path"));
    const json::Value* offset = input.if_contains("offset");
    const json::Value* limit = input.if_contains("limit");
    if (offset == nullptr && limit == nullptr) return fmt::format("Read {}", base);
    auto v = [](const json::Value* x) { return x == nullptr ? std::string("<nil>") : common::gofmt::FormatValue(*x); };
    return fmt::format("Read {}:{}-{}", base, v(offset), v(limit));
  }
  if (name == "Bash") return CutBytes(TrimSpace(str("command")), kBashSummaryBytes);
  if (name == "Edit") return fmt::format("Edit {}", BaseName(str("file_path")));
  if (name == "Write") return fmt::format("Write {}", BaseName(str("file_path")));
  return {};
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  return common::fs::Base(path);
}

std::string CutBytes(std::string_view s, size_t maxBytes) {
  return std::string(common::utf8::TruncateBytes(s, maxBytes));
}

common::Error ReadJSONLLines(const std::string& path, const std::function<void(std::string_view)>& fn) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::fs::PathError("open", path, errno);
  common::LineReader reader(fd, 0, /*unterminatedLast=*/true);
  bool loggedTooLong = false;
  common::Error err;
  for (;;) {
    std::string_view line;
    common::LineReader::Status st = reader.Next(line);
    if (st == common::LineReader::Status::Line) {
      fn(line);
    } else if (st == common::LineReader::Status::TooLong) {
      // One bad line must not cost the rest of the history.
      if (!loggedTooLong) {
        common::Logf("[Watcher] Skipping a line longer than {} bytes in {}", kLineBufferMax, path);
        loggedTooLong = true;
      }
    } else if (st == common::LineReader::Status::Error) {
      err = common::fs::PathError("read", path, reader.errnoValue());
      break;
    } else {
      break;
    }
  }
  ::close(fd);
  return err;
}

HistoryLoad LoadClaudeJSONLHistory(const std::string& path) {
  HistoryLoad out;
  out.Err = ReadJSONLLines(path, [&](std::string_view line) {
    std::vector<ConversationEvent> evs = parseLineEvents(line);
    for (ConversationEvent& ev : evs) out.Events.push_back(std::move(ev));
  });
  return out;
}

}  // namespace korvid::watcher
