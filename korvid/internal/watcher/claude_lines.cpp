#include "korvid/internal/watcher/claude_lines.h"

#include <boost/json/basic_parser_impl.hpp>

#include <cerrno>
#include <vector>

#include "common/display_text.h"
#include "common/fsutil.h"
#include "common/gofmt.h"
#include "common/lines.h"
#include "common/log.h"
#include "common/utf8.h"
#include "korvid/internal/scanner/fileutil.h"
#include "korvid/internal/watcher/claude_lines_util.h"
#include "korvid/internal/watcher/claude_tool_summary.h"

namespace korvid::watcher {

namespace json = common::json;
using common::utf8::TrimSpace;

namespace {

constexpr size_t kBashSummaryBytes = 60;
// Lines at least this long are skimmed first: most are tool results that give no event, and
// building their whole document would cost as much memory again as the line.
constexpr size_t kSkimLineBytes = 64 << 10;

constexpr std::string_view kStdoutOpen = "<local-command-stdout>";
constexpr std::string_view kStdoutClose = "</local-command-stdout>";
constexpr std::string_view kStderrOpen = "<local-command-stderr>";
constexpr std::string_view kStderrClose = "</local-command-stderr>";
constexpr std::string_view kCommandNameOpen = "<command-name>";
constexpr std::string_view kCommandNameClose = "</command-name>";
constexpr std::string_view kCommandMessageOpen = "<command-message>";
constexpr std::string_view kCommandArgsOpen = "<command-args>";
constexpr std::string_view kCommandArgsClose = "</command-args>";
constexpr std::string_view kTaskNotificationOpen = "<task-notification>";
constexpr std::string_view kInterruptedOpen = "[Request interrupted by user";
constexpr size_t kMaxToolUseIDBytes = 256;  // longer ids are no ids of the CLI

// The fields of a transcript line that matter; the rest of the line is ignored.
struct ClaudeLine {
  std::string type;
  std::string subtype;
  std::string content;
  bool hasMessage = false;
  std::string role;
  const json::Value* messageContent = nullptr;  // points into the parsed line
  std::string stopReason;
  // Lines the CLI writes into the user's role itself (caveats, hook feedback, summaries).
  bool cliWritten = false;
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
  if (d.error()) return false;
  // Read loosely: a key we add must never cost a line whose other fields decode.
  out.cliWritten = json::GetBool(obj, "isMeta").value_or(false) || json::GetBool(obj, "isCompactSummary").value_or(false);
  return true;
}

// A streaming pass over a line that tells, without building it, whether the line is surely a
// user or assistant message whose content blocks hold no text and no tool call (so it gives no
// event). Anything else, or anything ambiguous, answers false and the line is decoded whole.
class Skim {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  bool surelyNoEvents() const {
    return done_ && !needDecode_ && topTypeKeys_ == 1 && (topType_ == "user" || topType_ == "assistant") &&
           messageKeys_ == 1 && messageIsObject_ && contentKeys_ == 1 && contentIsArray_;
  }

