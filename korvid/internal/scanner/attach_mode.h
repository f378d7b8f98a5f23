#pragma once
// How the daemon reaches a CLI it attached to: the tmux pane it runs in, or only its session
// files through a watcher. The text clients and logs show is written in one table beside the
// converters; code compares the type.
#include <fmt/format.h>

#include <iosfwd>
#include <optional>
#include <string_view>

namespace korvid::scanner {

enum class AttachMode {
  None,  // not attached: started by the daemon (no text)
  Tmux,
  Watcher,
};

// "" for None.
std::string_view AttachModeText(AttachMode m);
// "" is None; none for a text that names no mode.
std::optional<AttachMode> AttachModeFromText(std::string_view text);

std::ostream& operator<<(std::ostream& os, AttachMode m);

}  // namespace korvid::scanner

template <>
struct fmt::formatter<korvid::scanner::AttachMode> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(korvid::scanner::AttachMode m, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(korvid::scanner::AttachModeText(m), ctx);
  }
};
