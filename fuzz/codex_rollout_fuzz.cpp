// A Codex rollout as the watcher follows it (one reader across the lines, keeping call names
// and the turn id) and as the history loader reads it.
#include "fuzz/conversation_checks.h"
#include "fuzz/temp_dir.h"
#include "korvid/internal/watcher/codex_lines.h"

namespace watcher = korvid::watcher;
using korv::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static korv::fuzz::TempDir dir;
  std::string_view text = korv::fuzz::AsText(data, size);
  const bool valid = common::utf8::Valid(text);
  watcher::CodexLineReader reader;
  for (std::string_view line : korv::fuzz::Split(text, '\n')) {
    if (auto ev = reader.parseLine(line)) {
      korv::fuzz::CheckEvent(*ev, valid);
    }
    Check(!valid || common::utf8::Valid(reader.CurrentTurnID()), "the turn id is valid UTF-8", reader.CurrentTurnID());
  }
  auto load = watcher::LoadCodexJSONLHistory(dir.Write("rollout.jsonl", text));
  korv::fuzz::CheckEvents(load.Events, valid);
  return 0;
}
