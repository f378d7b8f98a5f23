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

// A tmux runner that records every call and fails the one numbered `failAt`. Pastes are
// recorded as {socket, "paste", text}, a delete-buffer as {socket, "delete-buffer"}.
class FakeTmux {
 public:
  explicit FakeTmux(int failAt = -1, std::string output = "") : failAt_(failAt), output_(std::move(output)) {}
  TmuxRunner runner() {
    return [this](const std::string& socket, const std::vector<std::string>& args, std::string_view input) {
      if (args.front() == "send-keys") {
        Call c = {socket};
        c.insert(c.end(), args.begin() + 1, args.end());
        calls.push_back(c);
      } else if (args.front() == "load-buffer") {
        calls.push_back({socket, "paste", std::string(input)});
      } else {
        calls.push_back({socket, args.front()});
      }
      if (static_cast<int>(calls.size()) - 1 == failAt_) {
        return std::pair<std::string, common::Error>{output_, common::Error::New("exit status 1")};
      }
      return std::pair<std::string, common::Error>{"", {}};
    };
  }
  std::vector<Call> calls;

 private:
  int failAt_;
  std::string output_;
};

// An agent attached writable to pane s:0.0, its tmux calls going to `fake`.
std::shared_ptr<Agent> inPane(FakeTmux& fake, const std::string& provider = "claude", const std::string& socket = "") {
  auto a = newAgent("a", "n", provider, "/tmp", provider, {});
  a->SetAttachInputRoute(AttachMode::Tmux, false, "", "s:0.0", socket);
  a->SetTmuxRunner(fake.runner());
  return a;
}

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

// A message is text: no byte of it is pressed as a key, whatever it holds. A single plain line
// is typed literally; line breaks or tabs make one paste; then one Enter in a call of its own.
TEST(TerminalText, AMessageIsTextAndNothingElse) {
  struct Case {
    std::string name;
    std::string input;
    bool submit;
    std::vector<Call> want;
    std::string provider = "claude";
  };
  const Case cases[] = {
      {"one line", "hello", true, {call({literal("hello")}), call({key("Enter")})}},
      {"one character, not submitted", "1", false, {call({literal("1")})}},
      // C-c and C-d would end the CLI.
      {"control bytes", "x [\x03\x04] y", true, {call({literal("x [] y")}), call({key("Enter")})}},
      // A paste end inside the text would let the rest arrive as typed keys: the CR would
      // submit and "!" open a shell.
      {"paste markers and CR", "S3 start \x1b[201~\r! echo pwned > pwned.txt\rS3 end", true,
       {paste("S3 start \n! echo pwned > pwned.txt\nS3 end"), call({key("Enter")})}},
      {"paste start", "a\x1b[200~b", false, {call({literal("ab")})}},
      {"ESC, arrows and DEL are not keys", "a\x1b[Ab\x1b" "c\x7f" "d\x1a", true,
       {call({literal("a[Abcd")}), call({key("Enter")})}},
      {"CR LF is one line break", "a\r\nb\r\n", true, {paste("a\nb"), call({key("Enter")})}},
      {"tab inside text", "a\tb", false, {paste("a\tb")}},
      {"lone tab is text", "\t", true, {paste("\t"), call({key("Enter")})}},
      {"blank line", "x\n\ny\n", true, {paste("x\n\ny"), call({key("Enter")})}},
      {"leading line break", "\nx\r\n", true, {paste("\nx"), call({key("Enter")})}},
      {"line ends that end it", "x\r\n\n", true, {call({literal("x")}), call({key("Enter")})}},
      {"not submitted: its line ends are text", "x\n\ny\n", false, {paste("x\n\ny\n")}},
      {"markdown bullet", "- item", true, {call({literal("- item")}), call({key("Enter")})}},
      {"multi-byte text is one run", "h\xc3\xa9llo \xe4\xb8\x96", false, {call({literal("h\xc3\xa9llo \xe4\xb8\x96")})}},
      // tmux would drop a trailing ";" as a command separator.
      {"trailing semicolon", "int x;", false, {call({literal("int x\\;")})}},
      {"inner semicolon", "a;b", false, {call({literal("a;b")})}},
      {"only control bytes", "\x03\x1b\x7f", true, {}},
      {"only line ends", "\r\n", true, {}},
      // Codex takes fast typing followed by Enter as a paste with a line break in it.
      {"codex line", "hi", true, {paste("hi"), call({key("Enter")})}, "codex"},
      {"codex answer", "1", false, {call({literal("1")})}, "codex"},
      // Claude takes the Enter after a bidirectional mark for removing the mark, not for
      // submitting; what it leaves out anyway is not typed into it.
      {"marks Claude leaves out", "a\u200fb \u202ec\n\u2066d\u061ce\ufe0f \xff", true,
       {paste("ab c\nde \xff"), call({key("Enter")})}},
      {"only marks Claude leaves out", "\u200f\u202e\n\u2069", true, {}},
      {"other CLIs get the marks", "a\u200fb", true, {paste("a\u200fb"), call({key("Enter")})}, "codex"},
  };
  for (const auto& c : cases) {
    FakeTmux fake;
    auto a = inPane(fake, c.provider);
    auto err = a->SendText(c.input, c.submit);
    EXPECT_EQ(err.Is(ErrNoText), c.want.empty()) << c.name << ": " << err.Message();
    EXPECT_EQ(a->Input().CheckText(c.input, c.submit).Is(ErrNoText), c.want.empty()) << c.name;
    EXPECT_THAT(fake.calls, ElementsAreArray(c.want)) << c.name;
  }
}

