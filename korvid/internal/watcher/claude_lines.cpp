/*
 * Turns transcript lines into conversation events and loads whole transcripts, going on from an
 * earlier mark when the file still matches it. A line goes first to the field scanner; when that
 * declines, it is parsed as JSON and its fields or its type decide between the Claude and the
 * Codex reading. Both ways to a Claude line meet in eventsOfLine, and the events of user lines
 * then pass through fixUserEvents, which rewrites or drops text the CLI put there. The history
 * loader sends its lines down the same path while readLines advances a TranscriptMark, and reads
 * the mark's tail bytes last because they depend on the final offset. Nothing is kept between
 * calls: the mark handed back by the caller carries the progress.
 */
#include "korvid/internal/watcher/claude_lines.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/display_text.h"
#include "common/fsutil.h"
#include "common/gofmt.h"
#include "common/lines.h"
#include "common/log.h"
#include "common/utf8.h"
#include "korvid/internal/scanner/fileutil.h"
#include "korvid/internal/watcher/claude_line_fields.h"
#include "korvid/internal/watcher/claude_lines_util.h"
#include "korvid/internal/watcher/claude_tool_summary.h"

namespace korvid::watcher {

namespace json = common::json;
using common::utf8::TrimSpace;

namespace {

constexpr size_t kBashSummaryBytes = 60;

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
// Has no closing bracket, so that longer forms of the note match too; classifyUserText checks the
// final ']' separately.
constexpr std::string_view kInterruptedOpen = "[Request interrupted by user";
constexpr size_t kMaxToolUseIDBytes = 256;  // longer ids are no ids of the CLI

// Between the first `open` and a `close` after it, trimmed; nullopt when the pair is missing.
std::optional<std::string> between(std::string_view s, std::string_view open, std::string_view close) {
  size_t a = s.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  size_t from = a + open.size();
  // The search starts past the opening tag, so a closing tag standing earlier is ignored. A pair
  // with nothing inside gives an empty string, which callers tell apart from a missing pair.
  size_t b = s.find(close, from);
  if (b == std::string_view::npos) return std::nullopt;
  return std::string(TrimSpace(s.substr(from, b - from)));
}

bool isLocalCommandOutput(std::string_view text) {
  std::string_view t = TrimSpace(text);
  return t.starts_with(kStdoutOpen) || t.starts_with(kStderrOpen);
}

// The text falls back in steps: the summary, then the input's "command", then the bare name. A
// Bash call of "ls -la" gives "[Bash: ls -la]" and a ToolSummary of "ls -la"; the other two steps
// leave ToolSummary as ToolUseEvent made it.
ConversationEvent toolCallEvent(const std::string& name, const json::Object& input, const std::string& id,
                                bool assistantLine) {
  ConversationEvent ev = ToolUseEvent(name, id, json::Marshal(json::Value(input)));
  std::string summary = buildToolSummary(name, input);
  if (!summary.empty()) {
    ev.Text = fmt::format("[{}: {}]", name, summary);
    ev.ToolSummary = std::move(summary);
  } else if (std::string cmd = common::display::OneLine(json::GetString(input, "command")); !cmd.empty()) {
    ev.Text = fmt::format("[{}: {}]", name, cmd);
  } else {
    ev.Text = fmt::format("[{}]", name);
  }
  if (assistantLine) ev.StatusChange = AgentStatus::Working;
  return ev;
}

// Gathers neighbouring text blocks into one event and cuts it at each tool call, so events keep
// the order of the blocks. Text "a", text "b", a Bash call, text "c" give "ab", the call and "c";
// the pieces are joined without a separator.
std::vector<ConversationEvent> eventsOfBlocks(const ClaudeLineFields& l, std::vector<std::string>* toolResultIDs) {
  std::vector<ConversationEvent> out;
  const bool assistant = l.type == "assistant";
  std::string pending;
  auto flush = [&] {
    // Blank text makes no event, and text that is kept goes out untrimmed. The buffer is not
    // cleared here, so a caller that goes on gathering must clear it.
    if (TrimSpace(pending).empty()) return;
    ConversationEvent ev;
    ev.Role = l.role;
    ev.Text = pending;
    if (assistant) {
      // No stop reason counts as a turn still running, which a later turn_duration line can end. A
      // reason other than "end_turn" leaves the status unset.
      if (l.stopReason.empty()) {
        ev.StatusChange = AgentStatus::Working;
      } else if (l.stopReason == "end_turn") {
        ev.StatusChange = AgentStatus::Standby;
      }
    }
    out.push_back(std::move(ev));
  };
  for (const ClaudeBlock& block : l.blocks) {
    switch (block.type) {
      case ClaudeBlock::Type::Text:
        if (block.text) pending.append(*block.text);
        break;
      case ClaudeBlock::Type::ToolUse:
        flush();
        // A call without a name gives no event, yet the text before and after it still becomes two
        // events.
        if (block.name) out.push_back(toolCallEvent(*block.name, block.input, block.id, assistant));
        pending.clear();
        break;
      case ClaudeBlock::Type::ToolResult:
        // The list is null when the caller wants no ids. An id of 256 bytes is still taken, one of
        // 257 is not. A result makes no event and does not split the text around it.
        if (toolResultIDs != nullptr && !block.toolUseID.empty() && block.toolUseID.size() <= kMaxToolUseIDBytes) {
          toolResultIDs->push_back(block.toolUseID);
        }
        break;
      case ClaudeBlock::Type::Other:
        break;
    }
  }
  // Sends out the text after the last tool call, or all of it when the line has no call.
  flush();
  return out;
}

// The command a slash-command line holds, as the user typed it ("/model opus"); nullopt for
// any other text.
std::optional<std::string> slashCommand(std::string_view text) {
  std::string_view t = TrimSpace(text);
  // Either tag may come first, but the name tag must be present in both cases.
  if (!t.starts_with(kCommandNameOpen) && !t.starts_with(kCommandMessageOpen)) return std::nullopt;
  std::optional<std::string> name = between(t, kCommandNameOpen, kCommandNameClose);
  // The check for an empty name also guards the front() call below.
  if (!name || name->empty()) return std::nullopt;
  // A name "model" with arguments "opus" becomes "/model opus"; a name that already has its slash
  // is not given a second one.
  std::string out = name->front() == '/' ? *name : "/" + *name;
  if (std::optional<std::string> args = between(t, kCommandArgsOpen, kCommandArgsClose); args && !args->empty()) {
    out += " " + *args;
  }
  return out;
}

// A user-role text that the CLI wrote rather than the user: shown as what it stands for, or
// not at all.
enum class UserText { Typed, Command, Interruption, Drop };

// What matches no known form counts as typed, including a command tag that lacks a usable name.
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
    // Role comes from the message, not from the line's type, so a user line whose message has
    // another role passes through unchanged, as does an event with a Kind.
    if (ev.Role != "user" || !ev.Kind.empty()) {
      out.push_back(std::move(ev));
      continue;
    }
    switch (classifyUserText(ev.Text)) {
      case UserText::Drop:
        // Goes on with the next event, past the push_back after the switch, which is what drops
        // this one.
        continue;
      case UserText::Interruption: {
        // Not a message of the user's: a note that the turn was cut short, which ends it.
        std::string_view t = TrimSpace(ev.Text);
        ev.Role = "system";
        // Takes off the brackets: "[Request interrupted by user]" becomes "Request interrupted by
        // user". The classification has checked both ends, so the text has at least two bytes.
        ev.Text = std::string(t.substr(1, t.size() - 2));
        ev.StatusChange = AgentStatus::Standby;
        break;
      }
      case UserText::Command:
        // Dereferenced without a check because classifyUserText gives Command only when
        // slashCommand found one in the same text.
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

namespace {

// Moves the content text out of l, so the caller must not read that field afterwards. Line types
// other than system, user and assistant give no events.
std::vector<ConversationEvent> eventsOfLine(ClaudeLineFields& l, std::vector<std::string>* toolResultIDs) {
  std::vector<ConversationEvent> out;
  if (l.type == "system") {
    if (l.subtype == "local_command") {
      if (std::optional<ConversationEvent> ev = parseLocalCommandContent(l.content)) out.push_back(std::move(*ev));
    } else if (l.subtype == "turn_duration") {
      // Current CLIs leave stop_reason null and mark the end of a turn with this line.
      ConversationEvent ev;
      // Only the status is set; with no text, the event is not counted in a history's mark.
      ev.StatusChange = AgentStatus::Standby;
      out.push_back(std::move(ev));
    }
    return out;
  }
  if (l.type != "user" && l.type != "assistant") return out;
  // Returns before the blocks are looked at, so such a line reports no tool result ids either.
  if (l.type == "user" && l.cliWritten) return out;
  switch (l.messageContent) {
    case ClaudeLineFields::Content::Text: {
      // Output with a complete tag pair is shown as the command's result. When the pair is
      // incomplete, the line goes on as an ordinary message.
      if (l.type == "user" && isLocalCommandOutput(l.contentText)) {
        if (std::optional<ConversationEvent> ev = parseLocalCommandContent(l.contentText)) {
          out.push_back(std::move(*ev));
          return out;
        }
      }
      ConversationEvent ev;
      ev.Role = l.role;
      ev.Text = std::move(l.contentText);
      out.push_back(std::move(ev));
      break;
    }
    case ClaudeLineFields::Content::Blocks:
      out = eventsOfBlocks(l, toolResultIDs);
      break;
    case ClaudeLineFields::Content::Absent:
    case ClaudeLineFields::Content::Other:
      return out;
  }
  if (l.type == "user") fixUserEvents(out);
  return out;
}

}  // namespace

// Ids are appended and the list is never cleared, so one vector can gather them over many lines.
std::vector<ConversationEvent> parseLineEventsWithResults(std::string_view line,
                                                          std::vector<std::string>* toolResultIDs) {
  // Most lines are read by the scanner; the few it declines are parsed whole.
  if (std::optional<ClaudeLineFields> l = ScanClaudeLine(line)) return eventsOfLine(*l, toolResultIDs);
  std::vector<ConversationEvent> out;
  common::Result<json::Object> parsed = json::ParseObject(line);
  if (!parsed.ok()) return out;  // not JSON: no Codex line either
  std::optional<ClaudeLineFields> l = ClaudeLineFieldsOf(*parsed);
  // A Codex line may fail to decode as Claude fields or may decode well and show itself by its
  // type; both go to the Codex reader. That reader takes only "response_item" messages, so a
  // Claude line with a wrongly typed field ends here without events.
  if (!l || IsCodexLineKind(l->type)) {
    if (std::optional<ConversationEvent> ev = parseCodexObject(*parsed)) out.push_back(std::move(*ev));
    return out;
  }
  return eventsOfLine(*l, toolResultIDs);
}

// Looks at stderr only when there is no complete stdout pair. An empty pair still counts as output
// and gets a fixed text, so the event never has an empty one.
std::optional<ConversationEvent> parseLocalCommandContent(std::string_view content) {
  // The CLI keeps the terminal's colour codes in what it recorded.
  auto clean = [](std::optional<std::string> t) -> std::optional<std::string> {
    if (!t) return t;
    // Trimmed again after the escapes are gone, since blanks that stood between colour codes only
    // then reach the ends.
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

// Fills flat variables through nested decoders and judges them once at the end. The parts of the
// content are joined without a separator: "a" and "b" give "ab".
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
        // A null item is passed over, while any other item that is no object fails the whole line.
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
  // Errors of the inner decoders are returned through the callbacks, so this one check covers the
  // payload and its content too.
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

// Names are matched exactly. Names not listed here go to claudeAgentToolSummary, and its nullopt
// becomes "", which toolCallEvent takes as no summary.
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
    // With either bound given, both are printed: offset 10 without a limit gives "Read
    // a.cpp:10-<nil>". The second value is the limit as passed, not a computed last line.
    if (offset == nullptr && limit == nullptr) return fmt::format("Read {}", base);
    auto v = [](const json::Value* x) { return x == nullptr ? std::string("<nil>") : common::gofmt::FormatValue(*x); };
    return fmt::format("Read {}:{}-{}", base, v(offset), v(limit));
  }
  // Folded to one line before the cut, so the byte limit applies to the text as shown.
  if (name == "Bash") return CutBytes(common::display::OneLine(TrimSpace(str("command"))), kBashSummaryBytes);
  if (name == "Edit") return fmt::format("Edit {}", BaseName(str("file_path")));
  if (name == "MultiEdit") return fmt::format("MultiEdit {}", BaseName(str("file_path")));
  if (name == "Write") return fmt::format("Write {}", BaseName(str("file_path")));
  return claudeAgentToolSummary(name, input).value_or("");
}

std::string BaseName(std::string_view path) {
  // A missing path therefore reads "Edit ." rather than ending in a blank.
  if (path.empty()) return ".";
  return common::fs::Base(path);
}

std::string CutBytes(std::string_view s, size_t maxBytes) {
  return std::string(common::utf8::TruncateBytes(s, maxBytes));
}

namespace {

// Goes on after short reads and interrupted calls; reaching the end of the file before n bytes is
// a failure. The descriptor's own position is not moved.
bool preadAll(int fd, char* buf, size_t n, off_t at) {
  while (n > 0) {
    ssize_t got = ::pread(fd, buf, n, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<size_t>(got);
    at += got;
  }
  return true;
}

// Whether the opened file is still the one the mark was taken of, up to the mark: transcripts
// only grow, and one cut, replaced or rewritten under it is read from the start.
bool markHolds(const common::fs::OpenedFile& f, const TranscriptMark& m) {
  // A mark stands just past a complete line, so its tail must end in a newline. The size check
  // keeps the subtraction below from wrapping, and an empty tail is how loadHistory leaves a mark
  // that cannot be used.
  if (m.Offset == 0 || m.Tail.empty() || m.Tail.size() > m.Offset || m.Tail.back() != '\n') return false;
  if (static_cast<uint64_t>(f.st.st_dev) != m.Dev || static_cast<uint64_t>(f.st.st_ino) != m.Ino) return false;
  if (static_cast<uint64_t>(f.st.st_size) < m.Offset) return false;
  std::string got(m.Tail.size(), '\0');
  // Device, inode and size can all fit a file rewritten in place, so the bytes are compared as
  // well. Offset 10000 with a tail of 4096 bytes reads from 5904.
  return preadAll(f.fd.get(), got.data(), got.size(), static_cast<off_t>(m.Offset - got.size())) && got == m.Tail;
}

// Calls fn for each line from `offset` on; fn gives the count of the line's history events, added
// to `mark` with the line when it ends with "\n".
common::Error readLines(const std::string& path, const common::fs::OpenedFile& f, off_t offset,
                        const std::function<uint64_t(std::string_view)>& fn, TranscriptMark& mark) {
  common::LineReader reader(f.fd.get(), offset, /*unterminatedLast=*/true);
  bool loggedTooLong = false;
  for (;;) {
    std::string_view line;
    common::LineReader::Status st = reader.Next(line);
    uint64_t events = 0;
    if (st == common::LineReader::Status::Line) {
      events = fn(line);
    } else if (st == common::LineReader::Status::TooLong) {
      // One bad line must not cost the rest of the history.
      if (!loggedTooLong) {
        common::Logf("[Watcher] Skipping a line longer than {} bytes in {}", kLineBufferMax, path);
        loggedTooLong = true;
      }
    } else if (st == common::LineReader::Status::Error) {
      return common::fs::PathError("read", path, reader.errnoValue());
    } else {
      return {};
    }
    // A last line without its newline reaches fn but does not move the mark, since it may still be
    // growing. For "A\n" then "B" the mark stays at 2, and the next load reads "B" again. A
    // terminated line that was too long moves the mark with no events.
    if (reader.Terminated()) {
      mark.Offset = static_cast<uint64_t>(reader.Offset());
      mark.Events += events;
    }
  }
}

// Starts from the beginning when there is no earlier mark or it no longer holds.
HistoryLoad loadHistory(const std::string& path, const TranscriptMark* from) {
  HistoryLoad out;
  auto file = scanner::openSessionFile(path);
  if (!file.ok()) {
    out.Err = file.error();
    return out;
  }
  TranscriptMark& mark = out.Mark;
  // Taken from the opened file rather than the path, so they describe the file actually read even
  // if the path is replaced meanwhile.
  mark.Dev = static_cast<uint64_t>(file->st.st_dev);
  mark.Ino = static_cast<uint64_t>(file->st.st_ino);
  if (from != nullptr && markHolds(*file, *from)) {
    mark.Offset = from->Offset;
    // The count goes on from the old mark, so Events in the new one covers the file from its
    // start, not just this read.
    mark.Events = out.EventsBefore = from->Events;
  }
  out.Err = readLines(path, *file, static_cast<off_t>(mark.Offset), [&](std::string_view line) {
    uint64_t withText = 0;
    for (ConversationEvent& ev : parseLineEvents(line)) {
      // Events without a text, such as status changes alone, are returned but not counted, as the
      // mark's count requires.
      withText += ev.Text.empty() ? 0 : 1;
      out.Events.push_back(std::move(ev));
    }
    return withText;
  }, mark);
  // After a read error the tail stays empty, so the next load does not go on from this mark but
  // starts over.
  if (!out.Err && mark.Offset > 0) {
    // A file shorter than the limit gives a tail of its whole marked length, which keeps the read
    // position below from going under zero.
    mark.Tail.resize(std::min<uint64_t>(mark.Offset, kTranscriptMarkTailBytes));
    if (!preadAll(file->fd.get(), mark.Tail.data(), mark.Tail.size(), static_cast<off_t>(mark.Offset - mark.Tail.size()))) {
      mark.Tail.clear();  // a mark that never holds
    }
  }
  return out;
}

}  // namespace

common::Error ReadJSONLLines(const std::string& path, const std::function<void(std::string_view)>& fn) {
  auto file = scanner::openSessionFile(path);
  if (!file.ok()) return file.error();
  // readLines needs a mark to fill; here its position and the zero counts returned below are
  // thrown away.
  TranscriptMark unused;
  return readLines(path, *file, 0, [&](std::string_view line) {
    fn(line);
    return uint64_t{0};
  }, unused);
}

HistoryLoad LoadClaudeJSONLHistory(const std::string& path) { return loadHistory(path, nullptr); }

HistoryLoad LoadClaudeJSONLHistoryFrom(const std::string& path, const TranscriptMark& from) {
  return loadHistory(path, &from);
}

}  // namespace korvid::watcher
