#include "korvid/internal/agent/input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/exec.h"
#include "common/fsutil.h"
#include "common/tmux.h"
#include "korvid/internal/agent/agent.h"

namespace korvid::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Call = std::vector<std::string>;  // socket, then the send-keys arguments

// Replaces the send-keys runner for one test and records every call.
class FakeSendKeys {
 public:
  explicit FakeSendKeys(int failAt = -1, std::string output = "") {
    prev_ = SetSendKeysRunner([this, failAt, output](const std::string& socket, const std::vector<std::string>& args) {
      Call c = {socket};
      c.insert(c.end(), args.begin(), args.end());
      calls.push_back(c);
      if (static_cast<int>(calls.size()) - 1 == failAt) {
        return std::pair<std::string, common::Error>{output, common::Error::New("exit status 1")};
      }
      return std::pair<std::string, common::Error>{"", {}};
    });
  }
  ~FakeSendKeys() {
    SetSendKeysRunner(prev_);
    if (prevTmux_) SetTmuxRunner(prevTmux_);
  }
  // Pastes are recorded among the calls as {socket, "paste", text}.
  void RecordPastes() {
    prevTmux_ = SetTmuxRunner([this](const std::string& socket, const std::vector<std::string>&,
                                     const std::string& input) {
      calls.push_back({socket, "paste", input});
      return std::pair<std::string, common::Error>{"", {}};
    });
  }
  std::vector<Call> calls;

 private:
  SendKeysRunner prev_;
  TmuxRunner prevTmux_;
};

class NoopWatcher : public watcher::SessionWatcher {
 public:
  void SetSkipExisting(bool) override {}
  common::Error Start() override { return {}; }
  void Stop() override {}
};

// One send-keys command as the pane's exact target gets it.
using Cmd = std::vector<std::string>;
Cmd literal(const std::string& text) { return {"-t", "=s:0.0", "-l", "--", text}; }
Cmd key(const std::string& k) { return {"-t", "=s:0.0", k}; }

// One tmux call: the socket, then its commands joined by ";" and "send-keys".
Call call(const std::vector<Cmd>& cmds, const std::string& socket = "") {
  Call c = {socket};
  for (size_t i = 0; i < cmds.size(); ++i) {
    if (i > 0) c.insert(c.end(), {";", "send-keys"});
    c.insert(c.end(), cmds[i].begin(), cmds[i].end());
  }
  return c;
}

Call paste(const std::string& text) { return {"", "paste", text}; }

// The commands of one call's send-keys arguments.
std::vector<Cmd> commandsOf(const std::vector<std::string>& args) {
  std::vector<Cmd> out(1);
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == ";" && i + 1 < args.size() && args[i + 1] == "send-keys") {
      out.emplace_back();
      ++i;
    } else {
      out.back().push_back(args[i]);
    }
  }
  return out;
}