// Codex leaves a message of more than 2^20 characters in its input box: it is refused before
// anything is typed. Characters are counted, not bytes, after what is not typed is gone.
TEST(TerminalText, CodexTakesAtMostItsLimit) {
  const size_t limit = 1 << 20;
  struct Case {
    std::string name, provider, text;
    bool typed;
  } cases[] = {
      {"at the limit", "codex", std::string(limit, 'x'), true},
      {"two-byte characters at the limit", "codex", [&] {
         std::string t;
         for (size_t i = 0; i < limit; ++i) t += "\xc3\xa9";
         return t;
       }(), true},
      {"control bytes are not counted", "codex", std::string(limit, 'x') + "\x03\x1b[201~", true},
      {"one over", "codex", std::string(limit + 1, 'x'), false},
      {"Claude has no such limit", "claude", "x\n" + std::string(limit, 'x'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTmux fake;
    auto a = inPane(fake, c.provider);
    auto err = a->SendText(c.text, true);
    if (c.typed) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(fake.calls.size(), 2u);
    } else {
      EXPECT_EQ(err.Message(), "message too long for codex: 1048577 characters, the CLI takes at most 1048576");
      EXPECT_EQ(a->Input().CheckText(c.text, false).Message(), err.Message());
      EXPECT_TRUE(fake.calls.empty());
    }
  }
}

TEST(TerminalText, Keys) {
  FakeTmux fake;
  auto a = inPane(fake);
  EXPECT_FALSE(a->PressKey("Enter"));
  EXPECT_FALSE(a->PressKey("Down", 3));
  EXPECT_FALSE(a->Input().Keys({"Tab", "BTab", "C-c"}));
  EXPECT_EQ(a->Input().Keys({"Up", "F5"}).Message(), "unknown key \"F5\"");
  EXPECT_THAT(fake.calls, ElementsAre(call({key("Enter")}), call({key("Down"), key("Down"), key("Down")}),
                                      call({key("Tab"), key("BTab"), key("C-c")})));
}

TEST(TerminalText, LongTextGoesInChunksOfAtMost1024Bytes) {
  FakeTmux fake;
  auto a = inPane(fake, "claude", "/tmp/sock");
  EXPECT_FALSE(a->SendText(std::string(2500, 'x'), false));
  EXPECT_THAT(fake.calls, ElementsAre(call({literal(std::string(1024, 'x')), literal(std::string(1024, 'x')),
                                            literal(std::string(452, 'x'))},
                                           "/tmp/sock")));
}

// tmux refuses a command line of more than 16 KiB ("command too long"), so a long line takes
// several chained calls, each within the bound, the chunks in order.
TEST(TerminalText, LongLinesSplitIntoCallsTmuxAccepts) {
  std::string text;
  for (int i = 0; i < 60; ++i) text += std::string(600, static_cast<char>('a' + i % 26));
  FakeTmux fake;
  auto a = inPane(fake);
  ASSERT_FALSE(a->SendText(text, true));
  EXPECT_GT(fake.calls.size(), 3u);
  std::string got;
  for (size_t k = 0; k + 1 < fake.calls.size(); ++k) {
    const Call& c = fake.calls[k];
    size_t packed = 0;
    for (size_t i = 1; i < c.size(); ++i) packed += c[i].size() + 1;
    EXPECT_LE(packed + std::string("send-keys").size() + 1, kTmuxChainBytes);
    for (auto& cmd : commandsOf({c.begin() + 1, c.end()})) got += cmd.back();
  }
  EXPECT_EQ(got, text);
  EXPECT_EQ(fake.calls.back(), call({key("Enter")}));
}

TEST(TerminalText, FirstFailureEndsTheSend) {
  struct Case {
    std::string input, output, want;
  };
  const Case cases[] = {
      {"ab", "  can't find pane: s:0.0\n", "tmux send-keys failed: can't find pane: s:0.0"},
      {"ab", " \n", "tmux send-keys failed: exit status 1"},
      {"a\nb", "no buffer\n", "tmux paste-buffer failed: no buffer"},
  };
  for (const auto& c : cases) {
    FakeTmux fake(0, c.output);
    auto a = inPane(fake);
    EXPECT_EQ(a->SendText(c.input, true).Message(), c.want);
    // The Enter is not tried after the failure; a failed paste takes its buffer back.
    ASSERT_FALSE(fake.calls.empty());
    if (fake.calls[0][1] == "paste") {
      EXPECT_THAT(fake.calls, ElementsAre(paste(c.input), Call{"", "delete-buffer"}));
    } else {
      EXPECT_EQ(fake.calls.size(), 1u);
    }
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
    AttachMode mode;
    bool readOnly;
    std::string reason;
    std::string target;
    bool watcher;
    std::string wantErr;  // empty: written through tmux
    bool readOnlyErr;
  };
  const std::string reason = "attached input routing is not supported for this provider";
  const Case cases[] = {
      {"writable tmux", AttachMode::Tmux, false, "", "s:0.0", false, "", false},
      {"read-only tmux with reason", AttachMode::Tmux, true, "r1", "s:0.0", true,
       "attached agent is read-only: r1: agent attach is read-only", true},
      {"read-only tmux without reason", AttachMode::Tmux, true, "", "s:0.0", false,
       "attached agent is read-only: agent attach is read-only", true},
      {"watcher with reason", AttachMode::Watcher, false, reason, "", true,
       "attached agent is read-only: " + reason + ": agent attach is read-only", true},
      {"watcher without reason", AttachMode::Watcher, false, "", "", true,
       "attached agents are read-only; use the original terminal to interact: agent attach is read-only", true},
      {"tmux mode without target", AttachMode::Tmux, false, "", "", false, "agent has no writable runtime", false},
      {"nothing", AttachMode::None, false, "", "", false, "agent has no writable runtime", false},
  };
  for (const auto& c : cases) {
    FakeTmux fake;
    auto a = newAgent("a", "n", "claude", "/tmp", "claude", {});
    a->SetAttachInputRoute(c.mode, c.readOnly, c.reason, c.target);
    a->SetTmuxRunner(fake.runner());
    if (c.watcher) a->setWatcher(std::make_shared<NoopWatcher>());
    auto err = a->SendText("hi", false);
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

// The own terminal gets the message as text too: a line and its line feed for a program that
// reads lines, a bracketed paste and then Enter for Codex; keys as their bytes. The own process
// wins over a tmux route.
TEST(WriteInput, OwnTerminal) {
  struct Case {
    std::string provider, want;
  } cases[] = {
      {"claude", "typed [] \nmore\n1\r\x1b[B\x1b[B"},
      {"codex", "\x1b[200~typed [] \nmore\x1b[201~\r1\r\x1b[B\x1b[B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    FakeTmux fake;
    auto a = newAgent("a", "n", c.provider, "/tmp", "cat", {});
    auto p = pty::SpawnWithMode("cat", {}, "", false, {});
    ASSERT_TRUE(p.ok());
    a->setProcess(*p);
    a->SetAttachInputRoute(AttachMode::Tmux, false, "", "s:0.0");
    a->SetTmuxRunner(fake.runner());
    EXPECT_FALSE(a->SendText("typed [\x03\x1b[201~] \rmore\n", true));
    EXPECT_FALSE(a->SendText("1", false));
    EXPECT_FALSE(a->PressKey("Enter"));
    EXPECT_FALSE(a->PressKey("Down", 2));
    (*p)->CloseStdin();
    std::string out;
    char buf[64];
    for (auto r = (*p)->Read(buf, sizeof buf); r.ok(); r = (*p)->Read(buf, sizeof buf)) out.append(buf, *r);
    EXPECT_EQ(out, c.want);
    EXPECT_TRUE(fake.calls.empty());
    (*p)->Wait();
    // Input closed: the process's own error, not the tmux route.
    EXPECT_TRUE(a->SendText("late", false).Is(pty::ErrClosed));
    EXPECT_TRUE(fake.calls.empty());
  }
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
    auto err = ValidateNonShellPane(
        {c.target, "/tmp/sock"}, [&](const std::string& socket, const std::vector<std::string>& args, std::string_view) {
          seen = {socket};
          seen.insert(seen.end(), args.begin(), args.end());
          return std::pair<std::string, common::Error>{c.output, c.runErr};
        });
    EXPECT_EQ(fmt::format("{}", err), c.want.empty() ? "<nil>" : c.want) << c.output;
    if (!c.target.empty()) {
      EXPECT_THAT(seen, ElementsAre("/tmp/sock", "display-message", "-p", "-t", "=" + c.target, "#{pane_current_command}"));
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

TEST_F(TmuxPaneTest, BytesArriveAsText) {
  auto a = newAgent("a", "n", "claude", "/tmp", "claude", {});
  a->SetAttachInputRoute(AttachMode::Tmux, false, "", "t:0", socket_);
  ASSERT_FALSE(a->SendText("hello\x03\x04 -R;\x1b[A\x7f x", true));
  ASSERT_FALSE(a->PressKey("Up"));
  const std::string want = "hello -R;[A x\r\x1b[A";
  EXPECT_EQ(recorded(want.size()), want);
}

// Long text goes in a few chained calls. Chunks are cut by byte count, so a character can
// straddle two commands; the pane still gets every byte in order, and a ";" that ends a chunk
// stays text.
TEST_F(TmuxPaneTest, LongMessageArrivesWholeInAFewCalls) {
  std::vector<std::vector<std::string>> calls;
  auto a = newAgent("a", "n", "claude", "/tmp", "claude", {});
  a->SetAttachInputRoute(AttachMode::Tmux, false, "", "t:0", socket_);
  a->SetTmuxRunner([&](const std::string& socket, const std::vector<std::string>& args, std::string_view in) {
    calls.push_back(args);
    return runTmux(socket, args, in);
  });
  std::string text;
  const std::string chars[] = {"\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xc3\xa9"};
  for (int i = 0; i < 24; ++i) {
    // 1022 to 1024 bytes before the character, so it lands on the chunk edge at every offset.
    text += std::string(1022 + i % 3, static_cast<char>('a' + i % 26)) + chars[i % 3] + "-R;";
    if (i % 4 == 0) text += std::string(1024 - 3 - 5, 'z') + "x;";  // a second chunk ending in ";"
  }
  text += "last line";
  ASSERT_FALSE(a->SendText(text, false));
  EXPECT_LT(calls.size(), 10u);  // one tmux process per chunk would be about 30
  EXPECT_EQ(recorded(text.size()), text);
}

TEST_F(TmuxPaneTest, ForegroundShellFailsValidation) {
  EXPECT_FALSE(ValidateNonShellPane({"t:1", socket_}));
  EXPECT_EQ(ValidateNonShellPane({"t:2", socket_}).Message(),
            "tmux pane \"t:2\" fell back to shell \"sh\"; original CLI is no longer running");
  // Without the socket the default server is asked, which does not have this session.
  EXPECT_TRUE(ValidateNonShellPane({"t:1", ""}).Message().starts_with("tmux display-message: "));
  auto a = newAgent("a", "n", "claude", "/tmp", "claude", {});
  a->SetAttachInputRoute(AttachMode::Tmux, false, "", "t:9", socket_);
  EXPECT_EQ(a->PressKey("Enter").Message(), "tmux send-keys failed: can't find window: 9");
}

// tmux takes "work:0.0" as a prefix once session "work" is gone; a stale target must fail
// instead of typing into "workspace", another agent's pane.
TEST_F(TmuxPaneTest, StaleTargetNeverReachesASessionItPrefixes) {
  ASSERT_FALSE(tmux({"rename-session", "-t", "=t", "workspace"}));
  ASSERT_FALSE(tmux({"new-session", "-d", "-s", "work", "exec sleep 60"}));
  // Until the shell has exec'd, the pane runs "sh".
  for (int i = 0; i < 2000 && paneCommand("=work:0.0") != "sleep"; ++i) std::this_thread::sleep_for(10ms);
  auto a = newAgent("a", "n", "claude", "/tmp", "claude", {});
  a->SetAttachInputRoute(AttachMode::Tmux, false, "", "work:0.0", socket_);
  ASSERT_FALSE(ValidateNonShellPane({"work:0.0", socket_})) << ValidateNonShellPane({"work:0.0", socket_}).Message();
  ASSERT_FALSE(tmux({"kill-session", "-t", "=work"}));

  EXPECT_EQ(a->SendText("typed into the wrong pane", true).Message(), "tmux send-keys failed: can't find session: work");
  EXPECT_EQ(a->PressKey("C-c").Message(), "tmux send-keys failed: can't find session: work");
  // A paste to it fails too, and leaves no copy of the text with tmux.
  EXPECT_EQ(a->SendText("two\nlines", true).Message(), "tmux paste-buffer failed: can't find session: work");
  EXPECT_EQ(common::exec::Run({"tmux", "-S", socket_, "list-buffers"}).output.out, "");
  // display-message answers a target it cannot find with an empty line, not an error.
  EXPECT_EQ(ValidateNonShellPane({"work:0.0", socket_}).Message(),
            "tmux pane \"work:0.0\" reports empty current_command; cannot verify CLI is running");
  // What reaches the other pane from now on comes after anything the stale sends typed.
  a->SetAttachInputRoute(AttachMode::Tmux, false, "", "workspace:0.0", socket_);
  ASSERT_FALSE(a->SendText("marker", false));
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
  // A paste end inside the message never ends the paste: the rest would arrive as typed keys.
  const std::string input = "x " + lines + " \x1b[201~\rtail\r\n";
  const std::string text = "x " + lines + " \ntail";
  struct Case {
    std::string name, window, out, want;
  } cases[] = {
      {"plain pane", "t:0", out_, "\x1b[A" + text + "\r"},
      {"bracketed paste pane", "t:3", bracketedOut, "\x1b[A\x1b[200~" + text + "\x1b[201~\r"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> pastes;
    auto a = newAgent("a", "n", "claude", "/tmp", "claude", {});
    a->SetAttachInputRoute(AttachMode::Tmux, false, "", c.window, socket_);
    a->SetTmuxRunner([&](const std::string& socket, const std::vector<std::string>& args, std::string_view in) {
      if (args.front() == "load-buffer") pastes.emplace_back(in);
      return runTmux(socket, args, in);
    });
    ASSERT_FALSE(a->PressKey("Up"));
    auto err = a->SendText(input, true);
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_THAT(pastes, ElementsAre(text)) << c.name;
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
    bool submit;
    std::vector<std::string> want;
  } cases[] = {
      {"bracketed paste", "--bracketed", msg + "\n", true,
       {R"({"paste": "first\n\n\tindented \u4e2d\n\nlast"})", R"({"key": "enter"})"}},
      {"not submitted", "--bracketed", msg, false, {R"({"paste": "first\n\n\tindented \u4e2d\n\nlast"})"}},
      {"no bracketed paste", "", "first\n\nlast\n", true, {R"({"typed": "first\n\nlast"})", R"({"key": "enter"})"}},
      // A lone ESC would leave the text in the input box.
      {"escape and C-u", "--bracketed", "keep \x15this\x1b", true, {R"({"typed": "keep this"})", R"({"key": "enter"})"}},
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
    a->SetAttachInputRoute(AttachMode::Tmux, false, "", target, socket_);
    ASSERT_FALSE(a->SendText(c.input, c.submit));
    std::vector<std::string> got;
    for (int i = 0; i < 2000; ++i) {
      got = lines(common::fs::ReadFile(log).value_or(""));
      if (got.size() >= c.want.size()) break;
      std::this_thread::sleep_for(10ms);
    }
    // Whatever else came would have come with what was awaited: the pane takes input in order.
    ASSERT_FALSE(a->PressKey("Tab"));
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
  // What it writes before it wedges is no reason for the failure.
  std::ofstream(dir + "/tmux") << "#!/bin/sh\necho half a screen\nexec sleep 30\n";
  ::chmod((dir + "/tmux").c_str(), 0755);
  std::string oldPath = std::getenv("PATH");
  setenv("PATH", (dir + ":" + oldPath).c_str(), 1);
  const TmuxRunner run = TmuxRunnerWithin(200ms);

  auto a = newAgent("a", "n", "codex", "/tmp", "codex", {}, run);
  a->SetAttachInputRoute(AttachMode::Tmux, false, "", "t:0");
  EXPECT_EQ(a->SendText("x", false).Message(), "tmux send-keys failed: tmux did not answer within 200ms");
  EXPECT_EQ(ValidateNonShellPane({"t:0", ""}, run).Message(), "tmux display-message: tmux did not answer within 200ms");
  EXPECT_EQ(CapturePane({"t:0", ""}, run).error().Message(), "tmux capture-pane failed: tmux did not answer within 200ms");

  setenv("PATH", oldPath.c_str(), 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvid::agent
