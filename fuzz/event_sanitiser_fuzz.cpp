// The gateway's rewrite of node conversation events for phone fonts. Texts come out as valid
// UTF-8 whatever went in, match a plain code point by code point rewrite (the fast path works on 16-byte blocks,
// so block edges are where it can go wrong), and only params.text of the two message events
// ever changes.
#include <algorithm>

#include "common/json.h"
#include "common/utf8.h"
#include "fuzz/fuzz_check.h"
#include "korvane/internal/ws/sanitize.h"

namespace json = common::json;
namespace ws = korvane::ws;
using korv::fuzz::Check;

namespace {

// The rewrite one code point at a time; a byte that starts no well-formed sequence is one
// U+FFFD.
std::string reference(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    char32_t cp = common::utf8::Next(text, i);
    if (auto r = ws::statusLineReplacement(cp)) {
      out += *r;
    } else if (cp == common::utf8::kReplacement) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

void checkText(std::string_view text) {
  std::string got = ws::sanitizeStatusLine(std::string(text));
  Check(common::utf8::Valid(got), "a sanitised text is valid UTF-8", got);
  Check(got == reference(text), "the rewrite matches the code point by code point one", text);
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) Check(got == text, "pure ASCII is left alone", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = korv::fuzz::AsText(data, size);
  checkText(in);

  auto event = json::ParseObject(in);
  if (!event.ok()) return 0;
  json::Object before = *event;
  ws::sanitizeEventInPlace(&*event);
  const json::Object* params = json::GetObject(before, "params");
  // The sanitiser reads exact keys only (json::Get would also match other cases).
  bool exact = params && before.contains("params") && before.at("params").is_object() &&
               before.at("params").get_object().contains("text") && before.contains("method");
  if (exact) params = &before.at("params").get_object();
  bool rewritten = exact && before.at("method").is_string() &&
                   (before.at("method").get_string() == "conversation.message" ||
                    before.at("method").get_string() == "conversation.message_update") &&
                   params->at("text").is_string();
  if (!rewritten) {
    Check(*event == before, "other events are left alone", in);
    return 0;
  }
  json::Object expect = before;
  std::string_view old = before.at("params").get_object().at("text").get_string();
  expect["params"].get_object()["text"] = ws::sanitizeStatusLine(std::string(old));
  Check(*event == expect, "only params.text changes, to the sanitised text", in);
  Check(common::utf8::Valid(std::string_view(event->at("params").get_object().at("text").get_string())),
        "an event's text is valid UTF-8", in);
  return 0;
}