TEST(SendTmuxInput, KeyWalk) {
  struct Case {
    std::string name;
    std::string input;
    std::vector<Call> want;
  };
  const Case cases[] = {
      {"empty", "", {}},
      // The Enter that follows the last text goes on its own.
      {"text then CR", "hello\r", {call({literal("hello")}), call({key("Enter")})}},
      {"CR LF", "\r\n", {call({key("Enter"), key("Enter")})}},
      {"arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", {call({key("Up"), key("Down"), key("Right"), key("Left")})}},
      {"escape not an arrow", "\x1b[Z", {call({key("Escape"), literal("[Z")})}},
      {"lone escape", "\x1b", {call({key("Escape")})}},
      {"escape bracket at end", "\x1b[", {call({key("Escape"), literal("[")})}},
      {"backspace", "ab\x7f", {call({literal("ab")}), call({key("BSpace")})}},
      {"tab inside text", "a\tb", {paste("a\tb")}},
      {"lone tab is a key", "\t", {call({key("Tab")})}},
      {"control keys", std::string("\x01\x03\x04\x05\x1a\x00\x1f", 7),
       {call({key("C-a"), key("C-c"), key("C-d"), key("C-e"), key("C-z"), key("C-Space"), key("C-_")})}},
      {"markdown bullet", "- item\r", {call({literal("- item")}), call({key("Enter")})}},
      {"lines then a last Enter and arrow", "a\rb\r\x1b[A", {paste("a\rb"), call({key("Enter"), key("Up")})}},
      // One message, one turn: blank lines and tabs inside it, one Enter for the line ends
      // that end it, none when it has none.
      {"blank line", "x\n\ny\n", {paste("x\n\ny"), call({key("Enter")})}},
      {"tab-indented line", "x\n\ty\n", {paste("x\n\ty"), call({key("Enter")})}},
      {"leading line break", "\nx\r\n", {paste("\nx"), call({key("Enter")})}},
      {"line ends that end it", "x\r\n\n", {call({literal("x")}), call({key("Enter")})}},
      {"no line end: not submitted", "x\n\ny", {paste("x\n\ny")}},
      {"lone Enters stay keys", "\r\r", {call({key("Enter"), key("Enter")})}},
      {"multi-byte text is one run", "h\xc3\xa9llo \xe4\xb8\x96", {call({literal("h\xc3\xa9llo \xe4\xb8\x96")})}},
      // tmux would drop a trailing ";" as a command separator.
      {"trailing semicolon", "int x;", {call({literal("int x\\;")})}},
      {"lone semicolon", ";", {call({literal("\\;")})}},
      {"inner semicolon", "a;b", {call({literal("a;b")})}},
      {"semicolon before a key", "x;\x7fy", {call({literal("x\\;"), key("BSpace"), literal("y")})}},
  };
  for (const auto& c : cases) {
    FakeSendKeys fake;
    fake.RecordPastes();
    EXPECT_FALSE(sendTmuxInput({"s:0.0", ""}, c.input)) << c.name;
    EXPECT_THAT(fake.calls, ElementsAreArray(c.want)) << c.name;
  }
}

TEST(SendTmuxInput, LongTextGoesInChunksOfAtMost1024Bytes) {
  std::string text(2500, 'x');
  FakeSendKeys fake;
  EXPECT_FALSE(sendTmuxInput({"s:0.0", "/tmp/sock"}, text));
  EXPECT_THAT(fake.calls, ElementsAre(call({literal(std::string(1024, 'x')), literal(std::string(1024, 'x')),
                                            literal(std::string(452, 'x'))},
                                           "/tmp/sock")));
}

// tmux refuses a command line of more than 16 KiB ("command too long"), so a long message
// takes several chained calls, each within the bound, the commands in input order.
TEST(SendTmuxInput, LongMessagesSplitIntoCallsTmuxAccepts) {
  std::string text;
  std::vector<Cmd> want;
  for (int i = 0; i < 40; ++i) {
    std::string line = "line " + std::to_string(i) + " " + std::string(600, 'a' + i % 26);
    text += line + "\x1b[B";
    want.push_back(literal(line));
    want.push_back(key("Down"));
  }
  FakeSendKeys fake;
  ASSERT_FALSE(sendTmuxInput({"s:0.0", ""}, text));
  EXPECT_GT(fake.calls.size(), 2u);
  std::vector<Cmd> got;
  for (const auto& c : fake.calls) {
    size_t packed = 0;
    for (size_t i = 1; i < c.size(); ++i) packed += c[i].size() + 1;
    EXPECT_LE(packed + std::string("send-keys").size() + 1, kTmuxChainBytes);
    for (auto& cmd : commandsOf({c.begin() + 1, c.end()})) got.push_back(std::move(cmd));
  }
  EXPECT_THAT(got, ElementsAreArray(want));
  EXPECT_EQ(fake.calls.back(), call({key("Down")}));
}

TEST(SendTmuxInput, FirstFailureEndsTheWalk) {
  struct Case {
    std::string output;
    std::string want;
  };
  const Case cases[] = {
      {"  can't find pane: s:0.0\n", "tmux send-keys failed: can't find pane: s:0.0"},
      {" \n", "tmux send-keys failed: exit status 1"},
  };
  for (const auto& c : cases) {
    FakeSendKeys fake(0, c.output);
    auto err = sendTmuxInput({"s:0.0", ""}, "a\x7f" "b\r");
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(fake.calls.size(), 1u);  // the last Enter is not tried after the failure
  }
}

