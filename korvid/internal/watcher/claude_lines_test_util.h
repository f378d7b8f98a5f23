/*
 * Flattens each event to six strings, so that tests compare whole lists by value and a failing
 * check prints readable rows. An event's other fields are not carried over and need checks of
 * their own.
 */
#pragma once
// Test helpers for the line readers: events compared as compact rows.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/log_capture.h"
#include "korvid/internal/watcher/watcher.h"

namespace korvid::watcher::testing {

struct Row {
  std::string Role, Text, Kind, ToolName, ToolSummary, Status;
  bool operator==(const Row&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Row& r) {
  // PrintToString quotes and escapes the text, so blanks and newlines show in a failure message.
  return os << "{role=" << r.Role << " text=" << ::testing::PrintToString(r.Text) << " kind=" << r.Kind
            << " tool=" << r.ToolName << " summary=" << ::testing::PrintToString(r.ToolSummary)
            << " status=" << r.Status << "}";
}

inline Row RowOf(const ConversationEvent& e) {
  // An event without a status change gets an empty Status.
  return Row{e.Role, e.Text, e.Kind, e.ToolName, e.ToolSummary,
             e.StatusChange ? std::string(AgentStatusText(*e.StatusChange)) : std::string()};
}

inline std::vector<Row> RowsOf(const std::vector<ConversationEvent>& evs) {
  std::vector<Row> out;
  for (const ConversationEvent& e : evs) out.push_back(RowOf(e));
  return out;
}

using LogCapture = common::LogCapture;

}  // namespace korvid::watcher::testing
