// system.slash_commands over a real connection: the fixed tables as the phone shows them.
#include "korvid/internal/ws/slash_commands.h"

#include <gtest/gtest.h>

#include "common/fsutil.h"
#include "korvid/internal/ws/rpc_testutil.h"

namespace korvid::ws {
namespace {

namespace json = common::json;
using testutil::Daemon;
using testutil::resultObject;

// A missing or malformed fixture fails the test but still yields a null value, so the comparison
// in the caller goes on instead of dereferencing a failed result.
json::Value golden(const std::string& table) {
  auto text = common::fs::ReadFile(KORV_SOURCE_DIR "/tests/fixtures/slash_commands/" + table + ".json");
  EXPECT_TRUE(text.ok()) << table;
  auto v = json::Parse(text.ok() ? *text : "null");
  EXPECT_TRUE(v.ok()) << table;
  return v.ok() ? *v : json::Value();
}

TEST(SlashCommands, EachAgentGetsItsProvidersTableVerbatim) {
  Daemon d;
  d.fakeCLI("tool");
  auto agentWith = [&](const std::string& provider) {
    auto [id, err] = d.manager->Create("a", provider, d.bin() + "/tool", d.home.path(), {}, {});
    EXPECT_FALSE(err) << err.Message();
    return id;
  };
  struct Case {
    std::string agentId;
    std::string provider;
    std::string table;
  };
  // The agents are created while this list is built, before the client connects. "codex" and
  // "custom" show that a provider can be named in the reply and still get the default table.
  const std::vector<Case> cases = {
      {"", "", "default"},
      {"no-such-agent", "", "default"},
      {agentWith("codex"), "codex", "default"},
      {agentWith("claude"), "claude", "default"},
      {agentWith(" OpenCode\t"), "opencode", "opencode"},
      {agentWith("HERMES"), "hermes", "hermes"},
      {agentWith("custom"), "custom", "default"},
  };
  auto c = d.client();
  for (const Case& tc : cases) {
    json::Object params;
    // An empty id leaves the key out, so the first case covers an absent parameter, not an empty
    // one.
    if (!tc.agentId.empty()) params["agentId"] = tc.agentId;
    json::Object r = resultObject(c->call("system.slash_commands", params));
    EXPECT_EQ(json::GetString(r, "provider"), tc.provider) << tc.agentId;
    ASSERT_TRUE(json::GetArray(r, "commands")) << tc.agentId;
    // Comparing the marshalled arrays checks the order of the commands as well as their text.
    EXPECT_EQ(json::Marshal(*json::GetArray(r, "commands")), json::Marshal(golden(tc.table))) << tc.table;
  }
}

TEST(SlashCommands, TablesAreFreshCopies) {
  auto a = defaultSlashCommandsForProvider("hermes");
  a[0].description = "changed";
  EXPECT_EQ(defaultSlashCommandsForProvider(" Hermes ")[0].description, "查看帮助");
  // These sizes pin the tables: adding a command means changing the number here and the matching
  // fixture.
  EXPECT_EQ(defaultSlashCommandsForProvider("opencode").size(), 25u);
  EXPECT_EQ(defaultSlashCommandsForProvider("").size(), 32u);
}

}  // namespace
}  // namespace korvid::ws
