#pragma once
// Text made fit to show on one screen line: terminal escape sequences removed, and a value of
// several lines reduced to its first.
#include <string>
#include <string_view>

namespace common::display {

// Removes CSI sequences (ESC "[" digits and semicolons, then one ASCII letter) and OSC
// sequences (ESC "]" up to and including the next BEL; an unterminated one stays).
std::string StripTerminalEscapes(std::string_view s);

// A text without a line break, unchanged. Any other text is trimmed of white space at its ends;
// when it still holds more than one line, its first line followed by "…" (U+2026) is given.
std::string OneLine(std::string_view s);

// At most maxBytes bytes, cut back to a whole character, with "..." after a text that was cut.
std::string CutMarked(std::string_view s, size_t maxBytes);

}  // namespace common::display
