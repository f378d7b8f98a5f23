/*
 * Converts a status to its text and back through one constexpr table, which printing uses too.
 */
#include "korvid/internal/agent/status.h"

#include <ostream>

#include "common/enum_text.h"

namespace korvid::agent {

namespace {

// One row for each enumerator: a new status needs a row here and a larger count.
constexpr common::EnumTexts<Status, 6> kStatusTexts{{{
    {Status::Created, "created"},
    {Status::Starting, "starting"},
    {Status::Idle, "idle"},
    {Status::Working, "working"},
    {Status::Stopped, "stopped"},
    {Status::Crashed, "crashed"},
}}};

}  // namespace

std::string_view StatusText(Status s) { return kStatusTexts.Text(s); }

std::optional<Status> StatusFromText(std::string_view text) { return kStatusTexts.FromText(text); }

std::ostream& operator<<(std::ostream& os, Status s) { return os << StatusText(s); }

}  // namespace korvid::agent