TEST(TmuxTargets, StoredTargetsAreAddressedExactly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"work:0.0", "=work:0.0"}, {"work:1", "=work:1"}, {"work", "=work:"},   {"=work:0.0", "=work:0.0"},
      {"%3", "%3"},              {"@1", "@1"},          {"$0", "$0"},         {"1.2", "1.2"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(common::tmux::ExactTarget(c.in), c.want) << c.in;
}

TEST(WriteInput, Routing) {
  struct Case {
    std::string name;
    std::string mode;
    bool readOnly;
    std::string reason;
    std::string target;
    bool watcher;
    std::string wantErr;  // empty: written through tmux
    bool readOnlyErr;
  };
  const std::string reason = "attached input routing is not supported for this provider";
  const Case cases[] = {
      {"writable tmux", "tmux", false, "", "s:0.0", false, "", false},
      {"read-only tmux with reason", "tmux", true, "r1", "s:0.0", true,
       "attached agent is read-only: r1: agent attach is read-only", true},
      {"read-only tmux without reason", "tmux", true, "", "s:0.0", false,
       "attached agent is read-only: agent attach is read-only", true},
      {"watcher with reason", "watcher", false, reason, "", true,
       "attached agent is read-only: " + reason + ": agent attach is read-only", true},
      {"watcher without reason", "watcher", false, "", "", true,
       "attached agents are read-only; use the original terminal to interact: agent attach is read-only", true},
      {"tmux mode without target", "tmux", false, "", "", false, "agent has no writable runtime", false},
      {"nothing", "", false, "", "", false, "agent has no writable runtime", false},
  };
  for (const auto& c : cases) {
    FakeSendKeys fake;
    auto a = newAgent("a", "n", "codex", "/tmp", "codex", {});
    a->SetAttachInputRoute(c.mode, c.readOnly, c.reason, c.target);
    if (c.watcher) a->setWatcher(std::make_shared<NoopWatcher>());
    auto err = a->WriteInput("hi");
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      EXPECT_THAT(fake.calls, ElementsAre(call({literal("hi")}))) << c.name;
      continue;
    }
    EXPECT_EQ(err.Message(), c.wantErr) << c.name;
    EXPECT_TRUE(fake.calls.empty()) << c.name;
    // Callers still recognise the value after they wrap it themselves.
    auto wrapped = common::Wrapf(err, "send");
    EXPECT_EQ(wrapped.Is(ErrAttachReadOnly), c.readOnlyErr) << c.name;
    EXPECT_EQ(wrapped.Is(ErrNoWritableRuntime), !c.readOnlyErr) << c.name;
  }
}

TEST(WriteInput, OwnProcessWinsOverTmuxRoute) {
  FakeSendKeys fake;
  auto a = newAgent("a", "n", "claude", "/tmp", "cat", {});
  auto p = pty::SpawnWithMode("cat", {}, "", false, {});
  ASSERT_TRUE(p.ok());
  a->setProcess(*p);
  a->SetAttachInputRoute("tmux", false, "", "s:0.0");
  EXPECT_FALSE(a->WriteInput("typed\r"));
  (*p)->CloseStdin();
  std::string out;
  char buf[64];
  for (auto r = (*p)->Read(buf, sizeof buf); r.ok(); r = (*p)->Read(buf, sizeof buf)) out.append(buf, *r);
  EXPECT_EQ(out, "typed\r");
  EXPECT_TRUE(fake.calls.empty());
  (*p)->Wait();
  // Input closed: the process's own error, not the tmux route.
  EXPECT_TRUE(a->WriteInput("late").Is(pty::ErrClosed));
  EXPECT_TRUE(fake.calls.empty());
}

