/*
 * One table pairs each AttachMode with its text; both converters read it and the stream operator
 * goes through the first, so a new mode needs a row and a larger array size.
 */
#include "korvid/internal/scanner/attach_mode.h"

#include <ostream>

#include "common/enum_text.h"

namespace korvid::scanner {

namespace {

constexpr common::EnumTexts<AttachMode, 3> kAttachModeTexts{{{
    {AttachMode::None, ""},
    {AttachMode::Tmux, "tmux"},
    {AttachMode::Watcher, "watcher"},
}}};

}  // namespace

std::string_view AttachModeText(AttachMode m) { return kAttachModeTexts.Text(m); }

std::optional<AttachMode> AttachModeFromText(std::string_view text) { return kAttachModeTexts.FromText(text); }

std::ostream& operator<<(std::ostream& os, AttachMode m) { return os << AttachModeText(m); }

}  // namespace korvid::scanner
