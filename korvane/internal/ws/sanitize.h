#pragma once
// Text of node conversation events as phones get it: box-drawing characters, arrows and a few
// other symbols of terminal output become plain look-alikes that every phone font has.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace korvane::ws {

// Rewrites params.text of a conversation.message or conversation.message_update event; any
// other event, or a text that is not a string, stays as it is. A null event is ignored.
void sanitizeEventInPlace(common::json::Object* event);

// Pure ASCII comes back as it went in, without a copy when moved in.
std::string sanitizeStatusLine(std::string text);

// Writes the rewritten `text` into `out` (a JSON string, as event texts are: written in place,
// never zero-filled first) and returns true, or returns false (leaving `out` alone) when the
// text is pure ASCII and needs nothing. `text` must not lie in `out`.
bool rewriteStatusLine(std::string_view text, common::json::bj::string& out);

std::optional<std::string_view> statusLineReplacement(char32_t codePoint);

// UTF-8 of one code point; a surrogate or a value past U+10FFFF becomes U+FFFD.
std::string& appendRune(std::string& bytes, char32_t codePoint);

}  // namespace korvane::ws
