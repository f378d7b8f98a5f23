#include "korvid/internal/agent/status.h"

#include <gtest/gtest.h>

#include <string>

namespace korvid::agent {
namespace {

// The texts are what clients and notifications carry; each reads back as its status.
TEST(StatusText, RoundTripAndUnknownText) {
  const std::pair<Status, std::string> cases[] = {
      {Status::Created, "created"}, {Status::Starting, "starting"}, {Status::Idle, "idle"},
      {Status::Working, "working"}, {Status::Stopped, "stopped"},   {Status::Crashed, "crashed"},
  };
  for (const auto& [status, text] : cases) {
    EXPECT_EQ(StatusText(status), text);
    EXPECT_EQ(StatusFromText(text), status) << text;
    EXPECT_EQ(fmt::format("{}", status), text);
  }
  for (std::string_view text : {"", "Idle", "idle ", "standby", "running"}) {
    EXPECT_EQ(StatusFromText(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace korvid::agent
