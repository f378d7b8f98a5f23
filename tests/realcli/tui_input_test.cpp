// A message typed into today's Claude and Codex terminal UIs through the daemon's tmux input
// path arrives whole: several lines, multi-byte text across send chunks, over 1024 bytes, a
// line starting with "-", in one user turn. Runs only inside tests/realcli/sandbox.sh: the
// real CLIs talk to our stub model server on loopback, in a namespace with nothing else.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "common/exec.h"
#include "common/fsutil.h"
#include "korvid/internal/agent/agent.h"
#include "korvid/internal/agent/input.h"

extern char** environ;

namespace korvid::agent {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
namespace fs = std::filesystem;

// Generous: the first Codex turn waits for its background server to start, and several
// builds may share the machine.
constexpr auto kStartBound = 180s;
constexpr auto kTurnBound = 180s;
constexpr auto kPoll = 200ms;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool waitFor(std::chrono::seconds bound, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(kPoll);
  }
  return done();
}

void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// The stub model server, as a child of ours for the test's length.
class StubServer {
 public:
  explicit StubServer(const fs::path& dir) : log_(dir / "stub.jsonl"), portFile_(dir / "stub.port") {
    std::string script = env("KORV_REALCLI_DIR") + "/stub_model.py";
    std::vector<std::string> args = {"/usr/bin/python3", script, "--log", log_, "--port-file", portFile_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~StubServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int Port() {
    std::string port;
    waitFor(30s, [&] {
      port = common::fs::ReadFile(portFile_).value_or("");
      return !port.empty();
    });
    return port.empty() ? 0 : std::stoi(port);
  }
  // Every request received so far, oldest first.
  std::vector<bj::object> Requests() const {
    std::vector<bj::object> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      boost::system::error_code ec;
      auto v = bj::parse(line, ec);
      if (!ec && v.is_object()) out.push_back(v.as_object());
    }
    return out;
  }

 private:
  fs::path log_, portFile_;
  pid_t pid_ = -1;
};

// A private tmux server in the sandbox's TMUX_TMPDIR.
class Tmux {
 public:
  Tmux() : socket_(env("TMUX_TMPDIR") + "/realcli.sock") {}
  ~Tmux() { Run({"kill-server"}); }
  const std::string& Socket() const { return socket_; }
  common::exec::RunResult Run(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"tmux", "-S", socket_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return common::exec::Run(argv);
  }
  std::string Capture(const std::string& session) const {
    return Run({"capture-pane", "-p", "-J", "-t", "=" + session + ":"}).output.out;
  }

