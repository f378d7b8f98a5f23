#pragma once
// Reading a CLI's terminal footer: strips escape sequences and glyphs, and recognises the
// permission-mode footer.
#include <string>
#include <string_view>

namespace korvid::agent {

class PermissionResolver {
 public:
  // Removes CSI and OSC sequences, turns the footer's glyphs into spaces, collapses ASCII white
  // space and trims. Works on code points, so text next to the glyphs stays intact.
  std::string CleanPermissionText(std::string_view text) const;
  bool DetectPermissionPrompt(std::string_view text) const;
};

// The one shared resolver (it has no state).
const PermissionResolver& DefaultPermissionResolver();

std::string CleanPermissionText(std::string_view text);
bool DetectPermissionPrompt(std::string_view text);
inline bool detectPermissionPrompt(std::string_view text) { return DetectPermissionPrompt(text); }

}  // namespace korvid::agent
