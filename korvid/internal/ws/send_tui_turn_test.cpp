#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "common/exec.h"
#include "korvid/internal/watcher/claude_lines.h"
#include "korvid/internal/ws/rpc_testutil.h"

namespace korvid::ws {
namespace {

namespace json = common::json;

using testutil::attachedInTmux;
using testutil::Daemon;
using testutil::errorMessage;
using testutil::TmuxPane;
using testutil::WaitFor;

std::string listedStatus(testutil::Client& c, const std::string& id) {
  json::Object resp = c.call("agent.list");
  const json::Value* result = resp.if_contains("result");
  if (result == nullptr || !result->is_array()) return {};
  for (const auto& a : result->as_array()) {
    if (json::GetString(a.as_object(), "id") == id) return json::GetString(a.as_object(), "status");
  }
  return {};
}

// A Claude TUI in a tmux pane given a slow message, and a second one while it answers: the
// phone sees it work from the first send until the last turn's end, and each message once,
// though the CLI's copies come with an answer between them (its transcript, in today's form).
TEST(SendTUITurn, WorkingUntilTheLastTurnEndsAndEachMessageOnce) {
  if (common::exec::LookPath("tmux").empty()) GTEST_SKIP() << "tmux not installed";
  Daemon d;
  TmuxPane pane(d);
  ASSERT_TRUE(pane.recorder("cl", d.home.file("claude.out")));
  auto c = d.client();
  const std::string id = attachedInTmux(d, *c, "claude", pane, "cl");
  auto cb = d.manager->makeWatcherCallback(id, d.manager->Get(id));
  ASSERT_EQ(listedStatus(*c, id), "idle");

  const size_t from = c->size();
  c->call("conversation.send", {{"agentId", id}, {"message", "slow question from the phone"}});
  EXPECT_TRUE(c->waitStatus(id, "working"));
  EXPECT_EQ(listedStatus(*c, id), "working");
  c->call("conversation.send", {{"agentId", id}, {"message", "and a second message meanwhile"}});

  std::ifstream in(KORV_SOURCE_DIR "/tests/fixtures/claude/second_message_while_working.jsonl");
  size_t lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    for (auto& ev : watcher::parseLineEvents(line)) cb(std::move(ev));
  }
  ASSERT_EQ(lines, 6u);
  EXPECT_TRUE(c->waitStatus(id, "idle", 2));
  EXPECT_TRUE(c->waitStatus(id, "working", 2)) << "the second turn shows";
  EXPECT_EQ(listedStatus(*c, id), "idle");

  std::vector<std::string> users, answers;
  for (const auto& p : c->events("conversation.message")) {
    (json::GetString(p, "role") == "user" ? users : answers).push_back(json::GetString(p, "text"));
  }
  EXPECT_THAT(users, ::testing::ElementsAre("slow question from the phone", "and a second message meanwhile"));
  EXPECT_EQ(answers.size(), 2u);
  EXPECT_GT(c->size(), from);

  // A message that cannot be given leaves the agent as it was.
  const std::string gone = attachedInTmux(d, *c, "hermes", pane, "gone");
  json::Object resp = c->call("conversation.send", {{"agentId", gone}, {"message", "nobody reads this"}});
  EXPECT_THAT(errorMessage(resp), ::testing::HasSubstr("write to tmux agent"));
  EXPECT_EQ(listedStatus(*c, gone), "idle");
}

}  // namespace
}  // namespace korvid::ws