  using ec_t = boost::system::error_code;
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) {
    done_ = true;
    return true;
  }
  bool on_object_begin(ec_t& ec) { return open(true, ec); }
  bool on_object_end(std::size_t, ec_t&) { return close(); }
  bool on_array_begin(ec_t& ec) { return open(false, ec); }
  bool on_array_end(std::size_t, ec_t&) { return close(); }
  bool on_key_part(boost::json::string_view s, std::size_t, ec_t&) {
    appendCapped(key_, s);
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, ec_t&) {
    appendCapped(key_, s);
    slot_ = classifyKey();
    key_.clear();
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, ec_t&) {
    if (slot_ == Slot::TopType || slot_ == Slot::BlockType) appendCapped(str_, s);
    if (slot_ == Slot::BlockToolUseID) appendID(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, ec_t& ec) {
    if (slot_ == Slot::TopType || slot_ == Slot::BlockType) appendCapped(str_, s);
    if (slot_ == Slot::BlockToolUseID) {
      appendID(s);
      if (!id_.empty() && id_.size() <= kMaxToolUseIDBytes) ids_.push_back(id_);
      id_.clear();
    }
    if (slot_ == Slot::TopType) topType_ = str_;
    if (slot_ == Slot::BlockType && (str_ == "text" || str_ == "tool_use")) return stop(ec);
    if (slot_ == Slot::MessageContent || slot_ == Slot::Message) return stop(ec);  // text content
    return scalar();
  }
  bool on_number_part(boost::json::string_view, ec_t&) { return true; }
  bool on_int64(int64_t, boost::json::string_view, ec_t& ec) { return scalarValue(ec); }
  bool on_uint64(uint64_t, boost::json::string_view, ec_t& ec) { return scalarValue(ec); }
  bool on_double(double, boost::json::string_view, ec_t& ec) { return scalarValue(ec); }
  bool on_bool(bool, ec_t& ec) { return scalarValue(ec); }
  bool on_null(ec_t& ec) { return scalarValue(ec); }
  bool on_comment_part(boost::json::string_view, ec_t&) { return true; }
  bool on_comment(boost::json::string_view, ec_t&) { return true; }

  // The tool_use_id of every block, in order.
  std::vector<std::string>& toolResultIDs() { return ids_; }

 private:
  enum class Ctx : uint8_t { Top, Message, Content, Block, Other };
  enum class Slot : uint8_t { None, TopType, Message, MessageContent, BlockType, BlockToolUseID };
  static constexpr size_t kCap = 16;  // longer keys and values match nothing we look for

  static void appendCapped(std::string& out, boost::json::string_view s) {
    if (out.size() <= kCap) out.append(s.data(), std::min(s.size(), kCap + 1 - out.size()));
  }
  void appendID(boost::json::string_view s) {
    if (id_.size() <= kMaxToolUseIDBytes) id_.append(s.data(), std::min(s.size(), kMaxToolUseIDBytes + 1 - id_.size()));
  }
  static bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (x != y) return false;
    }
    return true;
  }
  Slot classifyKey() {
    if (stack_.empty()) return Slot::None;
    switch (stack_.back()) {
      case Ctx::Top:
        if (iequals(key_, "type")) {
          ++topTypeKeys_;
          return Slot::TopType;
        }
        if (iequals(key_, "message")) {
          ++messageKeys_;
          return Slot::Message;
        }
        return Slot::None;
      case Ctx::Message:
        if (iequals(key_, "content")) {
          ++contentKeys_;
          return Slot::MessageContent;
        }
        return Slot::None;
      case Ctx::Block:
        if (key_ == "type") return Slot::BlockType;
        return key_ == "tool_use_id" ? Slot::BlockToolUseID : Slot::None;
      default:
        return Slot::None;
    }
  }
  bool open(bool object, ec_t& ec) {
    Ctx c = Ctx::Other;
    if (stack_.empty()) {
      c = object ? Ctx::Top : Ctx::Other;
    } else if (slot_ == Slot::Message) {
      if (!object) return stop(ec);
      messageIsObject_ = true;
      c = Ctx::Message;
    } else if (slot_ == Slot::MessageContent) {
      if (object) return stop(ec);
      contentIsArray_ = true;
      c = Ctx::Content;
    } else if (stack_.back() == Ctx::Content && object) {
      c = Ctx::Block;
    }
    if (slot_ == Slot::TopType) return stop(ec);
    slot_ = Slot::None;
    stack_.push_back(c);
    return true;
  }
  bool close() {
    stack_.pop_back();
    slot_ = Slot::None;
    return true;
  }
  bool scalar() {
    slot_ = Slot::None;
    str_.clear();
    return true;
  }
  bool scalarValue(ec_t& ec) {
    // A message, its content or the line's type of another kind: let the full decode judge.
    if (slot_ == Slot::Message || slot_ == Slot::MessageContent || slot_ == Slot::TopType) return stop(ec);
    return scalar();
  }
  bool stop(ec_t& ec) {
    needDecode_ = true;
    ec = boost::json::error::extra_data;  // any error ends the pass
    return false;
  }

  std::vector<Ctx> stack_;
  Slot slot_ = Slot::None;
  std::string key_, str_, id_;
  std::vector<std::string> ids_;
  std::string topType_;
  int topTypeKeys_ = 0, messageKeys_ = 0, contentKeys_ = 0;
  bool messageIsObject_ = false, contentIsArray_ = false;
  bool needDecode_ = false, done_ = false;
};

bool surelyNoEvents(std::string_view line, std::vector<std::string>* toolResultIDs) {
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  opt.max_depth = 1000;
  boost::json::basic_parser<Skim> p(opt);
  boost::system::error_code ec;
  p.write_some(false, line.data(), line.size(), ec);
  if (ec || !p.done() || !p.handler().surelyNoEvents()) return false;
  if (toolResultIDs != nullptr) {
    for (std::string& id : p.handler().toolResultIDs()) toolResultIDs->push_back(std::move(id));
  }
  return true;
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
  ConversationEvent ev = ToolUseEvent(name, json::GetString(block, "id"), json::Marshal(json::Value(in)));
  std::string summary = buildToolSummary(name, in);
  if (!summary.empty()) {
    ev.Text = fmt::format("[{}: {}]", name, summary);
    ev.ToolSummary = std::move(summary);
  } else if (std::string cmd = common::display::OneLine(json::GetString(in, "command")); !cmd.empty()) {
    ev.Text = fmt::format("[{}: {}]", name, cmd);
  } else {
    ev.Text = fmt::format("[{}]", name);
  }
  if (assistantLine) ev.StatusChange = AgentStatus::Working;
  return ev;
}

std::vector<ConversationEvent> eventsOfBlocks(const ClaudeLine& l, const json::Array& blocks,
                                              std::vector<std::string>* toolResultIDs) {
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
    } else if (btype == "tool_result" && toolResultIDs != nullptr) {
      if (std::string id = json::GetString(block, "tool_use_id"); !id.empty()) toolResultIDs->push_back(std::move(id));
    }
  }
  flush();
  return out;
}

