#pragma once
// An agent's status. Its text, the one clients, notifications and logs show, is written in one
// table beside the converters; code compares the type.
#include <fmt/format.h>

#include <iosfwd>
#include <optional>
#include <string_view>

namespace korvid::agent {

enum class Status { Created, Starting, Idle, Working, Stopped, Crashed };

std::string_view StatusText(Status s);
// None for a text that names no status.
std::optional<Status> StatusFromText(std::string_view text);

std::ostream& operator<<(std::ostream& os, Status s);

}  // namespace korvid::agent

template <>
struct fmt::formatter<korvid::agent::Status> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(korvid::agent::Status s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(korvid::agent::StatusText(s), ctx);
  }
};
