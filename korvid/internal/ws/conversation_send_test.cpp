// conversation.send on each of its paths, over a real connection, with fake CLIs on PATH and a
// private tmux server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/exec.h"
#include "common/log_capture.h"
#include "korvid/internal/agent/input.h"
#include "korvid/internal/ws/conversation.h"
#include "korvid/internal/watcher/opencode_testdb.h"
#include "korvid/internal/watcher/opencode_watcher.h"
#include "korvid/internal/ws/rpc_testutil.h"

namespace korvid::ws {
namespace {

namespace json = common::json;
namespace fsys = std::filesystem;
namespace net = common::net;

using testutil::Client;
using testutil::Daemon;
using testutil::errorCode;
using testutil::childPid;
using testutil::createdID;
using testutil::errorMessage;
using testutil::resultObject;
using testutil::TmuxPane;
using testutil::WaitFor;
using testutil::attachedInTmux;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kPNG = "iVBORw0KGgo=";  // the PNG signature
constexpr const char* kGIF = "R0lGODlh";      // "GIF89a"

// The params of the first conversation.message among frames (status events of the manager's
// own come and go in between).
json::Object firstMessage(const std::vector<json::Object>& frames) {
  for (const auto& f : frames) {
    if (json::GetString(f, "method") == "conversation.message") return *json::GetObject(f, "params");
  }
  ADD_FAILURE() << "no conversation.message";
  return {};
}

json::Object image(const std::string& data, const std::string& mime) { return {{"data", data}, {"mimeType", mime}}; }

json::Object sendParams(const std::string& id, const std::string& msg, json::Array images = {}) {
  json::Object p{{"agentId", id}, {"message", msg}};
  if (!images.empty()) p["images"] = std::move(images);
  return p;
}

std::vector<std::string> argvOf(const json::Object& started) {
  std::vector<std::string> out;
  if (const json::Array* a = json::GetArray(started, "argv")) {
    for (const auto& v : *a) out.emplace_back(v.as_string());
  }
  return out;
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fsys::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file()) out.push_back(fsys::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Checks before any path

TEST(ConversationSend, RefusalsBeforeAnythingIsStored) {
  Daemon d;
  d.fakeCLI("codex");
  testutil::ScopedEnv tmp("TMPDIR", d.home.file("tmp"));
  fsys::create_directories(d.home.file("tmp"));
  auto c = d.client();
  std::string cx = createdID(c->call("agent.create", {{"provider", "codex"}}));
  ASSERT_FALSE(cx.empty());
  json::Array one{image(kPNG, "image/png")};

  struct Case {
    const char* name;
    json::Object params;
    int64_t code;
    std::string message;
  } cases[] = {
      {"no message", sendParams(cx, "", one), kInvalidParams, "message is required"},
      {"unknown agent", sendParams("nope", "hi", one), kServerError, "agent not found"},
      {"no agent id", sendParams("", "hi", one), kServerError, "agent not found"},
      {"images not a list", {{"agentId", cx}, {"message", "hi"}, {"images", "x"}}, kInvalidParams, "invalid params"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    json::Object resp = c->call("conversation.send", k.params);
    EXPECT_EQ(errorCode(resp), k.code);
    EXPECT_EQ(errorMessage(resp), k.message);
  }
  EXPECT_THAT(filesIn(d.dataDir() + "/images"), ::testing::IsEmpty());
  EXPECT_THAT(filesIn(d.home.file("tmp")), ::testing::IsEmpty());
  EXPECT_TRUE(c->events("conversation.message").empty());
}

// Large messages sent at once wait their turn for room that lasts until every client has
// their broadcast: however slowly the other clients read, their queues hold one at a time and
// nobody is dropped for the senders' sake.
TEST(ConversationSend, LargeSendsAtOnceWaitTheirTurnAndCostNoClientItsConnection) {
  ServerOptions o;
  o.maxMessageBytes = 4 << 20;  // room for one of the messages below at a time
  o.maxQueuedBytes = 64 << 10;
  o.pingInterval = 1h;
  o.writeTimeout = 60s;
  Daemon d(o);
  d.fakeCLI("claude", "#!/bin/sh\nexec cat >/dev/null\n");
  constexpr int kSenders = 4;
  std::vector<std::unique_ptr<Client>> senders;
  std::vector<std::string> ids;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(d.client());
    ids.push_back(createdID(senders.back()->call("agent.create", {{"provider", "claude"}})));
    ASSERT_FALSE(ids.back().empty());
  }
  net::WsOptions passive;
  passive.readAhead = false;  // reads nothing until the test does
  std::vector<std::shared_ptr<net::WsConn>> watchers = {d.dial(passive), d.dial(passive)};
  ASSERT_TRUE(d.waitClients(kSenders + 2));

  std::atomic<int> answered{0};
  std::vector<std::thread> sends;
  for (int i = 0; i < kSenders; ++i) {
    sends.emplace_back([&, i] {
      json::Object r = senders[i]->call("conversation.send", sendParams(ids[i], std::string(3 << 20, 'a' + i)));
      EXPECT_FALSE(json::GetObject(r, "error")) << errorMessage(r);
      ++answered;
    });
  }
  // A message's room lasts until the watchers have read it; the others wait for it. The socket
  // buffers may take a whole message and free its room at once, so the watchers start reading
  // once every sender has had its turn or waits for it.
  auto recorded = [&] {
    int n = 0;
    for (const auto& id : ids) n += d.manager->Get(id)->EventBuf().LastSeq() > 0;
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return static_cast<int>(d.server->messageBudget().Waiting()) + recorded() == kSenders; }));
  std::vector<std::thread> reads;
  for (auto& w : watchers) {
    reads.emplace_back([&w] {
      int messages = 0;
      while (messages < kSenders) {
        auto f = w->Read();
        ASSERT_TRUE(f.ok()) << "watcher dropped after " << messages << " messages: " << f.error().Message();
        messages += f->find("\"method\":\"conversation.message\"") != std::string::npos;
      }
    });
  }
  for (auto& t : reads) t.join();
  for (auto& t : sends) t.join();
  EXPECT_EQ(answered, kSenders);
  EXPECT_EQ(d.server->ClientCount(), kSenders + 2);
  EXPECT_TRUE(WaitFor([&] { return d.server->messageBudget().InUse() == 0; }));
  for (auto& w : watchers) w->Close();
}

// A pane whose tmux server is stopped: the send says that tmux did not answer, within the
// bound, and the agent is not taken for stopped (its CLI runs).
TEST(ConversationSend, ATmuxServerThatDoesNotAnswerIsSaidSo) {
  agent::ManagerOptions mo;
  mo.tmuxCallTimeout = 2s;
  Daemon d({}, "", mo);
  auto c = d.client();
  TmuxPane pane(d);
  ASSERT_TRUE(pane.recorder("w", d.home.file("typed")));
  std::string id = attachedInTmux(d, *c, "codex", pane, "w");
  auto pid = common::exec::Run({"tmux", "-S", pane.sock(), "display-message", "-p", "#{pid}"});
  ASSERT_FALSE(pid.error);
  const int server = std::stoi(pid.output.out);
  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  json::Object resp = c->call("conversation.send", sendParams(id, "hi"));
  ::kill(server, SIGCONT);
  EXPECT_EQ(errorMessage(resp), "send to tmux agent: tmux display-message: tmux did not answer within 2s");
  EXPECT_NE(d.manager->Get(id)->Status(), agent::Status::Stopped);
}

// A CLI that takes none of a large message holds only its own send: the budget's room goes
// back once the message's broadcast is out, so another client's large send to another agent
// is answered while the first write still waits, and that write fails at its bound.
TEST(ConversationSend, ACLIThatTakesNothingHoldsNoOtherSend) {
  ServerOptions o;
  o.maxMessageBytes = 4 << 20;  // room for one of the messages below at a time
  o.pingInterval = 1h;
  agent::ManagerOptions mo;
  mo.inputWriteTimeout = 2s;
  Daemon d(o, "", mo);
  // A terminal UI (raw mode: a full terminal holds up the writer) that never reads.
  const std::string stuckCLI =
      d.fakeCLI("mycli",
                "#!/usr/bin/python3\nimport os, time, tty\ntty.setraw(0)\n"
                "open(os.path.join(os.environ['KORV_FAKE_REC'], 'raw'), 'w').close()\ntime.sleep(3600)\n");
  d.fakeCLI("claude", "#!/bin/sh\nexec cat >/dev/null\n");
  auto stuckSender = d.client();
  auto other = d.client();
  std::string stuck = createdID(stuckSender->call("agent.create", {{"provider", "mycli"}, {"cmd", stuckCLI}}));
  std::string taker = createdID(other->call("agent.create", {{"provider", "claude"}}));
  ASSERT_FALSE(stuck.empty());
  ASSERT_FALSE(taker.empty());
  ASSERT_TRUE(WaitFor([&] { return fsys::exists(d.rec() + "/raw"); }));

  json::Object first;
  std::thread stuckSend([&] { first = stuckSender->call("conversation.send", sendParams(stuck, std::string(3 << 20, 'a'))); });
  // Its message is out; the write to the CLI that never reads is under way.
  ASSERT_TRUE(other->waitFrame([&](const json::Object& f) {
    const json::Object* p = json::GetObject(f, "params");
    return json::GetString(f, "method") == "conversation.message" && p && json::GetString(*p, "agentId") == stuck;
  }));
  json::Object second = other->call("conversation.send", sendParams(taker, std::string(3 << 20, 'b')));
  EXPECT_FALSE(json::GetObject(second, "error")) << errorMessage(second);
  if (json::GetObject(second, "error") || second.empty()) (void)d.manager->Stop(stuck);  // frees the first
  stuckSend.join();
  EXPECT_EQ(errorCode(first), kServerError);
  EXPECT_THAT(errorMessage(first), HasSubstr("the program took no input for 2s"));
  EXPECT_TRUE(WaitFor([&] { return d.server->messageBudget().InUse() == 0; }));
}

TEST(ConversationSend, ReadOnlyAttachAndImageSupportByProvider) {
  Daemon d;
  testutil::ScopedEnv tmp("TMPDIR", d.home.file("tmp"));
  fsys::create_directories(d.home.file("tmp"));
  auto c = d.client();
  // Claude and Hermes agents made by the daemon have no process of their own.
  std::string watched = createdID(c->call("agent.create", {{"provider", "claude"}}));
  std::string silent = createdID(c->call("agent.create", {{"provider", "claude"}}));
  std::string hermes = createdID(c->call("agent.create", {{"provider", "hermes"}}));
  d.manager->Get(watched)->SetAttachInputRoute(agent::AttachMode::Watcher, true, "observe only, use the terminal", "");
  d.manager->Get(silent)->SetAttachInputRoute(agent::AttachMode::Watcher, true, "", "");

  EXPECT_EQ(errorMessage(c->call("conversation.send", sendParams(watched, "hi"))), "observe only, use the terminal");
  EXPECT_EQ(errorMessage(c->call("conversation.send", sendParams(silent, "hi"))), "attached session is read-only");
  json::Object resp = c->call("conversation.send", sendParams(hermes, "hi", {image(kPNG, "image/png")}));
  EXPECT_EQ(errorCode(resp), kServerError);
  EXPECT_EQ(errorMessage(resp), "hermes sessions do not support image attachments");
  // Refused sends keep the images they stored, and no event names them.
  EXPECT_EQ(filesIn(d.dataDir() + "/images/" + hermes).size(), 1u);
  EXPECT_EQ(filesIn(d.home.file("tmp")).size(), 1u);
  EXPECT_TRUE(c->events("conversation.message").empty());

  // A daemon-started Hermes has no route at all: its message is shown, then the write fails.
  std::vector<json::Object> before;
  resp = c->call("conversation.send", sendParams(hermes, "hello"), &before);
  EXPECT_EQ(errorMessage(resp), "write to agent: agent has no writable runtime");
  ASSERT_EQ(c->events("conversation.message").size(), 1u);

  // An OpenCode agent attached as a watcher is still sent through its resume command.
  d.fakeCLI("opencode");
  std::string oc = createdID(c->call("agent.create", {{"provider", "opencode"}, {"sessionId", "ses_1"}}));
  d.manager->Get(oc)->SetAttachInputRoute(agent::AttachMode::Watcher, true, "observe only, use the terminal", "");
  EXPECT_EQ(json::Marshal(resultObject(c->call("conversation.send", sendParams(oc, "hi")))), R"({"ok":true})");
  ASSERT_TRUE(d.server->WaitForBackgroundTasks(testutil::kWaitBound));
}

// ---- Images

TEST(ConversationSend, ImagesAreStoredAsNewPrivateFilesPerSend) {
  Daemon d;
  d.fakeCLI("codex");
  const std::string tmp = d.home.file("tmp");
  fsys::create_directories(tmp);
  testutil::ScopedEnv tmpEnv("TMPDIR", tmp);
  auto c = d.client();
  std::string id = createdID(c->call("agent.create", {{"provider", "codex"}}));
  ASSERT_FALSE(id.empty());
  const std::string prefix = tmp + "/korvid-img-" + id.substr(0, 8);

  // Someone planted a link where the first copy goes; it must be replaced, not written through.
  const std::string victim = d.home.write("victim.txt", "keep me");
  ASSERT_EQ(::symlink(victim.c_str(), (prefix + "-0.png").c_str()), 0);

  json::Array imgs{image(std::string("data:image/png;base64,") + kPNG, "image/png"), image("", "image/png"),
                   image(kGIF, "image/gif"), image("not base64!", "image/png"), image(kPNG, "image/JPEG")};
  std::vector<json::Object> before;
  json::Object resp = c->call("conversation.send", sendParams(id, "look", imgs), &before);
  EXPECT_EQ(json::GetBool(resultObject(resp), "ok"), true) << json::Marshal(resp);
  EXPECT_EQ(common::fs::ReadFile(victim).value_or(""), "keep me");

  json::Object first = firstMessage(before);
  const json::Object* msg = &first;
  EXPECT_EQ(json::GetInt(*msg, "imageCount"), 3);
  EXPECT_FALSE(msg->contains("raw"));
  const json::Array* stored = json::GetArray(*msg, "images");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 3u);
  std::vector<std::string> names;
  std::string folder = common::fs::Dir(std::string((*stored)[0].as_string()));
  for (const auto& v : *stored) {
    std::string p(v.as_string());
    EXPECT_EQ(common::fs::Dir(p), folder);
    names.push_back(common::fs::Base(p));
    struct stat st{};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_THAT(names, ElementsAre("img0.png", "img2.gif", "img4.png"));
  EXPECT_THAT(common::fs::Dir(folder), d.dataDir() + "/images/" + id);
  EXPECT_EQ(common::fs::ReadFile(folder + "/img2.gif").value_or(""), "GIF89a");
  for (const char* suffix : {"-0.png", "-2.gif", "-4.png"}) {
    struct stat st{};
    ASSERT_EQ(::lstat((prefix + suffix).c_str(), &st), 0) << suffix;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << suffix;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  // The next send within the same second gets a folder of its own.
  json::Object resp2 = c->call("conversation.send", sendParams(id, "again", {image(kGIF, "image/gif")}), &before);
  json::Object second = firstMessage(before);
  const json::Array* stored2 = json::GetArray(second, "images");
  ASSERT_TRUE(stored2 && stored2->size() == 1u);
  EXPECT_NE(common::fs::Dir(std::string((*stored2)[0].as_string())), folder);
  EXPECT_EQ(filesIn(d.dataDir() + "/images/" + id).size(), 4u);

  // Folders of this second and the next ones taken already (sends a moment apart): the send
  // takes the next free second, its images stored beside the others, none written over.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  for (int64_t sec = now; sec < now + 30; ++sec) {
    fsys::create_directories(fmt::format("{}/images/{}/{}", d.dataDir(), id, sec));
  }
  c->call("conversation.send", sendParams(id, "third", {image(kGIF, "image/gif")}), &before);
  json::Object third = firstMessage(before);
  const json::Array* stored3 = json::GetArray(third, "images");
  ASSERT_TRUE(stored3 && stored3->size() == 1u) << json::Marshal(third);
  const std::string thirdFolder = common::fs::Dir(std::string((*stored3)[0].as_string()));
  EXPECT_GE(std::stoll(common::fs::Base(thirdFolder)), now + 30);
  EXPECT_EQ(filesIn(d.dataDir() + "/images/" + id).size(), 5u);
}

TEST(ConversationSend, EmptyTmpdirMeansTmp) {
  Daemon d;
  d.fakeCLI("codex");
  testutil::ScopedEnv tmpEnv("TMPDIR", "");
  auto c = d.client();
  std::string id = createdID(c->call("agent.create", {{"provider", "codex"}}));
  json::Object resp = c->call("conversation.send", sendParams(id, "x", {image(kPNG, "image/webp")}));
  ASSERT_EQ(json::GetBool(resultObject(resp), "ok"), true);
  std::string copy = "/tmp/korvid-img-" + id.substr(0, 8) + "-0.webp";
  EXPECT_TRUE(common::fs::Exists(copy));
  ::unlink(copy.c_str());
}

// ---- Terminal (pty) path

TEST(ConversationSendPTY, MessageAndPromptDismissal) {
  // Codex takes an Enter that comes with the text as a line break: its text goes as a
  // bracketed paste, its Enter alone.
  struct Case {
    std::string provider, open, enter;
  } cases[] = {{"mycli", "", "\n"}, {"codex", "\x1b[200~", "\x1b[201~\r"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.provider);
    ServerOptions o;
    o.promptWatch = 4s;  // a window wide enough for the test to raise a prompt in
    Daemon d(o);
    std::string exe = d.fakeCLI(k.provider);
    auto c = d.client();
    std::string id = createdID(c->call("agent.create", {{"provider", k.provider}, {"cmd", exe}}));
    auto a = d.manager->Get(id);
    int pid = childPid(a);
    ASSERT_TRUE(pid > 0 && d.waitStarted(pid));
    const std::string& e = k.enter;
    auto typed = [&](const std::string& t) { return k.open + t + e; };

    // A plain message; raw leaves the line end off.
    std::vector<json::Object> before;
    json::Object resp = c->call("conversation.send", sendParams(id, "one"), &before);
    EXPECT_EQ(json::Marshal(resultObject(resp)), R"({"ok":true})");
    EXPECT_EQ(json::GetString(firstMessage(before), "text"), "one");
    EXPECT_TRUE(WaitFor([&] { return d.input(pid) == typed("one"); })) << d.input(pid);
    c->call("conversation.send", {{"agentId", id}, {"message", "two"}, {"raw", true}});
    EXPECT_TRUE(WaitFor([&] { return d.input(pid) == typed("one") + "two"; })) << d.input(pid);

    // A prompt already up is dismissed first.
    a->SetPermissionPromptFlag(true);
    c->call("conversation.send", sendParams(id, "three"));
    std::string want = typed("one") + "two\t\r\r" + typed("three");
    EXPECT_TRUE(WaitFor([&] { return d.input(pid) == want; })) << d.input(pid);
    EXPECT_FALSE(a->PermissionPromptActive());

    // A prompt the message brings up: dismissed, and the message goes once more.
    std::thread prompt([&] {
      if (WaitFor([&] { return d.input(pid).ends_with(typed("four")); })) a->SetPermissionPromptFlag(true);
    });
    resp = c->call("conversation.send", sendParams(id, "four"));
    prompt.join();
    EXPECT_EQ(json::GetBool(resultObject(resp), "ok"), true);
    want += typed("four") + "\t\r\r" + typed("four");
    EXPECT_TRUE(WaitFor([&] { return d.input(pid) == want; })) << d.input(pid);
    EXPECT_FALSE(a->PermissionPromptActive());

    // A prompt that comes up again after the re-send: the message still goes at most twice.
    auto copies = [&] {
      std::string in = d.input(pid).substr(std::min(want.size(), d.input(pid).size()));
      size_t n = 0;
      for (size_t at = in.find(typed("five")); at != std::string::npos; at = in.find(typed("five"), at + 1)) ++n;
      return n;
    };
    std::thread again([&] {
      for (size_t n = 1; n <= 2; ++n) {
        if (!WaitFor([&] { return copies() >= n; })) return;
        a->SetPermissionPromptFlag(true);
      }
    });
    resp = c->call("conversation.send", sendParams(id, "five"));
    again.join();
    EXPECT_EQ(json::GetBool(resultObject(resp), "ok"), true);
    a->SetPermissionPromptFlag(false);
    c->call("conversation.send", {{"agentId", id}, {"message", "END"}, {"raw", true}});
    want += typed("five") + "\t\r\r" + typed("five") + "END";
    EXPECT_TRUE(WaitFor([&] { return d.input(pid).ends_with("END"); })) << d.input(pid);
    EXPECT_EQ(d.input(pid), want);
  }
}

// The recorder, drawing a dot for each read as a terminal UI redraws, and a prompt when it
// reads `prompt_after`.
std::string drawingRecorder(const std::string& promptAfter = "") {
  std::string script = testutil::kRecorderScript;
  const std::string write = "        out.write(b)\n";
  script.replace(script.find(write), write.size(),
                 write + "        os.write(1, b'.')\n" +
                     (promptAfter.empty() ? ""
                                          : "        if b'" + promptAfter +
                                                "' in b: os.write(1, b'Do you want to proceed?\\r\\n1. Yes\\r\\n2. No\\r\\n')\n"));
  return script;
}

// The send waits on what the CLI does, not for fixed times: the message follows a dismissal
// once the CLI has drawn again, and the watch ends when a prompt comes up. With bounds of an
// hour, a sleep would hold the answer that long.
TEST(ConversationSendPTY, WaitsEndWhenTheCLIAnswers) {
  ServerOptions o;
  o.promptDismissBound = 1h;
  o.promptWatch = 1h;
  Daemon d(o);
  std::string exe = d.fakeCLI("mycli", drawingRecorder());
  auto c = d.client();
  std::string id = createdID(c->call("agent.create", {{"provider", "mycli"}, {"cmd", exe}}));
  auto a = d.manager->Get(id);
  int pid = childPid(a);
  ASSERT_TRUE(pid > 0 && d.waitStarted(pid));

  a->SetPermissionPromptFlag(true);
  std::thread prompt([&] {
    if (WaitFor([&] { return d.input(pid) == "\t\r\rone\n"; })) a->SetPermissionPromptFlag(true);
  });
  json::Object resp = c->call("conversation.send", sendParams(id, "one"));
  prompt.join();
  EXPECT_EQ(json::Marshal(resultObject(resp)), R"({"ok":true})");
  EXPECT_TRUE(WaitFor([&] { return d.input(pid) == "\t\r\rone\n\t\r\rone\n"; })) << d.input(pid);
  EXPECT_FALSE(a->PermissionPromptActive());
}

// A prompt the terminal reader answers itself is not answered again by the send that watches
// for one, nor is the message sent twice.
TEST(ConversationSendPTY, APromptTheReaderAnswersIsAnsweredOnce) {
  ServerOptions o;
  o.promptWatch = 2s;
  Daemon d(o);
  std::string exe = d.fakeCLI("mycli", drawingRecorder("one"));
  auto c = d.client();
  std::string id = createdID(c->call("agent.create", {{"provider", "mycli"}, {"cmd", exe}}));
  auto a = d.manager->Get(id);
  int pid = childPid(a);
  ASSERT_TRUE(pid > 0 && d.waitStarted(pid));

  json::Object resp = c->call("conversation.send", sendParams(id, "one"));
  EXPECT_EQ(json::Marshal(resultObject(resp)), R"({"ok":true})");
  c->call("conversation.send", {{"agentId", id}, {"message", "END"}, {"raw", true}});
  EXPECT_TRUE(WaitFor([&] { return d.input(pid).ends_with("END"); })) << d.input(pid);
  EXPECT_EQ(d.input(pid), "one\n\t\r\rEND");
  EXPECT_FALSE(a->PermissionPromptActive());
}

// ---- tmux path

TEST(ConversationSendTmux, TextKeysImagesAndEnter) {
  if (common::exec::LookPath("tmux").empty()) GTEST_SKIP() << "tmux not installed";
  Daemon d;
  TmuxPane pane(d);
  const std::string cxOut = d.home.file("codex.out"), clOut = d.home.file("claude.out"),
                    hmOut = d.home.file("hermes.out");
  ASSERT_TRUE(pane.recorder("cx", cxOut));
  ASSERT_TRUE(pane.recorder("cl", clOut));
  ASSERT_TRUE(pane.recorder("hm", hmOut));
  auto c = d.client();
  std::string cx = attachedInTmux(d, *c, "codex", pane, "cx");
  std::string cl = attachedInTmux(d, *c, "claude", pane, "cl");
  std::string hm = attachedInTmux(d, *c, "hermes", pane, "hm");
  auto out = [](const std::string& f) { return common::fs::ReadFile(f).value_or(""); };

  // Codex: the text as one paste, then Enter in a call of its own after the pause.
  std::mutex mu;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::vector<std::string>>> calls;
  d.manager->Get(cx)->SetTmuxRunner(
      [&](const std::string& socket, const std::vector<std::string>& args, std::string_view input) {
        if (args.front() != "display-message") {
          std::lock_guard l(mu);
          calls.emplace_back(std::chrono::steady_clock::now(), args);
        }
        return agent::runTmux(socket, args, input);
      });
  json::Object resp = c->call("conversation.send", sendParams(cx, "-rf not a flag"));
  EXPECT_EQ(json::GetString(resultObject(resp), "id"), cx);
  EXPECT_TRUE(WaitFor([&] { return out(cxOut) == "-rf not a flag\r"; })) << out(cxOut);
  {
    std::lock_guard l(mu);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_THAT(calls.front().second, ::testing::Contains("paste-buffer"));
    EXPECT_THAT(calls.front().second, ::testing::Contains("-p"));
    EXPECT_THAT(calls.back().second, ::testing::Contains("Enter"));
    EXPECT_GE(calls.back().first - calls.front().first, 35ms);
  }
  c->call("conversation.send", {{"agentId", cx}, {"message", "raw"}, {"raw", true}});
  EXPECT_TRUE(WaitFor([&] { return out(cxOut) == "-rf not a flag\rraw"; })) << out(cxOut);

  // A message is text whatever it holds: a paste end, CRs and control bytes in it are not keys
  // (the first CR would submit, "!" open Codex's shell, C-c and C-d end a CLI). The phone is
  // shown the message as sent.
  std::vector<json::Object> shownBefore;
  const std::string hostile = "S3 start \x1b[201~\r! echo pwned > pwned.txt\rS3 end [\x03\x04]";
  resp = c->call("conversation.send", sendParams(cx, hostile), &shownBefore);
  EXPECT_EQ(json::GetString(resultObject(resp), "id"), cx);
  EXPECT_EQ(json::GetString(firstMessage(shownBefore), "text"), hostile);
  const std::string delivered = "-rf not a flag\rraw" "S3 start \n! echo pwned > pwned.txt\nS3 end []\r";
  EXPECT_TRUE(WaitFor([&] { return out(cxOut) == delivered; })) << out(cxOut);
  // Nothing a terminal takes as text: refused, and nothing is recorded or shown.
  const size_t messages = c->events("conversation.message").size();
  resp = c->call("conversation.send", sendParams(cx, "\x1b\x03\r\n"));
  EXPECT_EQ(errorCode(resp), kInvalidParams);
  EXPECT_EQ(errorMessage(resp), "the message holds no text to type (control characters are not typed)");
  // More than Codex takes would stay in its input box: refused with its limit, nothing typed.
  resp = c->call("conversation.send", sendParams(cx, std::string((1 << 20) + 1, 'x')));
  EXPECT_EQ(errorCode(resp), kInvalidParams);
  EXPECT_EQ(errorMessage(resp), "message too long for codex: 1048577 characters, the CLI takes at most 1048576");
  EXPECT_EQ(c->events("conversation.message").size(), messages);
  EXPECT_EQ(out(cxOut), delivered);

  // Claude: the stored image path follows the message.
  std::vector<json::Object> before;
  resp = c->call("conversation.send", sendParams(cl, "see", {image(kPNG, "image/png")}), &before);
  EXPECT_EQ(json::GetString(resultObject(resp), "id"), cl);
  json::Object shown = firstMessage(before);
  const json::Array* imgs = json::GetArray(shown, "images");
  ASSERT_TRUE(imgs && imgs->size() == 1u);
  std::string stored((*imgs)[0].as_string());
  EXPECT_TRUE(WaitFor([&] { return out(clOut) == "see " + stored + "\r"; })) << out(clOut);

  // Hermes: no path is typed, and the sending flag is down after the write.
  auto h = d.manager->Get(hm);
  resp = c->call("conversation.send", sendParams(hm, "hi"));
  EXPECT_EQ(json::GetString(resultObject(resp), "id"), hm);
  EXPECT_TRUE(WaitFor([&] { return out(hmOut) == "hi\r"; })) << out(hmOut);
  EXPECT_FALSE(h->IsSending());
}

TEST(ConversationSendTmux, PaneBackAtAShellStopsTheAgent) {
  if (common::exec::LookPath("tmux").empty()) GTEST_SKIP() << "tmux not installed";
  Daemon d;
  TmuxPane pane(d);
  ASSERT_TRUE(pane.open("sh", "exec sh", "sh"));
  auto c = d.client();
  for (const char* provider : {"codex", "hermes"}) {
    SCOPED_TRACE(provider);
    std::string id = attachedInTmux(d, *c, provider, pane, "sh");
    json::Object resp = c->call("conversation.send", sendParams(id, "hi"));
    EXPECT_THAT(errorMessage(resp), StartsWith("attached CLI not running in tmux pane: tmux pane "));
    EXPECT_THAT(errorMessage(resp), HasSubstr(R"(fell back to shell "sh"; original CLI is no longer running)"));
    EXPECT_EQ(d.manager->Get(id)->Status(), agent::Status::Stopped);
  }
  EXPECT_TRUE(c->events("conversation.message").empty());
}

// ---- Claude print-mode runs

// Reads its whole input, records it, prints a short stream-JSON answer; a newest message beginning "slow" keeps it running.
constexpr const char* kClaudeScript = R"(#!/usr/bin/python3
import json, os, sys, time
rec = os.environ["KORV_FAKE_REC"]
pid = os.getpid()
data = sys.stdin.read()
hold = os.environ.get("KORV_OC_HOLD")  # prints once this file exists
while hold and not os.path.exists(hold):
    time.sleep(0.01)
with open(os.path.join(rec, "%d.in" % pid), "w") as f:
    f.write(data)
with open(os.path.join(rec, "%d.json.tmp" % pid), "w") as f:
    json.dump({"argv": sys.argv, "cwd": os.getcwd()}, f)
os.rename(os.path.join(rec, "%d.json.tmp" % pid), os.path.join(rec, "%d.json" % pid))
def out(o):
    print(json.dumps(o), flush=True)
out({"type": "system", "subtype": "init", "session_id": "S"})
if data.strip().split("\n\n")[-1].startswith("slow"):  # the newest message asks for it
    time.sleep(600)
out({"type": "assistant", "message": {"role": "assistant", "content": [{"type": "text", "text": "answer to " + data.strip()}]}, "session_id": "S"})
out({"type": "result", "subtype": "success", "result": "answer to " + data.strip(), "session_id": "S"})
)";

