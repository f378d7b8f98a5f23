// Claude transcript lines as the watcher and the history loader read them. Events are valid
// UTF-8 of known kinds; the line reader with and without tool result ids gives the same events;
// the loader reads a whole file of them; where the line scanner reads a line, it reads what the
// parsed document holds.
#include "fuzz/conversation_checks.h"
#include "fuzz/temp_dir.h"
#include "korvid/internal/watcher/claude_line_fields.h"
#include "korvid/internal/watcher/claude_lines.h"

namespace watcher = korvid::watcher;
using korv::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static korv::fuzz::TempDir dir;
  std::string_view text = korv::fuzz::AsText(data, size);
  const bool valid = common::utf8::Valid(text);
  for (std::string_view line : korv::fuzz::Split(text, '\n')) {
    std::vector<std::string> ids;
    auto evs = watcher::parseLineEventsWithResults(line, &ids);
    korv::fuzz::CheckEvents(evs, valid);
    auto plain = watcher::parseLineEvents(line);
    Check(plain.size() == evs.size(), "both line readers give the same events");
    for (size_t i = 0; i < evs.size(); ++i) Check(korv::fuzz::SameEvent(plain[i], evs[i]), "both line readers agree");
    for (const auto& id : ids) Check(!valid || common::utf8::Valid(id), "a tool result id is valid UTF-8", id);
    if (auto scanned = watcher::ScanClaudeLine(line)) {
      auto parsed = common::json::ParseObject(line);
      Check(parsed.ok(), "a line the scanner reads parses");
      Check(parsed.ok() && watcher::ClaudeLineFieldsOf(*parsed) == scanned, "the scanner reads what the document holds");
    }
    if (auto ev = watcher::parseCodexLine(line)) korv::fuzz::CheckEvent(*ev, valid);
    if (auto ev = watcher::parseLocalCommandContent(line)) korv::fuzz::CheckEvent(*ev, common::utf8::Valid(line));
  }
  auto load = watcher::LoadClaudeJSONLHistory(dir.Write("session.jsonl", text));
  korv::fuzz::CheckEvents(load.Events, valid);
  return 0;
}
