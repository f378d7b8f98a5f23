/*
 * Runs two tables of inputs, one through the attach classification and one through the two
 * functions that turn a path into a session id. Each row states its full expected result, the
 * reason text included, so rewording a reason in the classifier fails here. The rows use the real
 * provider profiles, so changing a provider's attach rule shows up here too.
 */
#include "korvid/internal/agent/attach_candidate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvid::agent {
namespace {

// The arguments after the provider default to empty, so a row names only what its rule looks at;
// proc(9, "hermes") therefore stands for a process with neither terminal nor pane.
ProcessInfo proc(int pid, std::string provider, std::vector<std::string> args = {}, std::string terminal = {},
                 std::string tmuxTarget = {}, std::string sessionID = {}) {
  ProcessInfo p;
  p.PID = pid;
  p.Provider = std::move(provider);
  p.Cmd = p.Provider;
  p.Args = std::move(args);
  p.Terminal = std::move(terminal);
  p.TmuxTarget = std::move(tmuxTarget);
  p.SessionID = std::move(sessionID);
  return p;
}

// Several rows satisfy a later rule as well, to pin the order. The first has a session id that
// would make it "auto", yet pid 0 wins; the "Gateway RUN" row sits in a pane on a pts, yet the
// daemon rule wins. Provider names match by exact case, so "HERMES" gets neither the daemon rule
// nor the interactive one, while the gateway words themselves match in any case.
TEST(ClassifyAttachCandidate, RulesInOrder) {
  struct Case {
    const char* name;
    ProcessInfo p;
    const char* mode;
    const char* reason;
  } cases[] = {
      {"no pid beats everything", proc(0, "claude", {}, "/dev/pts/1", "s:0.0", "abc"), "skip", "missing pid"},
      {"negative pid", proc(-4, "hermes", {"gateway", "run"}), "skip", "missing pid"},
      {"gateway run in any case", proc(9, "hermes", {"--x", "Gateway", "RUN"}, "/dev/pts/1", "s:0.0"), "skip",
       "hermes gateway daemon process"},
      {"trailing gateway is not the daemon", proc(9, "hermes", {"chat", "gateway"}, "/dev/pts/2"), "auto",
       "interactive hermes process"},
      {"run before gateway is not the daemon", proc(9, "hermes", {"run", "gateway"}, "/dev/null"), "skip",
       "hermes process is not interactive"},
      {"hermes in a pane", proc(9, "hermes", {}, "/dev/null", "work:1.2"), "auto", "interactive hermes process"},
      {"hermes on pts with spaces", proc(9, "hermes", {}, "  /dev/pts/7 \t"), "auto", "interactive hermes process"},
      {"hermes on /dev/tty", proc(9, "hermes", {}, "/dev/tty"), "auto", "interactive hermes process"},
      {"hermes on a console tty", proc(9, "hermes", {}, "/dev/tty3"), "auto", "interactive hermes process"},
      {"hermes on /dev/null", proc(9, "hermes", {}, "/dev/null"), "skip", "hermes process is not interactive"},
      {"hermes on a pipe", proc(9, "hermes", {}, "pipe:[12345]"), "skip", "hermes process is not interactive"},
      {"hermes with no stdin", proc(9, "hermes"), "skip", "hermes process is not interactive"},
      {"hermes on a file", proc(9, "hermes", {}, "/home/u/in.txt"), "skip", "hermes process is not interactive"},
      {"gateway words outside hermes mean nothing", proc(9, "codex", {"gateway", "run"}), "auto", "non-claude process"},
      {"claude with a session", proc(9, "claude", {}, {}, {}, "s1"), "auto", "stable session identity"},
      {"claude without a session", proc(9, "claude", {}, "/dev/pts/1", "w:0.0"), "display",
       "claude process has no stable session id"},
      {"codex without a session", proc(9, "codex"), "auto", "non-claude process"},
      {"opencode without a session", proc(9, "opencode"), "auto", "non-claude process"},
      {"provider compared exactly", proc(9, "Claude"), "auto", "non-claude process"},
      {"upper-case hermes is not hermes", proc(9, "HERMES", {"gateway", "run"}, "/dev/null"), "auto",
       "non-claude process"},
      {"empty provider", proc(9, ""), "auto", "non-claude process"},
  };
  for (const auto& c : cases) {
    AttachCandidate got = ClassifyAttachCandidate(c.p);
    // The mode is a std::string, so this compares text, not the pointer held in the row.
    EXPECT_EQ(got.mode, c.mode) << c.name;
    EXPECT_EQ(got.reason, c.reason) << c.name;
    EXPECT_EQ(got.processInfo.PID, c.p.PID) << c.name;
    EXPECT_EQ(got.processInfo.Args, c.p.Args) << c.name;
    // The terminal must come back untouched: "  /dev/pts/7 \t" is trimmed for the judgement only,
    // and the candidate keeps its spaces and tab.
    EXPECT_EQ(got.processInfo.Terminal, c.p.Terminal) << c.name;
    EXPECT_EQ(got.processInfo.SessionID, c.p.SessionID) << c.name;
  }
}

// The two functions part only where ".json" is left at the end: "/x/abc.json" gives "abc.json" on
// a switch but "abc" on an attach. A bare ".jsonl", a trailing slash and an empty path all give
// the empty id rather than an error.
TEST(SessionIDFromPath, SwitchAndAttachRulesDiffer) {
  struct Case {
    const char* path;
    const char* onSwitch;
    const char* onAttach;
  } cases[] = {
      {"/home/u/.claude/projects/-w/abc.jsonl", "abc", "abc"},
      {"/x/abc.json.jsonl", "abc.json", "abc"},
      {"/x/abc.json", "abc.json", "abc"},
      {"/x/.jsonl", "", ""},
      {"/x/abc.jsonl.jsonl", "abc.jsonl", "abc.jsonl"},
      {"abc.jsonl", "abc", "abc"},
      {"/x/rollout-2026-12-15T19-53-21-0199.jsonl", "rollout-2026-12-15T19-53-21-0199",
       "rollout-2026-12-15T19-53-21-0199"},
      {"/x/dir.jsonl/", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // The path is printed on failure, as these rows have no name of their own.
    EXPECT_EQ(switchSessionIDFromPath(c.path), c.onSwitch) << c.path;
    EXPECT_EQ(attachSessionIDFromPath(c.path), c.onAttach) << c.path;
  }
}

}  // namespace
}  // namespace korvid::agent
