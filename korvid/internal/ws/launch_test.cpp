/*
 * Checks how agentService turns a provider name and options into a command line, reads settings
 * back out of arguments and configurations, and searches the disk for programs and settings files.
 * The first three tests are tables with one expectation set per row. The disk tests build
 * temporary folders, aim PATH or HOME at them and pass another folder as the root of other users'
 * homes. Later steps there build on files that earlier steps left, so their order matters.
 */
#include "korvid/internal/ws/launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "korvid/internal/ws/provider_store.h"
#include "korvid/internal/ws/ws_testutil.h"

namespace korvid::ws {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;
using V = std::vector<std::string>;

TEST(ResolveLaunch, Table) {
  TempDir bin;
  for (const char* name : {"claude", "codex", "opencode", "hermes"}) bin.write(name, "#!/bin/sh\n", 0755);
  ScopedEnv path("PATH", bin.path());
  TempDir homes;
  agentService svc(homes.path());
  auto at = [&](const char* name) { return bin.file(name); };
  const V claudeBase = {"-p", "--permission-mode", "bypassPermissions", "--output-format", "stream-json",
                        "--include-partial-messages", "--verbose"};
  struct Case {
    std::string provider, cmd;
    V args;
    std::string session, model, mode;
    Launch want;
  };
  // Codex ignores the caller's command and arguments: x and {a} still yield the full path and no
  // arguments. Its model and mode are dropped too. claude-vertex and claude-bedrock become plain
  // claude plus one environment variable. The unknown aider keeps its command and arguments and
  // ignores the rest. With no command, the empty name and the capitalised Claude fall back to a
  // bare claude, where mode P gives way to bypassPermissions.
  const Case cases[] = {
      {"codex", "x", {"a"}, "", "m", "", {"codex", at("codex"), {}, {}}},
      {"codex", "", {}, "S", "m", "plan", {"codex", at("codex"), {"resume", "S"}, {}}},
      // Codex resumes a session by its UUID, not by the rollout file's stem.
      {"codex", "", {}, "rollout-2026-12-15T19-53-38-01a27b44-895a-7b70-846f-7716e8c1872b", "", "",
       {"codex", at("codex"), {"resume", "01a27b44-895a-7b70-846f-7716e8c1872b"}, {}}},
      {"claude", "", {}, "", "", "", {"claude", at("claude"), claudeBase, {}}},
      {"claude", "", {}, "S", "M", "P",
       {"claude", at("claude"),
        {"-p", "--permission-mode", "P", "--output-format", "stream-json", "--include-partial-messages", "--verbose",
         "--resume", "S", "--model", "M"},
        {}}},
      {"claude-vertex", "", {}, "", "", "", {"claude", at("claude"), claudeBase, {"CLAUDE_CODE_USE_VERTEX=1"}}},
      {"claude-bedrock", "c", {"z"}, "", "", "", {"claude", at("claude"), claudeBase, {"CLAUDE_CODE_USE_BEDROCK=1"}}},
      {"hermes", "", {"x"}, "S", "M", "P", {"hermes", at("hermes"), {"gateway", "run"}, {}}},
      {"opencode", "", {}, "S", "M", "", {"opencode", at("opencode"), {"-s", "S", "-m", "M"}, {}}},
      {"opencode", "", {}, "", "M", "", {"opencode", at("opencode"), {"-m", "M"}, {}}},
      {"aider", "/opt/aider", {"--yes", "-x"}, "S", "M", "P", {"aider", "/opt/aider", {"--yes", "-x"}, {}}},
      {"", "", {"ignored"}, "", "", "P", {"", "claude", {"--permission-mode", "bypassPermissions"}, {}}},
      {"Claude", "", {}, "S", "M", "P",
       {"Claude", "claude", {"--permission-mode", "bypassPermissions", "--resume", "S", "--model", "M"}, {}}},
  };
  for (const auto& c : cases) {
    Launch got = svc.ResolveLaunch(c.provider, c.cmd, c.args, c.session, c.model, c.mode);
    SCOPED_TRACE(c.provider + " " + c.session);
    EXPECT_EQ(got.provider, c.want.provider);
    EXPECT_EQ(got.cmd, c.want.cmd);
    EXPECT_EQ(got.args, c.want.args);
    EXPECT_EQ(got.env, c.want.env);
  }
}

TEST(ArgumentReaders, PermissionModeAndOpenCodeModel) {
  agentService svc;
  struct Case {
    V args;
    std::string mode, model;
  };
  // The first permission flag decides: skip-permissions before plan gives bypassPermissions, the
  // reverse order gives plan. A flag with no value after it reads as empty. For the OpenCode model
  // the long --model is not read, and the first -m wins, so gpt beats other.
  const Case cases[] = {
      {{}, "", ""},
      {{"--dangerously-skip-permissions", "--permission-mode", "plan"}, "bypassPermissions", ""},
      {{"--permission-mode", "plan", "--dangerously-skip-permissions"}, "plan", ""},
      {{"--permission-mode"}, "", ""},
      {{"-x", "--permission-mode"}, "", ""},
      {{"-s", "S", "-m", "gpt", "-m", "other"}, "", "gpt"},
      {{"--model", "gpt", "-m"}, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(svc.CurrentPermissionMode(c.args), c.mode) << ::testing::PrintToString(c.args);
    EXPECT_EQ(svc.CurrentOpenCodeModel(c.args), c.model) << ::testing::PrintToString(c.args);
  }
}

TEST(ProviderIDFromConfig, Matching) {
  agentService svc;
  auto env = *common::json::ParseObject(
      R"({"ANTHROPIC_BASE_URL":"https://a","ANTHROPIC_AUTH_TOKEN":"t","ANTHROPIC_MODEL":"envm"})");
  struct Case {
    std::string config, model, want;
  };
  // What a configuration sets has to equal the runtime's value, so token other against t matches
  // nothing. A given model argument replaces the environment's: envm matches without one but not
  // against given. A configuration's top-level model likewise outranks the one in its env.
  const Case cases[] = {
      {"", "", ""},
      {"[1]", "", ""},
      {"not json", "", ""},
      {R"({"id":"p"})", "", "p"},                                   // sets nothing: matches any runtime
      {R"({"id":7})", "", ""},                                      // matches, but the id is no text
      {R"({"id":"p","env":{"ANTHROPIC_BASE_URL":"https://a","ANTHROPIC_AUTH_TOKEN":"t"}})", "", "p"},
      {R"({"id":"p","env":{"ANTHROPIC_BASE_URL":"https://a","ANTHROPIC_AUTH_TOKEN":"other"}})", "", ""},
      {R"({"id":"p","env":{"ANTHROPIC_MODEL":"envm"}})", "", "p"},  // the env's model stands in
      {R"({"id":"p","env":{"ANTHROPIC_MODEL":"envm"}})", "given", ""},
      {R"({"id":"p","model":"given","env":{"ANTHROPIC_MODEL":"x"}})", "given", "p"},
      {R"({"id":"p","env":"text","model":5})", "", "p"},           // wrong types count as empty
  };
  for (const auto& c : cases) EXPECT_EQ(svc.ProviderIDFromConfig(c.config, env, c.model), c.want) << c.config;
}

TEST(FindExecutable, SearchPathSkipsEmptyAndRelativeEntries) {
  TempDir work, bin;
  bin.write("claude", "#!/bin/sh\n", 0755);
  work.write("claude", "#!/bin/sh\n", 0755);
  work.write("notexec/claude", "", 0644);
  ASSERT_EQ(::chdir(work.path().c_str()), 0);
  TempDir homes;
  agentService svc(homes.path());
  {
    // The working folder holds an executable claude, so an empty or relative entry that was
    // honoured would win before bin is reached. notexec is an absolute entry, but its file lacks
    // the execute bit and is passed over too.
    ScopedEnv path("PATH", ":.:" + work.file("notexec") + "::" + bin.path());
    EXPECT_EQ(svc.FindExecutable("claude"), bin.file("claude"));
  }
  {
    ScopedEnv path("PATH", "::.");
    EXPECT_EQ(svc.FindExecutable("claude"), "claude");
  }
  // The working directory belongs to the whole process, so it must leave the temporary folder
  // before later tests run.
  ASSERT_EQ(::chdir("/"), 0);
}

// Under other users' homes a file is taken only when no one but root or us could have put it
// there: otherwise a daemon running as root would run what another user planted.
TEST(FindExecutable, OtherHomesOnlyTrustedFiles) {
  TempDir homes, empty;
  ScopedEnv path("PATH", empty.path());
  agentService svc(homes.path());
  EXPECT_EQ(svc.FindExecutable("codex"), "codex");

  homes.write("b/.codex/bin/codex", "", 0755);
  homes.write("c/bin/codex", "", 0755);
  homes.write("a/.local/bin/codex", "", 0777);  // anyone may rewrite it
  // a sorts first, but its file is writable by everyone, so the copy in b is the answer.
  EXPECT_EQ(svc.FindExecutable("codex"), homes.file("b/.codex/bin/codex"));

  // A folder that anyone may write: whatever lies in it could have been swapped.
  ::chmod(homes.file("b/.codex/bin").c_str(), 0777);
  EXPECT_EQ(svc.FindExecutable("codex"), homes.file("c/bin/codex"));

  // A symbolic link in the homes folder is not a home.
  std::filesystem::create_symlink(homes.file("c"), homes.file("0link"));
  homes.write("c/.local/bin/hermes", "", 0755);
  // 0link sorts before c and leads to the same file, so following it would return a path through
  // 0link instead.
  EXPECT_EQ(svc.FindExecutable("hermes"), homes.file("c/.local/bin/hermes"));

  if (::geteuid() == 0) {
    // Another user's own file in their own bin: not run by a root daemon.
    std::string planted = homes.write("c/.local/bin/claude", "#!/bin/sh\n", 0755);
    ASSERT_EQ(::chown(planted.c_str(), 4242, 4242), 0);
    // The same folder was just accepted for hermes, so the file's owner alone rules this one out.
    EXPECT_EQ(svc.FindExecutable("claude"), "claude");
  }
}

TEST(FindClaudeSettings, OwnHomeFirstThenTrustedOthers) {
  TempDir home, homes;
  ScopedEnv h("HOME", home.path());
  agentService svc(homes.path());
  EXPECT_EQ(svc.FindClaudeSettings(), "");
  homes.write("a/.claude/settings.json", "{}", 0666);
  EXPECT_EQ(svc.FindClaudeSettings(), "");
  std::string b = homes.write("b/.claude/settings.json", "{}", 0644);
  EXPECT_EQ(svc.FindClaudeSettings(), b);
  std::string own = home.write(".claude/settings.json", "{}", 0644);
  EXPECT_EQ(svc.FindClaudeSettings(), own);
}

// Settings and stores under other homes follow the same rule as programs: another user's home,
// or a link of theirs, is passed over, whatever it leads to; the daemon of that user keeps them.
TEST(FindClaudeSettings, OtherUsersHomesAndLinksArePassedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  constexpr uid_t kBob = 4242;
  TempDir home, homes;
  ScopedEnv h("HOME", home.path());
  const std::string rootOwned = homes.write("elsewhere/settings.json", "{}", 0644);
  const std::string bobs = homes.write("a/.claude/settings.json", "{}", 0644);
  for (const char* p : {"a", "a/.claude", "a/.claude/settings.json"}) ASSERT_EQ(::chown(homes.file(p).c_str(), kBob, kBob), 0);
  for (const char* rel : {"b/.claude/settings.json", "b/.cc-switch/cc-switch.db"}) {
    std::filesystem::create_directories(std::filesystem::path(homes.file(rel)).parent_path());
    ASSERT_EQ(::symlink(rootOwned.c_str(), homes.file(rel).c_str()), 0);
    // lchown hands over the link itself; chown would follow it and change the owner of the target,
    // which has to stay root's.
    ASSERT_EQ(::lchown(homes.file(rel).c_str(), kBob, kBob), 0);
  }
  // Asked as root, a fails because Bob owns it, and b fails because Bob owns the link, even though
  // its target and folders are root's.
  EXPECT_EQ(agentService(homes.path(), 0).FindClaudeSettings(), "");
  EXPECT_EQ(findCCSwitchDB(homes.path(), 0), "");
  // The uid is only an argument, so the process stays root while asking as Bob. Now his file in a
  // is accepted, and so is his link in b, returned as the link's own path.
  EXPECT_EQ(agentService(homes.path(), kBob).FindClaudeSettings(), bobs);
  EXPECT_EQ(findCCSwitchDB(homes.path(), kBob), homes.file("b/.cc-switch/cc-switch.db"));
}

}  // namespace
}  // namespace korvid::ws
