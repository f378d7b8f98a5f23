/*
 * Reduces captured terminal text to plain words and judges from pairs of signs whether it shows a
 * permission-mode footer. Detection cleans and lower-cases the text before it looks for words, but
 * searches the raw text for glyphs, because cleaning turns those into spaces. The free functions
 * forward to one shared resolver.
 */
#include "korvid/internal/agent/permission_resolver.h"

#include "common/display_text.h"
#include "common/utf8.h"

namespace korvid::agent {

namespace {

// Vertical tab and non-ASCII spaces are left out on purpose: they stay inside the text and go only
// at the ends, through TrimSpace.
bool isAsciiSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool isFooterGlyph(char32_t cp) {
  switch (cp) {
    case U'\u23F5': case U'\u276F': case U'\u23F8': case U'\u25C9': case U'\u25C6':
    case U'\u2502': case U'\u2500': case U'\u250C': case U'\u2510': case U'\u2514':
    case U'\u2518': case U'\u25B6': case U'\u25B8': case U'\u25B7': case U'\u23F9':
      return true;
    default:
      return false;
  }
}

// Glyphs become spaces code point by code point; everything else, invalid bytes included,
// is copied as it stands so that neighbouring text is never cut.
std::string replaceGlyphs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    // Next moves i past what it read, so start to i spans exactly the bytes to copy.
    char32_t cp = common::utf8::Next(s, i);
    if (isFooterGlyph(cp)) {
      out.push_back(' ');
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

std::string collapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending = false;
  for (char c : s) {
    if (isAsciiSpace(c)) {
      pending = true;
      continue;
    }
    // A run of white space is written as one space only once another character follows, so leading
    // and trailing runs vanish: " \t a\r\n\f b  " gives "a b".
    if (pending && !out.empty()) out.push_back(' ');
    pending = false;
    out.push_back(c);
  }
  return out;
}

bool has(std::string_view s, std::string_view word) { return s.find(word) != std::string_view::npos; }

}  // namespace

std::string PermissionResolver::CleanPermissionText(std::string_view text) const {
  // Runs inside collapse only for ASCII white space, but the ends lose any white space.
  return std::string(common::utf8::TrimSpace(collapseSpace(replaceGlyphs(common::display::StripTerminalEscapes(text)))));
}

// Each rule needs two signs together, as a single word also occurs in ordinary output: "Permission
// granted" is no footer.
bool PermissionResolver::DetectPermissionPrompt(std::string_view text) const {
  std::string c = common::utf8::ToLower(CleanPermissionText(text));
  return (has(c, "bypass") && has(c, "permission")) || (has(c, "permission") && has(c, "shift")) ||
         (has(c, "shift+tab") && has(c, "cycle")) || (has(text, "\u23F5\u23F5") && has(c, "bypass")) ||
         (has(text, "\u276F") && has(c, "shift+tab")) || (has(c, "ctrl+g") && has(c, "vim"));
}

const PermissionResolver& DefaultPermissionResolver() {
  static const PermissionResolver resolver;
  return resolver;
}

std::string CleanPermissionText(std::string_view text) { return DefaultPermissionResolver().CleanPermissionText(text); }

bool DetectPermissionPrompt(std::string_view text) { return DefaultPermissionResolver().DetectPermissionPrompt(text); }

}  // namespace korvid::agent