TEST(ValidateNonShellPane, Cases) {
  struct Case {
    std::string target;
    std::string output;
    common::Error runErr;
    std::string want;  // empty: passes
  };
  const Case cases[] = {
      {"", "", {}, "validateNonShellPane: empty target"},
      {"s:0.0", "", common::Error::New("exit status 1"), "tmux display-message: exit status 1"},
      {"s:0.0", "", {}, "tmux pane \"s:0.0\" reports empty current_command; cannot verify CLI is running"},
      {"s:0.0", "Bash", {}, "tmux pane \"s:0.0\" fell back to shell \"Bash\"; original CLI is no longer running"},
      {"s:0.0", "zsh", {}, "tmux pane \"s:0.0\" fell back to shell \"zsh\"; original CLI is no longer running"},
      {"s:0.0", "claude", {}, ""},
      {"s:0.0", "bashful", {}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    auto prev = SetDisplayMessageRunner([&](const std::string& socket, const std::string& target, const std::string& f) {
      seen = {socket, target, f};
      return std::pair<std::string, common::Error>{c.output, c.runErr};
    });
    auto err = ValidateNonShellPane(c.target, "/tmp/sock");
    SetDisplayMessageRunner(prev);
    EXPECT_EQ(fmt::format("{}", err), c.want.empty() ? "<nil>" : c.want) << c.output;
    if (!c.target.empty()) {
      EXPECT_THAT(seen, ElementsAre("/tmp/sock", "=" + c.target, "#{pane_current_command}"));
    }
  }
}

// A private tmux server whose pane records the raw bytes it receives.
class TmuxPaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (common::exec::LookPath("tmux").empty()) GTEST_SKIP() << "tmux not installed";
    char tmpl[] = "/tmp/korvid-tmux-XXXXXX";
    dir_ = mkdtemp(tmpl);
    socket_ = dir_ + "/sock";
    out_ = dir_ + "/out";
    setenv("TMUX_TMPDIR", dir_.c_str(), 1);
    unsetenv("TMUX");
    ASSERT_FALSE(tmux({"-f", "/dev/null", "new-session", "-d", "-s", "t", "-x", "200", "-y", "50",
                       "stty raw -echo; exec cat > " + out_}));
    ASSERT_FALSE(tmux({"new-window", "-d", "-t", "t:1", "exec sleep 60"}));
    ASSERT_FALSE(tmux({"new-window", "-d", "-t", "t:2", "exec sh"}));
    // The recorder is ready once the pane runs cat (stty has finished).
    for (int i = 0; i < 2000 && paneCommand("t:0") != "cat"; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(paneCommand("t:0"), "cat");
  }
  void TearDown() override {
    if (!socket_.empty()) tmux({"kill-server"});
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    unsetenv("TMUX_TMPDIR");
  }
  common::Error tmux(std::vector<std::string> args) {
    std::vector<std::string> argv = {"tmux", "-S", socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    return common::exec::Run(argv).error;
  }
  std::string capture(const std::string& target) {
    return common::exec::Run({"tmux", "-S", socket_, "capture-pane", "-p", "-t", target}).output.out;
  }
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      out.push_back(text.substr(at, nl - at));
    }
    return out;
  }
  std::string paneCommand(const std::string& target) {
    return runTmuxDisplayMessage(socket_, target, "#{pane_current_command}").first;
  }
  // The pane's bytes once `n` have arrived (or whatever came within a generous bound).
  std::string recorded(size_t n) {
    std::string got;
    for (int i = 0; i < 2000; ++i) {
      got = common::fs::ReadFile(out_).value_or("");
      if (got.size() >= n) break;
      std::this_thread::sleep_for(10ms);
    }
    return got;
  }
  std::string dir_, socket_, out_;
};

TEST_F(TmuxPaneTest, BytesArriveExactlyAsTyped) {
  auto a = newAgent("a", "n", "codex", "/tmp", "codex", {});
  a->SetAttachInputRoute("tmux", false, "", "t:0", socket_);
  const std::string input = "hello\r- item\r\x1b[A-R;\tx\x7f\x03";
  ASSERT_FALSE(a->WriteInput(input));
  EXPECT_EQ(recorded(input.size()), input);
}

// Long text between keys goes in a few chained calls. Chunks are cut by byte count, so a
// character can straddle two commands; the pane still gets every byte in order, the keys
// between the runs included, and a ";" that ends a chunk stays text.
TEST_F(TmuxPaneTest, LongMultiLineMessageArrivesWholeInAFewCalls) {
  std::vector<std::vector<std::string>> calls;
  auto prev = SetSendKeysRunner([&](const std::string& socket, const std::vector<std::string>& args) {
    calls.push_back(args);
    return runTmuxSendKeys(socket, args);
  });
  std::string text, want;
  const std::string chars[] = {"\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xc3\xa9"};
  for (int i = 0; i < 24; ++i) {
    // 1022 to 1024 bytes before the character, so it lands on the chunk edge at every offset.
    std::string line = std::string(1022 + i % 3, static_cast<char>('a' + i % 26)) + chars[i % 3] + "-R;";
    if (i % 4 == 0) line += std::string(1024 - 3 - 5, 'z') + "x;";  // a second chunk ending in ";"
    text += line + (i % 5 == 4 ? "\x1b[B" : "\x7f");
  }
  text += "last line";
  want = text;
  auto err = sendTmuxInput({"t:0", socket_}, text);
  SetSendKeysRunner(prev);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_LT(calls.size(), 10u);  // one tmux process per key and chunk would be about 80
  EXPECT_EQ(recorded(want.size()), want);
}

