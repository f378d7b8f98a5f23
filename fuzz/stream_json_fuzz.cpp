// Claude print mode's stream-JSON lines and the tool summaries made of them. A line that is
// accepted keeps every key when written back, its raw fields are JSON texts, and summaries are
// valid UTF-8 however the input is cut.
#include "common/json.h"
#include "common/utf8.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/json_compare.h"
#include "korvid/internal/agent/stream.h"

namespace json = common::json;
namespace agent = korvid::agent;
using korv::fuzz::Check;

namespace {

// Summaries of valid UTF-8 stay valid: a cut never falls inside a character.
void checkSummaries(std::string_view tool, std::string_view input, std::string_view output, bool valid) {
  const auto& p = agent::DefaultStreamParser();
  std::string in = p.BuildToolInputSummary(tool, input);
  if (valid) Check(common::utf8::Valid(in), "a tool input summary is valid UTF-8", in);
  Check(in.find('\n') == std::string::npos, "a tool input summary is one line", in);
  std::string out = p.BuildToolResultSummary(tool, output);
  if (valid) Check(common::utf8::Valid(out), "a tool result summary is valid UTF-8", out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line = korv::fuzz::AsText(data, size);
  const bool valid = common::utf8::Valid(line);
  if (auto ev = agent::DefaultStreamParser().TryParseStreamJSON(line)) {
    Check(agent::IsAcceptedStreamType(ev->Type), "an accepted line has an accepted type", ev->Type);
    std::string again = json::Marshal(ev->Raw);
    auto back = json::ParseObject(again);
    Check(back.ok() && korv::fuzz::SameJSON(ev->Raw, *back), "the whole line survives being written back", again);
    for (const std::string* raw : {&ev->Message, &ev->Content, &ev->Input, &ev->Output}) {
      if (!raw->empty()) Check(json::Parse(*raw).ok(), "a raw field is a JSON text", *raw);
    }
    checkSummaries(ev->Name, ev->Input.empty() ? "{}" : ev->Input, ev->Output.empty() ? "\"\"" : ev->Output, valid);
  }
  // The summaries alone, from a tool name on the first line and JSON after it, reach rules
  // that a whole line would have to find first.
  size_t nl = line.find('\n');
  if (nl != std::string_view::npos) checkSummaries(line.substr(0, nl), line.substr(nl + 1), line.substr(nl + 1), valid);
  return 0;
}