std::vector<int> startedPids(const Daemon& d) {
  std::vector<int> pids;
  std::error_code ec;
  for (const auto& e : fsys::directory_iterator(d.rec(), ec)) {
    std::string n = e.path().filename().string();
    if (n.ends_with(".json")) pids.push_back(std::stoi(n));
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

TEST(ConversationSendClaude, RunsResumesAndReplacesTheRunUnderWay) {
  Daemon d;
  d.fakeCLI("claude", kClaudeScript);
  auto c = d.client();
  std::string id = createdID(c->call("agent.create", {{"provider", "claude"}}));
  ASSERT_FALSE(id.empty());

  // A first message starts a run: the sender sees its message, "working", then the answer.
  std::vector<json::Object> before;
  json::Object resp = c->call("conversation.send", sendParams(id, "slow please"), &before);
  EXPECT_EQ(json::GetString(resultObject(resp), "id"), id) << json::Marshal(resp);
  EXPECT_EQ(json::GetString(firstMessage(before), "text"), "slow please");
  bool sawWorking = false;
  for (const auto& f : before) {
    sawWorking |= json::GetString(f, "method") == "agent.status_changed" &&
                  json::GetString(*json::GetObject(f, "params"), "status") == "working";
  }
  EXPECT_TRUE(sawWorking);
  ASSERT_TRUE(WaitFor([&] { return startedPids(d).size() == 1u; }));
  int first = startedPids(d)[0];
  EXPECT_EQ(d.input(first), "slow please\n");
  EXPECT_THAT(argvOf(d.started(first)), ::testing::Not(::testing::Contains("--resume")));
  ASSERT_TRUE(WaitFor([&] { return d.manager->GetResumeSessionID(id).value_or("") == "S"; }));

  // The run is still under way: the next message ends it and continues the session (this CLI
  // writes no transcript, so the new run creates it under the same id), with the image as a
  // path in the text and no --file.
  resp = c->call("conversation.send", sendParams(id, "next", {image(kPNG, "image/png")}), &before);
  EXPECT_EQ(json::GetString(resultObject(resp), "id"), id) << json::Marshal(resp);
  EXPECT_NE(::kill(first, 0), 0) << "the first run still lives";
  ASSERT_TRUE(WaitFor([&] { return startedPids(d).size() == 2u; }));
  int second = startedPids(d)[1];
  std::vector<std::string> argv = argvOf(d.started(second));
  ASSERT_GE(argv.size(), 2u);
  EXPECT_THAT(std::vector<std::string>(argv.end() - 2, argv.end()), ElementsAre("--session-id", "S"));
  EXPECT_THAT(argv, ::testing::Not(::testing::Contains("--file")));
  json::Object msg = firstMessage(before);
  const json::Array* imgs = json::GetArray(msg, "images");
  ASSERT_TRUE(imgs && imgs->size() == 1u);
  // The ended run had not taken its message into the session (this CLI keeps no transcript):
  // the new run's prompt carries it first.
  EXPECT_EQ(d.input(second), "slow please\n\nnext " + std::string((*imgs)[0].as_string()) + "\n");

  // Its answer follows as events, and the agent goes idle once the run is over.
  EXPECT_TRUE(c->waitFrame([&](const json::Object& f) {
    const json::Object* p = json::GetObject(f, "params");
    return p && json::GetString(f, "method") == "conversation.message" &&
           json::GetString(*p, "text").starts_with("answer to slow please\n\nnext");
  }));
  EXPECT_TRUE(WaitFor([&] { return d.manager->Get(id)->Status() == agent::Status::Idle && !d.manager->Get(id)->Process(); }));
}

TEST(ConversationSendClaude, FailedStartKeepsTheMessageAndCrashes) {
  Daemon d;  // no claude on PATH
  auto c = d.client();
  std::string id = createdID(c->call("agent.create", {{"provider", "claude"}, {"cmd", d.home.file("missing")}}));
  json::Object resp = c->call("conversation.send", sendParams(id, "hello"));
  EXPECT_THAT(errorMessage(resp), StartsWith("start with message: spawn: "));
  EXPECT_EQ(d.manager->Get(id)->Status(), agent::Status::Crashed);
  EXPECT_EQ(c->events("conversation.message").size(), 1u);
  EXPECT_EQ(d.manager->Get(id)->EventBuf().LastSeq(), 1u);
}

// A run that ends before the send has answered: the last status a client hears is the one the
// agent has, "idle", never a "working" sent after the run's end was reported. (The run's end
// must fall between the send's start of the run and its status report: a race this catches
// only when it happens, more often on a busy machine.)
TEST(ConversationSendClaude, RunEndingAtOnceLeavesIdleAsTheLastWord) {
  Daemon d;
  // Ends at once; its input stays open, held by a reader without output, until the message is in.
  d.fakeCLI("claude", "#!/bin/sh\nexec 3<&0\nsh -c 'exec 0<&3 3<&- >/dev/null 2>&1; exec cat' &\nexit 0\n");
  auto c = d.client();
  std::string id = createdID(c->call("agent.create", {{"provider", "claude"}}));
  ASSERT_FALSE(id.empty());
  std::shared_ptr<agent::Agent> a = d.manager->Get(id);
  auto lastStatus = [&] {
    std::vector<json::Object> st = c->events("agent.status_changed");
    for (auto it = st.rbegin(); it != st.rend(); ++it) {
      if (json::GetString(*it, "agentId") == id) return json::GetString(*it, "status");
    }
    return std::string();
  };
  for (int i = 0; i < 50; ++i) {
    json::Object resp = c->call("conversation.send", sendParams(id, "hi " + std::to_string(i)));
    ASSERT_EQ(json::GetString(resultObject(resp), "id"), id) << json::Marshal(resp);
    ASSERT_TRUE(WaitFor([&] { return !a->Process() && a->Status() == agent::Status::Idle; })) << "send " << i;
    ASSERT_TRUE(WaitFor([&] { return lastStatus() == "idle"; })) << "send " << i << ": the last word is " << lastStatus();
  }
}

// ---- OpenCode resume runs

// `run` prints the file named by KORV_OC_OUT (and KORV_OC_TAIL bytes of filler after it, and
// only once the file KORV_OC_HOLD exists, when that is set),
// recording its arguments and input; anything else waits like a TUI.
constexpr const char* kOpenCodeScript = R"(#!/usr/bin/python3
import json, os, sys, time
rec = os.environ["KORV_FAKE_REC"]
if len(sys.argv) < 2 or sys.argv[1] != "run":
    time.sleep(600)
    sys.exit(0)
pid = os.getpid()
data = sys.stdin.read()
hold = os.environ.get("KORV_OC_HOLD")  # prints once this file exists
while hold and not os.path.exists(hold):
    time.sleep(0.01)
with open(os.path.join(rec, "run-%d.in" % pid), "w") as f:
    f.write(data)
with open(os.path.join(rec, "run-%d.json" % pid), "w") as f:
    json.dump({"argv": sys.argv[1:]}, f)
with open(os.environ["KORV_OC_OUT"], "rb") as f:
    sys.stdout.buffer.write(f.read())
sys.stdout.flush()
tail = int(os.environ.get("KORV_OC_TAIL", "0"))
if tail:
    sys.stdout.write(("x" * 1023 + "\n") * (tail // 1024))
sys.stderr.write("e" * int(os.environ.get("KORV_OC_ERR_BYTES", "0")))
sys.exit(int(os.environ.get("KORV_OC_EXIT", "0")))
)";

std::string fixture(const std::string& name) {
  return std::string(KORV_SOURCE_DIR) + "/tests/fixtures/real/opencode-1.18/run/" + name;
}

struct OpenCodeRun {
  std::vector<json::Object> partials;
  std::optional<json::Object> final;
  std::vector<json::Object> errors;
};

// The events of one run, up to its closing "idle" (the one after the send's "working").
OpenCodeRun runOf(Client& c, const std::string& id, size_t from) {
  OpenCodeRun r;
  bool working = false;
  EXPECT_TRUE(c.waitFrame(
      [&](const json::Object& f) {
        const json::Object* p = json::GetObject(f, "params");
        if (!p || json::GetString(*p, "agentId") != id) return false;
        std::string method = json::GetString(f, "method");
        if (method == "agent.status_changed" && json::GetString(*p, "status") == "working") working = true;
        if (!working) return false;
        if (method == "conversation.message" && json::GetString(*p, "role") != "user") {
          if (json::GetBool(*p, "partial") == true) r.partials.push_back(*p);
          else if (json::GetBool(*p, "final") == true) r.final = *p;
          else r.errors.push_back(*p);
        }
        return method == "agent.status_changed" && json::GetString(*p, "status") == "idle";
      },
      from));
  return r;
}

std::vector<std::string> texts(const std::vector<json::Object>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(json::GetString(p, "text"));
  return out;
}

TEST(ConversationSendOpenCode, RealRunsGiveReplyErrorsAndIdle) {
  Daemon d;
  d.fakeCLI("opencode", kOpenCodeScript);
  auto c = d.client();
  std::string id = createdID(c->call("agent.create", {{"provider", "opencode"}, {"sessionId", "ses_1"}}));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(c->waitStatus(id, "idle"));  // its start, before any run

  // A tool turn: the answer after the tool step is part of the reply.
  testutil::ScopedEnv outEnv("KORV_OC_OUT", fixture("02-bash-tool-stdin.stdout.jsonl"));
  std::vector<json::Object> before;
  size_t from = c->size();
  json::Object resp = c->call("conversation.send", sendParams(id, "Please run echo hi in the shell"), &before);
  EXPECT_EQ(json::Marshal(resultObject(resp)), R"({"ok":true})");
  json::Object user = firstMessage(before);
  EXPECT_EQ(json::GetString(user, "role"), "user");
  EXPECT_FALSE(user.contains("imageCount"));
  EXPECT_EQ(json::GetString(*json::GetObject(before.back(), "params"), "status"), "working");
  OpenCodeRun r = runOf(*c, id, from);
  EXPECT_THAT(texts(r.partials), ElementsAre("\u2705 bash 执行完成\nhi\n", "The command printed: hi"));
  ASSERT_TRUE(r.final);
  EXPECT_EQ(json::GetString(*r.final, "text"), "\u2705 bash 执行完成\nhi\n\nThe command printed: hi");
  EXPECT_EQ(json::GetString(*r.final, "msg_id"), "msg_27b5581b0001iiaiFS5Lk75AlP") << "the answer's own message";
  EXPECT_GT(json::GetInt(*r.final, "seq").value_or(0), 0);
  std::vector<int> runs;
  for (const auto& e : fsys::directory_iterator(d.rec())) {
    std::string n = e.path().filename().string();
    if (n.starts_with("run-") && n.ends_with(".json")) runs.push_back(std::stoi(n.substr(4)));
  }
  ASSERT_EQ(runs.size(), 1u);
  auto rec = json::ParseObject(common::fs::ReadFile(fmt::format("{}/run-{}.json", d.rec(), runs[0])).value_or(""));
  ASSERT_TRUE(rec.ok());
  EXPECT_THAT(argvOf(*rec), ElementsAre("run", "--session", "ses_1", "--format", "json"));
  EXPECT_EQ(common::fs::ReadFile(fmt::format("{}/run-{}.in", d.rec(), runs[0])).value_or(""),
            "Please run echo hi in the shell\n");

  // A refused tool, then the output goes on after the final event: it is read to its end.
  testutil::ScopedEnv out2("KORV_OC_OUT", fixture("04-permission-denied.stdout.jsonl"));
  from = c->size();
  c->call("conversation.send", sendParams(id, "Please read the hostname file"));
  r = runOf(*c, id, from);
  ASSERT_TRUE(r.final);
  EXPECT_EQ(json::GetString(*r.final, "text"),
            "\u274C read 工具被拒绝: The user rejected permission to use this specific tool call.");

  testutil::ScopedEnv out3("KORV_OC_OUT", fixture("01-plain-new-session.stdout.jsonl"));
  testutil::ScopedEnv tail("KORV_OC_TAIL", std::to_string(4 << 20));
  testutil::ScopedEnv err("KORV_OC_ERR_BYTES", std::to_string(1 << 20));
  from = c->size();
  c->call("conversation.send", sendParams(id, "Say hello"));
  r = runOf(*c, id, from);
  ASSERT_TRUE(r.final);
  EXPECT_EQ(json::GetString(*r.final, "text"), "Hello from the stub model.");

  // An API error is an error event with its message, never raw JSON as the reply.
  testutil::ScopedEnv out4("KORV_OC_OUT", fixture("05-api-error.stdout.jsonl"));
  testutil::ScopedEnv tail0("KORV_OC_TAIL", "0");
  testutil::ScopedEnv exit1("KORV_OC_EXIT", "1");
  from = c->size();
  c->call("conversation.send", sendParams(id, "This request should fail"));
  r = runOf(*c, id, from);
  EXPECT_FALSE(r.final);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(json::GetString(r.errors[0], "text"), "stub refuses this request");
  EXPECT_EQ(json::GetString(r.errors[0], "kind"), "error");
}

TEST(ConversationSendOpenCode, NoSessionAndPlainTextOutput) {
  Daemon d;
  d.fakeCLI("opencode", kOpenCodeScript);
  auto c = d.client();
  // A new agent's CLI has no session before its first message: the run starts one without
  // --session, and the agent keeps the session the run names.
  std::string fresh = createdID(c->call("agent.create", {{"provider", "opencode"}}));
  ASSERT_TRUE(c->waitStatus(fresh, "idle"));
  {
    testutil::ScopedEnv out("KORV_OC_OUT", fixture("01-plain-new-session.stdout.jsonl"));
    size_t from = c->size();
    json::Object resp = c->call("conversation.send", sendParams(fresh, "Say hello"));
    EXPECT_EQ(json::Marshal(resultObject(resp)), R"({"ok":true})");
    OpenCodeRun r = runOf(*c, fresh, from);
    ASSERT_TRUE(r.final);
    EXPECT_EQ(json::GetString(*r.final, "text"), "Hello from the stub model.");
    EXPECT_EQ(json::GetString(*r.final, "sessionId"), "ses_d84aaab34ffeRPRU8ewFcbzoPR");
    std::vector<std::vector<std::string>> argvs;
    for (const auto& e : fsys::directory_iterator(d.rec())) {
      std::string n = e.path().filename().string();
      if (!n.starts_with("run-") || !n.ends_with(".json")) continue;
      auto rec = json::ParseObject(common::fs::ReadFile(e.path().string()).value_or(""));
      ASSERT_TRUE(rec.ok());
      argvs.push_back(argvOf(*rec));
    }
    ASSERT_EQ(argvs.size(), 1u);
    EXPECT_THAT(argvs[0], ElementsAre("run", "--format", "json"));
    bool listed = false;
    json::Object list = c->call("agent.list");
    for (const json::Value& a : list.at("result").as_array()) {
      if (json::GetString(a.as_object(), "id") != fresh) continue;
      listed = true;
      EXPECT_EQ(json::GetString(a.as_object(), "sessionId"), "ses_d84aaab34ffeRPRU8ewFcbzoPR");
    }
    EXPECT_TRUE(listed);
  }

  // No JSON at all: the non-blank lines become the reply.
  std::string id = createdID(c->call("agent.create", {{"provider", "opencode"}, {"sessionId", "ses_2"}}));
  ASSERT_TRUE(c->waitStatus(id, "idle"));
  testutil::ScopedEnv out("KORV_OC_OUT", d.home.write("plain.txt", "Error: something\n\n  \nsecond line"));
  size_t from = c->size();
  c->call("conversation.send", sendParams(id, "hi"));
  OpenCodeRun r = runOf(*c, id, from);
  EXPECT_TRUE(r.partials.empty());
  ASSERT_TRUE(r.final);
  EXPECT_EQ(json::GetString(*r.final, "text"), "Error: something\nsecond line\n");

  // Much more than that: the fallback keeps only the first megabyte of it.
  testutil::ScopedEnv tail("KORV_OC_TAIL", std::to_string(3 << 20));
  from = c->size();
  c->call("conversation.send", sendParams(id, "hi again"));
  r = runOf(*c, id, from);
  ASSERT_TRUE(r.final);
  const std::string text = json::GetString(*r.final, "text");
  EXPECT_TRUE(text.starts_with("Error: something\nsecond linexxx")) << text.substr(0, 40);
  EXPECT_LE(text.size(), (1u << 20) + 1);
}

// The real database of the fixture runs, in the agent's folder, with its later turns held back
// in tables of their own until the test lets the CLI "write" them.
class HeldOpenCodeDB {
 public:
  static constexpr const char* kSession = "ses_d84aaab34ffeRPRU8ewFcbzoPR";
  static constexpr int64_t kToolTurn = 1797365527422;  // the tool turn's user message
  static constexpr int64_t kLastTurn = 1797365535665;  // the last turn's

  HeldOpenCodeDB(const testutil::TempDir& home, const std::string& workDir) {
    std::string path = home.file(".local/share/opencode/opencode.db");
    fsys::create_directories(fsys::path(path).parent_path());
    fsys::copy_file(std::string(KORV_SOURCE_DIR) + "/tests/fixtures/real/opencode-1.18/db/run1-opencode.db", path);
    db_.emplace(path);
    db_->Exec("UPDATE session SET directory = ?", {watcher::SQLValue::Text(workDir)});
    db_->Exec("CREATE TABLE held_message AS SELECT * FROM message WHERE time_created >= ?",
              {watcher::SQLValue::Integer(kToolTurn)});
    db_->Exec("CREATE TABLE held_part AS SELECT * FROM part WHERE message_id IN (SELECT id FROM held_message)");
    db_->Exec("DELETE FROM part WHERE message_id IN (SELECT id FROM held_message)");
    db_->Exec("DELETE FROM message WHERE id IN (SELECT id FROM held_message)");
  }
  // The held messages created in [from, to), with their parts, as the CLI writes them.
  void Write(int64_t from, int64_t to) {
    // One transaction: a poll between the rows and their parts would pass over a message's
    // parts for good, which the CLI never makes it do (it writes a message's parts while that
    // message is the newest).
    db_->Exec("BEGIN");
    db_->Exec("INSERT INTO message SELECT * FROM held_message WHERE time_created >= ? AND time_created < ?",
              {watcher::SQLValue::Integer(from), watcher::SQLValue::Integer(to)});
    db_->Exec("INSERT INTO part SELECT * FROM held_part WHERE message_id IN "
              "(SELECT id FROM held_message WHERE time_created >= ? AND time_created < ?)",
              {watcher::SQLValue::Integer(from), watcher::SQLValue::Integer(to)});
    db_->Exec("COMMIT");
  }
  // A later answer of the session's: once it is shown, the watcher has read all before it.
  void WriteMarker(const std::string& text) {
    db_->Exec("BEGIN");
    db_->Exec("INSERT INTO message(id, session_id, time_created, time_updated, data) VALUES "
              "('msg_zzzzmarker', ?, 1797365600000, 1797365600000, '{\"role\":\"assistant\"}')",
              {watcher::SQLValue::Text(kSession)});
    db_->Exec("INSERT INTO part(id, message_id, session_id, time_created, time_updated, data) VALUES "
              "('prt_zzzzmarker', 'msg_zzzzmarker', ?, 1797365600001, 1797365600001, ?)",
              {watcher::SQLValue::Text(kSession),
               watcher::SQLValue::Text(json::Marshal(json::Object{{"type", "text"}, {"text", text}}))});
    db_->Exec("COMMIT");
  }

 private:
  std::optional<watcher::testdb::Writer> db_;
};

// Non-partial messages of the agent since frame `from` whose text holds `needle`.
size_t shownSince(Client& c, const std::string& id, size_t from, const std::string& needle) {
  size_t n = 0, i = 0;
  for (const auto& p : c.events("conversation.message")) {
    if (i++ < from || json::GetString(p, "agentId") != id || json::GetBool(p, "partial") == true) continue;
    if (json::GetString(p, "text").find(needle) != std::string::npos) ++n;
  }
  return n;
}

// An agent's run and the watcher of its session both read each answer: the phone gets it once,
// from whichever had it first, and an answer that only the run has is never lost.
TEST(ConversationSendOpenCode, RunAndDatabaseWatcherShowEachAnswerOnce) {
  common::LogCapture log;
  agent::ManagerOptions mo;
  mo.opencode.pollInterval = 10ms;
  Daemon d({}, "", mo);
  d.fakeCLI("opencode", kOpenCodeScript);
  std::string work = d.home.file("proj");
  fsys::create_directories(work);
  HeldOpenCodeDB db(d.home, work);
  auto c = d.client();
  std::string id = createdID(c->call("agent.create", {{"provider", "opencode"}, {"workDir", work},
                                                      {"sessionId", HeldOpenCodeDB::kSession}}));
  ASSERT_FALSE(id.empty());
  // Started, not only installed: the watcher begins after the newest message it finds, so a
  // turn written before its start would be taken for history and the held run never let go.
  ASSERT_TRUE(WaitFor([&] { return log.Contains("[Watcher] Started OpenCode DB watcher for agent " + id); }));

  // The watcher first: the run prints only after the database showed the whole turn.
  {
    testutil::ScopedEnv out("KORV_OC_OUT", fixture("02-bash-tool-stdin.stdout.jsonl"));
    std::string hold = d.home.file("hold-1");
    testutil::ScopedEnv holdEnv("KORV_OC_HOLD", hold);
    size_t from = c->events("conversation.message").size();
    c->call("conversation.send", sendParams(id, "Please run echo hi in the shell"));
    db.Write(HeldOpenCodeDB::kToolTurn, HeldOpenCodeDB::kLastTurn);
    ASSERT_TRUE(WaitFor([&] { return shownSince(*c, id, from, "The command printed: hi") == 1; }));
    d.home.write("hold-1", "");
    ASSERT_TRUE(d.server->WaitForBackgroundTasks(testutil::kWaitBound));
    c->call("rpc.ping");  // what the run broadcast is on the wire before this answer
    EXPECT_EQ(shownSince(*c, id, from, "The command printed: hi"), 1u);
    EXPECT_EQ(shownSince(*c, id, from, "Please run echo hi in the shell"), 1u);
    EXPECT_EQ(shownSince(*c, id, from, "\u2705 bash"), 0u) << "the watcher shows the tool as its own events";
  }

  // The run first: its answer is recorded before the database has it, and only once after.
  {
    testutil::ScopedEnv out("KORV_OC_OUT", fixture("03-plain-follow-up-stdin.stdout.jsonl"));
    size_t from = c->events("conversation.message").size();
    c->call("conversation.send", sendParams(id, "Thanks, say hello again"));
    ASSERT_TRUE(d.server->WaitForBackgroundTasks(testutil::kWaitBound));
    c->call("rpc.ping");  // what the run broadcast is on the wire before this answer
    EXPECT_EQ(shownSince(*c, id, from, "Hello from the stub model."), 1u);
    db.Write(HeldOpenCodeDB::kLastTurn, INT64_MAX);
    db.WriteMarker("A later answer");
    ASSERT_TRUE(WaitFor([&] { return shownSince(*c, id, from, "A later answer") == 1; }));
    EXPECT_EQ(shownSince(*c, id, from, "Hello from the stub model."), 1u);
    EXPECT_EQ(shownSince(*c, id, from, "Thanks, say hello again"), 1u);
  }
  // What is stored holds each answer once too.
  size_t stored = 0;
  for (const auto& e : d.manager->Get(id)->EventBuf().Since(0)) {
    if (json::GetString(*e.Data, "text").find("The command printed: hi") != std::string::npos) ++stored;
  }
  EXPECT_EQ(stored, 1u);
}

// ---- The pieces

TEST(ConversationSendPieces, KeysImagePathsAndOpenCodeText) {
  EXPECT_EQ(keyByName("Ctrl_C"), "C-c");
  EXPECT_EQ(agent::KeyBytes(*keyByName("Ctrl_C")), "\x03");
  EXPECT_EQ(agent::KeyBytes(*keyByName("ENTER")), "\r");
  EXPECT_EQ(agent::KeyBytes(*keyByName("up")), "\x1b[A");
  for (const char* k : {"down", "right", "left", "esc", "tab", "backspace", "ctrl_a", "ctrl_d", "ctrl_e", "ctrl_z"}) {
    EXPECT_TRUE(keyByName(k) && agent::KeyBytes(*keyByName(k))) << k;
  }
  EXPECT_FALSE(keyByName("return"));
  EXPECT_FALSE(keyByName("space"));
  EXPECT_EQ(formatTmuxMessageWithImages("m", {"/a", "/b"}), "m /a /b");
  EXPECT_EQ(formatTmuxMessageWithImages("", {"/a"}), "/a");
  EXPECT_EQ(formatTmuxMessageWithImages("m", {}), "m");

  struct Case {
    const char* line;
    std::string text;
    bool waiting;
  } cases[] = {
      {R"({"type":"tool_use","part":{"tool":"bash","state":{"status":"running","input":{"command":"ls"}}}})",
       "\U0001F527 bash: ls", false},
      {R"({"type":"tool_use","part":{"tool":"bash","state":{"status":"error"}}})", "\u274C bash 工具调用被拒绝", false},
      {R"({"type":"tool_use","part":{"state":{"status":"Waiting"}}})", "\U0001F527 正在使用 unknown 工具", true},
      {R"({"type":"tool_use","part":{"tool":"Question"}})", "\U0001F527 Question", true},
      {R"({"type":"tool_use"})", "", false},
      {R"({"type":"permission_request","message":"may I?"})", "may I?", true},
      {R"({"type":"step_finish","part":{"text":"x"}})", "", false},
      {R"({"type":"x","role":"assistant","content":"c","text":"t"})", "c", false},
      {R"({"type":"x","event":{"delta":{"text_delta":"d"}}})", "d", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.line);
    auto ev = json::ParseObject(k.line);
    ASSERT_TRUE(ev.ok());
    EXPECT_EQ(extractOpencodeText(*ev), k.text);
    EXPECT_EQ(isOpencodeWaitingUserInputEvent(*ev), k.waiting);
  }
}

}  // namespace
}  // namespace korvid::ws