TEST_F(TmuxPaneTest, ForegroundShellFailsValidation) {
  EXPECT_FALSE(ValidateNonShellPane("t:1", socket_));
  EXPECT_EQ(ValidateNonShellPane("t:2", socket_).Message(),
            "tmux pane \"t:2\" fell back to shell \"sh\"; original CLI is no longer running");
  // Without the socket the default server is asked, which does not have this session.
  EXPECT_TRUE(ValidateNonShellPane("t:1").Message().starts_with("tmux display-message: "));
  EXPECT_EQ(sendTmuxKey({"t:9", socket_}, "Enter").Message(), "tmux send-keys failed: can't find window: 9");
}

// tmux takes "work:0.0" as a prefix once session "work" is gone; a stale target must fail
// instead of typing into "workspace", another agent's pane.
TEST_F(TmuxPaneTest, StaleTargetNeverReachesASessionItPrefixes) {
  ASSERT_FALSE(tmux({"rename-session", "-t", "=t", "workspace"}));
  ASSERT_FALSE(tmux({"new-session", "-d", "-s", "work", "exec sleep 60"}));
  auto a = newAgent("a", "n", "claude", "/tmp", "claude", {});
  a->SetAttachInputRoute("tmux", false, "", "work:0.0", socket_);
  ASSERT_FALSE(ValidateNonShellPane("work:0.0", socket_));
  ASSERT_FALSE(tmux({"kill-session", "-t", "=work"}));

  EXPECT_EQ(a->WriteInput("typed into the wrong pane\r").Message(), "tmux send-keys failed: can't find session: work");
  EXPECT_EQ(a->WriteInput("\x03").Message(), "tmux send-keys failed: can't find session: work");
  // display-message answers a target it cannot find with an empty line, not an error.
  EXPECT_EQ(ValidateNonShellPane("work:0.0", socket_).Message(),
            "tmux pane \"work:0.0\" reports empty current_command; cannot verify CLI is running");
  // What reaches the other pane from now on comes after anything the stale sends typed.
  ASSERT_FALSE(sendTmuxInput({"workspace:0.0", socket_}, "marker"));
  EXPECT_EQ(recorded(6), "marker");
}