 private:
  std::string socket_;
};

// The text of the user's words in one request: Anthropic "messages" and Responses "input"
// items of role user, each text block on its own.
std::vector<std::string> userTexts(const bj::object& body) {
  std::vector<std::string> out;
  auto collect = [&](const bj::value& content) {
    if (content.is_string()) {
      out.emplace_back(content.as_string());
      return;
    }
    if (!content.is_array()) return;
    for (const auto& b : content.as_array()) {
      if (!b.is_object()) continue;
      auto* t = b.as_object().if_contains("text");
      if (t && t->is_string()) out.emplace_back(t->as_string());
    }
  };
  for (const char* key : {"messages", "input"}) {
    auto* list = body.if_contains(key);
    if (!list || !list->is_array()) continue;
    for (const auto& m : list->as_array()) {
      if (!m.is_object()) continue;
      auto* role = m.as_object().if_contains("role");
      auto* content = m.as_object().if_contains("content");
      if (role && role->is_string() && role->as_string() == "user" && content) collect(*content);
    }
  }
  return out;
}

// The text as typed, from the form a CLI hands it on in: line breaks as "\n", surrounding
// blank lines dropped, and Claude's wrapper of a large paste
// ("<pasted_content id=\"x\">\n...\n</pasted_content id=\"x\">") taken off.
std::string normalized(std::string s) {
  size_t start = s.find_first_not_of("\r\n ");
  s.erase(0, start == std::string::npos ? s.size() : start);
  if (s.rfind("<pasted_content", 0) == 0) {
    size_t open = s.find('\n');
    size_t close = s.rfind("\n</pasted_content");
    if (open != std::string::npos && close != std::string::npos && close >= open) s = s.substr(open + 1, close - open - 1);
  }
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Several lines, the first starting with "-", one line over 1024 bytes whose multi-byte
// characters fall on every byte offset of a send chunk's edge. Each line carries a tag, so a
// turn that got only some of the lines is told apart from one that got them all.
std::string multiLineMessage() {
  std::string m = "- [L00] first line starts with a dash, then héllo wörld ✓\n";
  m += "[L01] second: 中文字符 and an emoji 😀 and \"quotes\" and a trailing semicolon;\n";
  std::string longLine = "[L02] ";
  const std::string chars[] = {"é", "中", "😀"};
  for (int i = 0; longLine.size() < 1100; ++i) longLine += std::string(1 + i % 3, 'x') + chars[i % 3];
  m += longLine + "\n";
  for (int i = 3; i < 9; ++i) m += "[L0" + std::to_string(i) + "] line " + std::to_string(i) + " – ünïcødé text\n";
  m += "[L09] last line, no break after it";
  return m;
}

struct Cli {
  std::string name;       // session name, provider and command
  std::string readyText;  // on the idle screen once input is taken
  std::string answerText; // the stub's answer, shown when the turn is done
  std::vector<std::string> env;
  std::function<void(const fs::path& home, const fs::path& work, int port)> seed;
  // The daemon's send for this CLI: text, then Enter (Codex: after a pause).
  std::function<common::Error(Agent&, const std::string&)> send;
};

Cli claudeCli() {
  Cli c;
  c.name = "claude";
  c.readyText = "shift+tab to cycle";
  c.answerText = "Hello from the stub model";
  c.seed = [](const fs::path& home, const fs::path& work, int) {
    // Onboarding done, the work folder trusted and the test key approved: no dialog first.
    bj::object projects;
    projects[work.string()] = bj::object{{"hasTrustDialogAccepted", true}};
    bj::object cfg{{"hasCompletedOnboarding", true},
                   {"customApiKeyResponses", bj::object{{"approved", bj::array{"sk-test"}}, {"rejected", bj::array{}}}},
                   {"projects", projects}};
    writeFile(home / ".claude.json", bj::serialize(cfg));
  };
  c.send = [](Agent& a, const std::string& msg) { return a.SendText(msg, true); };
  return c;
}

Cli codexCli() {
  Cli c;
  c.name = "codex";
  c.readyText = "? for shortcuts";
  c.answerText = "Hello from the stub model";
  c.seed = [](const fs::path& home, const fs::path& work, int port) {
    writeFile(home / ".codex/config.toml",
              "model = \"stub-model\"\nmodel_provider = \"stub\"\napproval_policy = \"on-request\"\n"
              "sandbox_mode = \"workspace-write\"\n\n[model_providers.stub]\nname = \"stub\"\n"
              "base_url = \"http://127.0.0.1:" +
                  std::to_string(port) +
                  "/v1\"\nwire_api = \"responses\"\nenv_key = \"STUB_API_KEY\"\n\n[projects.\"" + work.string() +
                  "\"]\ntrust_level = \"trusted\"\n");
  };
  c.send = [](Agent& a, const std::string& msg) { return a.SendText(msg, true); };
  return c;
}

class TuiInput : public ::testing::TestWithParam<Cli> {
 protected:
  void SetUp() override {
    if (env("KORV_REALCLI_DIR").empty()) GTEST_SKIP() << "runs only inside tests/realcli/sandbox.sh";
    ASSERT_NE(getuid(), 0u) << "the sandbox runs the CLIs as an unprivileged user";
  }
};

TEST_P(TuiInput, MultiLineMessageArrivesWholeInOneTurn) {
  const Cli& cli = GetParam();
  fs::path home = env("HOME");
  fs::path work = home / (cli.name + "-work");
  fs::create_directories(work);
  StubServer stub(home);
  int port = stub.Port();
  ASSERT_GT(port, 0) << "stub model server did not start";
  cli.seed(home, work, port);

  Tmux tmux;
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::vector<std::string> args = {"new-session", "-d", "-s", cli.name, "-x", "200", "-y", "50", "-c", work.string()};
  for (const std::string& kv : {"ANTHROPIC_BASE_URL=" + base, std::string("ANTHROPIC_API_KEY=sk-test"),
                                std::string("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"),
                                std::string("DISABLE_AUTOUPDATER=1"), std::string("STUB_API_KEY=sk-test")}) {
    args.insert(args.end(), {"-e", kv});
  }
  args.push_back(env(("KORV_CLI_" + std::string(cli.name == "claude" ? "CLAUDE" : "CODEX")).c_str()));
  auto started = tmux.Run(args);
  ASSERT_FALSE(started.error) << started.output.out << started.output.err;

  std::string screen;
  ASSERT_TRUE(waitFor(kStartBound, [&] {
    screen = tmux.Capture(cli.name);
    return screen.find(cli.readyText) != std::string::npos;
  })) << "the " << cli.name << " TUI never showed its idle screen:\n"
      << screen;

  auto a = newAgent("realcli-" + cli.name, cli.name, cli.name, work.string(), cli.name, {});
  a->SetAttachInputRoute(AttachMode::Tmux, false, "", cli.name + ":0.0", tmux.Socket());
  const std::string msg = multiLineMessage();
  ASSERT_GT(msg.size(), 1024u);
  common::Error err = cli.send(*a, msg);
  ASSERT_FALSE(err) << err.Message();

  // Done when the stub has answered a request that holds the last line and the TUI shows it.
  ASSERT_TRUE(waitFor(kTurnBound, [&] {
    screen = tmux.Capture(cli.name);
    if (screen.find(cli.answerText) == std::string::npos) return false;
    for (const auto& r : stub.Requests()) {
      for (const auto& t : userTexts(r.at("body").as_object())) {
        if (t.find("[L09]") != std::string::npos) return true;
      }
    }
    return false;
  })) << "no answered turn holds the whole message; screen:\n"
      << screen;

  // Every user text that holds any line of the message is the whole message, and the
  // conversation's last request holds it once: nothing was submitted early or twice.
  const std::string want = normalized(msg);
  const auto requests = stub.Requests();
  const bj::object* lastMain = nullptr;
  for (const auto& r : requests) {
    const auto& body = r.at("body").as_object();
    auto* tools = body.if_contains("tools");
    if (!tools || !tools->is_array() || tools->as_array().empty()) continue;  // title and side requests
    lastMain = &body;
    for (const auto& t : userTexts(body)) {
      for (int i = 0; i <= 9; ++i) {
        if (t.find("[L0" + std::to_string(i) + "]") == std::string::npos) continue;
        EXPECT_EQ(normalized(t), want) << "a user turn holds part of the message";
        break;
      }
    }
  }
  ASSERT_NE(lastMain, nullptr) << "the CLI sent no conversation request";
  int holding = 0;
  for (const auto& t : userTexts(*lastMain)) holding += t.find("[L00]") != std::string::npos;
  EXPECT_EQ(holding, 1) << "the message should be one user turn";
}

INSTANTIATE_TEST_SUITE_P(RealCli, TuiInput, ::testing::Values(claudeCli(), codexCli()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvid::agent