// The command a slash-command line holds, as the user typed it ("/model opus"); nullopt for
// any other text.
std::optional<std::string> slashCommand(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (!t.starts_with(kCommandNameOpen) && !t.starts_with(kCommandMessageOpen)) return std::nullopt;
  std::optional<std::string> name = between(t, kCommandNameOpen, kCommandNameClose);
  if (!name || name->empty()) return std::nullopt;
  std::string out = name->front() == '/' ? *name : "/" + *name;
  if (std::optional<std::string> args = between(t, kCommandArgsOpen, kCommandArgsClose); args && !args->empty()) {
    out += " " + *args;
  }
  return out;
}

// A user-role text that the CLI wrote rather than the user: shown as what it stands for, or
// not at all.
enum class UserText { Typed, Command, Interruption, Drop };

UserText classifyUserText(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.starts_with(kTaskNotificationOpen)) return UserText::Drop;
  if (t.starts_with(kInterruptedOpen) && t.ends_with(']')) return UserText::Interruption;
  if (slashCommand(t)) return UserText::Command;
  return UserText::Typed;
}

// Rewrites or drops the user-role events of a user line.
void fixUserEvents(std::vector<ConversationEvent>& evs) {
  std::vector<ConversationEvent> out;
  out.reserve(evs.size());
  for (ConversationEvent& ev : evs) {
    if (ev.Role != "user" || !ev.Kind.empty()) {
      out.push_back(std::move(ev));
      continue;
    }
    switch (classifyUserText(ev.Text)) {
      case UserText::Drop:
        continue;
      case UserText::Interruption: {
        // Not a message of the user's: a note that the turn was cut short, which ends it.
        std::string_view t = TrimSpace(ev.Text);
        ev.Role = "system";
        ev.Text = std::string(t.substr(1, t.size() - 2));
        ev.StatusChange = AgentStatus::Standby;
        break;
      }
      case UserText::Command:
        ev.Text = *slashCommand(ev.Text);
        ev.StatusChange = AgentStatus::Standby;
        break;
      case UserText::Typed:
        // The user's message starts the turn the model answers next.
        ev.StatusChange = TrimSpace(ev.Text).empty() ? AgentStatus::Standby : AgentStatus::Working;
        break;
    }
    out.push_back(std::move(ev));
  }
  evs = std::move(out);
}

}  // namespace

std::vector<ConversationEvent> parseLineEvents(std::string_view line) { return parseLineEventsWithResults(line, nullptr); }

std::vector<ConversationEvent> parseLineEventsWithResults(std::string_view line,
                                                          std::vector<std::string>* toolResultIDs) {
  std::vector<ConversationEvent> out;
  if (line.size() >= kSkimLineBytes && surelyNoEvents(line, toolResultIDs)) return out;
  common::Result<json::Object> parsed = json::ParseObject(line);
  ClaudeLine l;
  if (!parsed.ok()) return out;  // not JSON: no Codex line either
  if (!decodeClaudeLine(*parsed, l)) {
    if (std::optional<ConversationEvent> ev = parseCodexObject(*parsed)) out.push_back(std::move(*ev));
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
  if (l.type == "user" && l.cliWritten) return out;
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
    out = eventsOfBlocks(l, l.messageContent->get_array(), toolResultIDs);
  } else {
    return out;
  }
  if (l.type == "user") fixUserEvents(out);
  return out;
}

std::optional<ConversationEvent> parseLocalCommandContent(std::string_view content) {
  // The CLI keeps the terminal's colour codes in what it recorded.
  auto clean = [](std::optional<std::string> t) -> std::optional<std::string> {
    if (!t) return t;
    return std::string(TrimSpace(common::display::StripTerminalEscapes(*t)));
  };
  std::optional<std::string> text = clean(between(content, kStdoutOpen, kStdoutClose));
  if (text) {
    if (text->empty()) *text = "Local command completed";
  } else {
    text = clean(between(content, kStderrOpen, kStderrClose));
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
  if (r == "user" && IsCodexInjectedUserText(t)) return std::nullopt;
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
  if (name == "Bash") return CutBytes(common::display::OneLine(TrimSpace(str("command"))), kBashSummaryBytes);
  if (name == "Edit") return fmt::format("Edit {}", BaseName(str("file_path")));
  if (name == "MultiEdit") return fmt::format("MultiEdit {}", BaseName(str("file_path")));
  if (name == "Write") return fmt::format("Write {}", BaseName(str("file_path")));
  return claudeAgentToolSummary(name, input).value_or("");
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  return common::fs::Base(path);
}

std::string CutBytes(std::string_view s, size_t maxBytes) {
  return std::string(common::utf8::TruncateBytes(s, maxBytes));
}

common::Error ReadJSONLLines(const std::string& path, const std::function<void(std::string_view)>& fn) {
  auto file = scanner::openSessionFile(path);
  if (!file.ok()) return file.error();
  common::LineReader reader(file->fd.get(), 0, /*unterminatedLast=*/true);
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