// Lines joined by LF go as one paste, bracketed for a program that asked for it, so a
// terminal UI keeps the line breaks in its input instead of submitting the first line. Keys
// and text around the lines keep their order; the text is the bytes as given.
TEST_F(TmuxPaneTest, LinesGoAsOnePasteBracketedWhenTheProgramAsksForIt) {
  const std::string bracketedOut = dir_ + "/out-bracketed";
  ASSERT_FALSE(tmux({"new-window", "-d", "-t", "t:3",
                     "printf '\\033[?2004h'; stty raw -echo; exec cat > " + bracketedOut}));
  for (int i = 0; i < 2000 && paneCommand("t:3") != "cat"; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(paneCommand("t:3"), "cat");

  std::string longLine;
  for (int i = 0; longLine.size() < 20000; ++i) longLine += i % 2 ? "\xe4\xb8\xad" : "x;";
  const std::string lines = "- first \xc3\xbc\n-R second;\n" + longLine + "\nlast;";
  struct Case {
    std::string name, window, out, input, want;
  } cases[] = {
      {"plain pane", "t:0", out_, "\x1b[Ax " + lines + "\r", "\x1b[Ax " + lines + "\r"},
      {"bracketed paste pane", "t:3", bracketedOut, "\x1b[Ax " + lines + "\r",
       "\x1b[A\x1b[200~x " + lines + "\x1b[201~\r"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> pastes;
    auto prev = SetTmuxRunner([&](const std::string& socket, const std::vector<std::string>& args,
                                  const std::string& input) {
      pastes.push_back(input);
      return runTmux(socket, args, input);
    });
    auto err = sendTmuxInput({c.window, socket_}, c.input);
    SetTmuxRunner(prev);
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_THAT(pastes, ElementsAre("x " + lines)) << c.name;
    std::string got;
    for (int i = 0; i < 2000 && got.size() < c.want.size(); ++i) {
      got = common::fs::ReadFile(c.out).value_or("");
      if (got.size() < c.want.size()) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  // No paste buffer is left behind.
  EXPECT_EQ(common::exec::Run({"tmux", "-S", socket_, "list-buffers"}).output.out, "");
}

// A terminal UI (tests/fakecli/tui) gets a message with blank lines and tabs as one turn: one
// paste and one Enter when it asked for bracketed paste; without, the text with its LFs as LFs
// and still only the one Enter.
TEST_F(TmuxPaneTest, MessageIsOneTurnForATerminalUI) {
  const std::string msg = "first\n\n\tindented \xe4\xb8\xad\n\nlast";
  struct Case {
    std::string name, flag, input;
    std::vector<std::string> want;
  } cases[] = {
      {"bracketed paste", "--bracketed", msg + "\n",
       {R"({"paste": "first\n\n\tindented \u4e2d\n\nlast"})", R"({"key": "enter"})"}},
      {"no line end: pasted, not submitted", "--bracketed", msg, {R"({"paste": "first\n\n\tindented \u4e2d\n\nlast"})"}},
      {"no bracketed paste", "", "first\n\nlast\n", {R"({"typed": "first\n\nlast"})", R"({"key": "enter"})"}},
  };
  int window = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = dir_ + "/tui-" + std::to_string(window) + ".log";
    const std::string target = "t:" + std::to_string(window++);
    ASSERT_FALSE(tmux({"new-window", "-d", "-t", target,
                       "exec " KORV_SOURCE_DIR "/tests/fakecli/tui " + log + " " + c.flag}));
    for (int i = 0; i < 2000 && capture(target).find("ready") == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(capture(target).find("ready"), std::string::npos);
    auto a = newAgent("a", "n", "claude", "/tmp", "claude", {});
    a->SetAttachInputRoute("tmux", false, "", target, socket_);
    ASSERT_FALSE(a->WriteInput(c.input));
    std::vector<std::string> got;
    for (int i = 0; i < 2000; ++i) {
      got = lines(common::fs::ReadFile(log).value_or(""));
      if (got.size() >= c.want.size()) break;
      std::this_thread::sleep_for(10ms);
    }
    // Whatever else came would have come with what was awaited: the pane takes input in order.
    ASSERT_FALSE(sendTmuxInput({target, socket_}, "\t"));
    for (int i = 0; i < 2000 && lines(common::fs::ReadFile(log).value_or("")).size() <= got.size(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    got = lines(common::fs::ReadFile(log).value_or(""));
    std::vector<std::string> want = c.want;
    want.push_back(R"({"key": "tab"})");
    EXPECT_THAT(got, ElementsAreArray(want));
  }
}

TEST(TmuxTimeout, WedgedTmuxFailsTheCall) {
  char tmpl[] = "/tmp/korvid-wedged-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::ofstream(dir + "/tmux") << "#!/bin/sh\nexec sleep 30\n";
  ::chmod((dir + "/tmux").c_str(), 0755);
  std::string oldPath = std::getenv("PATH");
  setenv("PATH", (dir + ":" + oldPath).c_str(), 1);
  auto prevTimeout = SetTmuxCallTimeout(200ms);

  auto a = newAgent("a", "n", "codex", "/tmp", "codex", {});
  a->SetAttachInputRoute("tmux", false, "", "t:0");
  EXPECT_EQ(a->WriteInput("x").Message(), "tmux send-keys failed: tmux did not answer within 200ms");
  EXPECT_EQ(ValidateNonShellPane("t:0").Message(), "tmux display-message: tmux did not answer within 200ms");

  SetTmuxCallTimeout(prevTimeout);
  setenv("PATH", oldPath.c_str(), 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvid::agent
