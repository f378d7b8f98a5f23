// conversation.key, conversation.image and conversation.history over a real connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <csignal>

#include "common/exec.h"
#include "common/fsutil.h"
#include "common/timefmt.h"
#include "korvid/internal/ws/rpc_testutil.h"
#include "korvid/internal/ws/rpc_types.h"

namespace korvid::ws {
namespace {

namespace json = common::json;

using testutil::Client;
using testutil::Daemon;
using testutil::errorCode;
using testutil::childPid;
using testutil::createdID;
using testutil::errorMessage;
using testutil::resultObject;
using testutil::WaitFor;
using ::testing::StartsWith;

// ---- conversation.key

TEST(ConversationKey, NamesRepeatsAndErrors) {
  Daemon d;
  d.fakeCLI("codex");
  auto c = d.client();
  std::string id = createdID(c->call("agent.create", {{"provider", "codex"}}));
  auto a = d.manager->Get(id);
  int pid = childPid(a);
  ASSERT_TRUE(pid > 0 && d.waitStarted(pid));

  struct Case {
    json::Object params;
    std::string bytes;
  } presses[] = {
      {{{"key", "ENTER"}}, "\r"},
      {{{"key", "ctrl_c"}, {"repeat", 0.5}}, "\x03"},
      {{{"key", "tab"}, {"repeat", -3}}, "\t"},
      {{{"key", "Left"}, {"repeat", 2.9}}, "\x1b[D\x1b[D"},
      {{{"key", "esc"}, {"repeat", 32.9}}, std::string(32, '\x1b')},
      {{{"key", "backspace"}, {"repeat", 1000}}, std::string(32, '\x7f')},
  };
  std::string want;
  a->SetPermissionPromptFlag(true);
  for (auto& k : presses) {
    k.params["agentId"] = id;
    json::Object resp = c->call("conversation.key", k.params);
    EXPECT_EQ(json::Marshal(resultObject(resp)), R"({"ok":true})") << json::Marshal(k.params);
    want += k.bytes;
    EXPECT_TRUE(WaitFor([&] { return d.input(pid) == want; })) << json::Marshal(k.params);
    if (json::GetString(k.params, "key") == "ENTER") EXPECT_FALSE(a->PermissionPromptActive());
  }

  std::string hermes = createdID(c->call("agent.create", {{"provider", "hermes"}}));
  struct Err {
    json::Object params;
    int64_t code;
    std::string message;
  } errs[] = {
      {{{"agentId", id}}, kInvalidParams, "key is required"},
      {{{"agentId", id}, {"key", "F5"}}, kInvalidParams, "unsupported key: F5"},
      {{{"agentId", "nope"}, {"key", "up"}}, kServerError, "agent not found"},
      {{{"agentId", id}, {"key", "up"}, {"repeat", "2"}}, kInvalidParams, "invalid params"},
      {{{"agentId", hermes}, {"key", "up"}}, kServerError, "write key to agent: agent has no writable runtime"},
  };
  for (const auto& e : errs) {
    json::Object resp = c->call("conversation.key", e.params);
    EXPECT_EQ(errorCode(resp), e.code) << json::Marshal(e.params);
    EXPECT_EQ(errorMessage(resp), e.message);
  }
}

// A key for the prompt the phone was told of, in a terminal UI (tests/fakecli/tui) that draws
// its prompt before it takes keys for it (it drops what comes in its first moments): an Enter
// sent at once still answers it, once; a key is never pressed again once the prompt took it,
// so it never answers the prompt drawn next, nor lands after the prompt when the prompt's words
// stay on screen; a key never taken is an error, not an "ok" the phone would wait on; and with
// no prompt on screen nothing is pressed.
TEST(ConversationKey, KeyAnswersThePromptItWasMeantForOnce) {
  if (common::exec::LookPath("tmux").empty()) GTEST_SKIP() << "tmux not installed";
  struct Case {
    std::string name, args, key;
    std::string waitFor;  // in the log before the key is sent
    std::chrono::milliseconds bound;
    std::string wantError;  // empty: answered
    std::string wantLog;    // what the UI took, exactly once
    std::string never;      // what the UI must never have taken
  } cases[] = {
      {"taken once it listens", "--prompt 1", "enter", R"({"prompt": "drawn"})", 30s, "", R"({"answer": "enter"})",
       R"("after")"},
      // The phone heard of it before the prompt was on screen.
      {"drawn after the phone heard of it", "--prompt 0.5 --after 0.7", "enter", R"({"working": "drawn"})", 30s, "",
       R"({"answer": "enter"})", R"("after")"},
      // A screen that keeps changing below the prompt has not taken the key because it changed.
      {"redrawn while deaf", "--prompt 1.5 --ticking", "esc", R"({"prompt": "drawn"})", 30s, "",
       R"({"answer": "esc"})", R"("after")"},
      // A second prompt with the same words, drawn at once after the first took the key.
      {"one Enter, one prompt", "--prompt 0.6 --second", "enter", R"({"prompt": "drawn"})", 30s, "",
       R"({"answer": "enter"})", R"("second")"},
      // A UI slow to show what the key did is at work, not deaf: the key is not pressed again.
      {"slow to redraw", "--prompt 0 --busy 1.2 --second", "enter", R"({"prompt": "drawn"})", 30s, "",
       R"({"answer": "enter"})", R"("second")"},
      // Nor is a key the UI has not read yet.
      {"not read yet", "--prompt 0 --asleep 1.2 --second", "enter", R"({"prompt": "drawn"})", 30s, "",
       R"({"answer": "enter"})", R"("second")"},
      {"an arrow once", "--prompt 0", "down", R"({"prompt": "drawn"})", 30s, "", R"({"arrow": "down"})", R"("after")"},
      // The user's message above the prompt holds its words, and stays after the answer.
      {"Enter, the words on screen", "--prompt 0.3 --words", "enter", R"({"prompt": "drawn"})", 30s, "",
       R"({"answer": "enter"})", R"("after")"},
      {"Esc, the words on screen", "--prompt 0.3 --words", "esc", R"({"prompt": "drawn"})", 30s, "",
       R"({"answer": "esc"})", R"("after")"},
      {"never taken", "--prompt 3600", "enter", R"({"prompt": "drawn"})", 1500ms,
       "write key to agent: the prompt did not take the key: it is still on screen after 1.5s", "", "answer"},
      {"no prompt, its words on screen", "--words", "esc", "", 1500ms,
       "write key to agent: no prompt on screen to take the key within 1.5s", "", "esc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o;
    o.promptKeyBound = c.bound;
    Daemon d(o);
    testutil::TmuxPane pane(d);
    const std::string log = d.home.file("tui.log");
    ASSERT_TRUE(pane.open("p", "exec " KORV_SOURCE_DIR "/tests/fakecli/tui " + log + " " + c.args, ""));
    auto logged = [&] { return common::fs::ReadFile(log).value_or(""); };
    auto cl = d.client();
    std::string id = testutil::attachedInTmux(d, *cl, "claude", pane, "p");
    auto a = d.manager->Get(id);
    if (c.waitFor.empty()) {
      ASSERT_TRUE(WaitFor([&] { return a->Input().Screen().value_or("").find("ready") != std::string::npos; }));
    } else {
      ASSERT_TRUE(WaitFor([&] { return logged().find(c.waitFor) != std::string::npos; }));
    }
    a->SetPermissionPromptFlag(true);  // the phone was just told of it

    json::Object resp = cl->call("conversation.key", {{"agentId", id}, {"key", c.key}});
    if (c.wantError.empty()) {
      EXPECT_EQ(json::Marshal(resultObject(resp)), R"({"ok":true})");
      EXPECT_EQ(a->PermissionPromptActive(), c.key != "enter");
    } else {
      EXPECT_EQ(errorCode(resp), kServerError);
      EXPECT_EQ(errorMessage(resp), c.wantError);
      EXPECT_TRUE(a->PermissionPromptActive());
    }
    // Whatever else the key did shows by now: the UI reads its input in order, and this Tab
    // comes after it.
    const size_t before = logged().size();
    ASSERT_FALSE(a->PressKey("Tab"));
    ASSERT_TRUE(WaitFor([&] {
      const std::string l = logged();
      return l.find("\\t", before) != std::string::npos || l.find("\"tab\"", before) != std::string::npos;
    })) << logged();
    // What the UI took before the Tab's own line.
    std::string got = logged();
    got.resize(got.rfind('\n', std::min(got.find("\\t", before), got.find("\"tab\"", before))) + 1);
    if (!c.wantLog.empty()) {
      size_t at = got.find(c.wantLog);
      EXPECT_NE(at, std::string::npos) << got;
      EXPECT_EQ(got.find(c.wantLog, at + 1), std::string::npos) << got;
    }
    if (!c.never.empty()) EXPECT_EQ(got.find(c.never), std::string::npos) << got;
  }
}

// A prompt's pane whose tmux server does not answer: the key's wait ends at its own bound,
// not at tmux's (10 s), and says so.
TEST(ConversationKey, AStoppedTmuxHoldsTheKeyNoLongerThanItsBound) {
  if (common::exec::LookPath("tmux").empty()) GTEST_SKIP() << "tmux not installed";
  ServerOptions o;
  o.promptKeyBound = 1500ms;
  Daemon d(o);
  testutil::TmuxPane pane(d);
  const std::string log = d.home.file("tui.log");
  ASSERT_TRUE(pane.open("p", "exec " KORV_SOURCE_DIR "/tests/fakecli/tui " + log + " --prompt 0", ""));
  ASSERT_TRUE(WaitFor([&] { return common::fs::ReadFile(log).value_or("").find("drawn") != std::string::npos; }));
  auto cl = d.client();
  std::string id = testutil::attachedInTmux(d, *cl, "claude", pane, "p");
  d.manager->Get(id)->SetPermissionPromptFlag(true);
  auto pid = common::exec::Run({"tmux", "-S", pane.sock(), "display-message", "-p", "#{pid}"});
  ASSERT_FALSE(pid.error);
  const int server = std::stoi(pid.output.out);
  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  json::Object resp = cl->call("conversation.key", {{"agentId", id}, {"key", "enter"}});
  ::kill(server, SIGCONT);
  EXPECT_EQ(errorMessage(resp), "write key to agent: look for the prompt: tmux did not answer within 1.5s");
}

// ---- conversation.image

TEST(ConversationImage, ServesStoredImagesOnly) {
  ServerOptions o;
  o.maxImageBytes = 1000;
  Daemon d(o);
  d.fakeCLI("codex");
  auto c = d.client();
  std::string id = createdID(c->call("agent.create", {{"provider", "codex"}}));
  std::vector<json::Object> before;
  c->call("conversation.send",
          {{"agentId", id}, {"message", "pic"}, {"images", json::Array{json::Object{{"data", "R0lGODlh"}, {"mimeType", "image/gif"}}}}},
          &before);
  std::string stored;
  for (const auto& f : before) {
    if (json::GetString(f, "method") != "conversation.message") continue;
    const json::Array* imgs = json::GetArray(*json::GetObject(f, "params"), "images");
    ASSERT_TRUE(imgs && imgs->size() == 1u);
    stored = std::string((*imgs)[0].as_string());
  }
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(json::Marshal(resultObject(c->call("conversation.image", {{"path", stored}}))), R"({"data":"R0lGODlh"})");
  // The same file by a path that only cleans to it.
  std::string images = d.dataDir() + "/images";
  std::string rel = stored.substr(images.size() + 1);
  EXPECT_EQ(json::GetString(resultObject(c->call("conversation.image", {{"path", images + "//./x/../" + rel}})), "data"),
            "R0lGODlh");

  // A link inside the folder that leads out, a big file, a missing one.
  ASSERT_EQ(::symlink((d.dataDir() + "/agents.db").c_str(), (images + "/db.png").c_str()), 0);
  d.home.write("data/images/big.png", std::string(1001, 'x'));
  struct Case {
    std::string path;
    int64_t code;
    std::string message;
  } cases[] = {
      {"", kInvalidParams, "path is required"},
      {images + "/../agents.db", kServerError, "invalid image path"},
      {d.dataDir() + "/images-other/x", kServerError, "invalid image path"},
      {images, kServerError, "invalid image path"},
      {images + "/", kServerError, "invalid image path"},
      {"images/" + rel, kServerError, "invalid image path"},
      {images + "/db.png", kServerError, "invalid image path"},
      {images + "/missing.png", kServerError, "read image: open " + images + "/missing.png: no such file or directory"},
  };
  for (const auto& k : cases) {
    json::Object resp = c->call("conversation.image", {{"path", k.path}});
    EXPECT_EQ(errorCode(resp), k.code) << k.path;
    EXPECT_EQ(errorMessage(resp), k.message) << k.path;
  }
  EXPECT_THAT(errorMessage(c->call("conversation.image", {{"path", images + "/big.png"}})),
              StartsWith("read image: open " + images + "/big.png: 1001 bytes, more than 1000"));
}

// ---- conversation.history

// Stores `n` events for the agent behind the daemon's back, in one transaction.
void storeEvents(Daemon& d, const std::string& agentId, int n) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((d.dataDir() + "/agents.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 10000);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "INSERT INTO conversation_events (agent_id, seq, data_json, created_at, session_id) "
                               "VALUES (?, ?, ?, ?, '')",
                               -1, &st, nullptr),
            SQLITE_OK);
  const int64_t base = 1797000000000;
  for (int i = 1; i <= n; ++i) {
    std::string data = fmt::format(R"({{"role":"user","text":"m{}","raw":false}})", i);
    std::string at = common::FormatRFC3339Nano(common::FromUnixMilli(base + i), true);
    sqlite3_bind_text(st, 1, agentId.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, i);
    sqlite3_bind_text(st, 3, data.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, at.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

struct Page {
  std::vector<uint64_t> seqs;
  uint64_t firstSeq = 0, lastSeq = 0;
  json::Object result;
};

Page history(Client& c, json::Object params) {
  Page p;
  p.result = resultObject(c.call("conversation.history", params));
  if (const json::Array* evs = json::GetArray(p.result, "events")) {
    for (const auto& e : *evs) p.seqs.push_back(json::GetInt(e.as_object(), "seq").value_or(0));
  }
  p.firstSeq = json::GetInt(p.result, "firstSeq").value_or(0);
  p.lastSeq = json::GetInt(p.result, "lastSeq").value_or(0);
  return p;
}

std::vector<uint64_t> range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> out;
  for (uint64_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

TEST(ConversationHistory, StoredPagesOverManyEvents) {
  Daemon d;
  auto c = d.client();
  std::string id = createdID(c->call("agent.create", {{"provider", "hermes"}}));
  ASSERT_FALSE(d.manager->UpdateResumeSessionID(id, "sess-A"));
  storeEvents(d, id, 100000);

  struct Case {
    const char* name;
    json::Object params;
    std::vector<uint64_t> seqs;
  } cases[] = {
      {"latest", {}, range(99801, 100000)},
      {"latest, limit", {{"limit", 7}}, range(99994, 100000)},
      {"limit clamped", {{"limit", 5000}}, range(99001, 100000)},
      {"limit below one is the default", {{"limit", 0.5}}, range(99801, 100000)},
      {"before", {{"before", 500}, {"limit", 10}}, range(490, 499)},
      {"before wins over cursor", {{"before", 3}, {"cursor", 50}}, range(1, 2)},
      {"cursor from the store", {{"cursor", 99990}}, range(99991, 100000)},
      {"cursor from the store, limit", {{"cursor", 10}, {"limit", 3}}, range(11, 13)},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    k.params["agentId"] = id;
    Page p = history(*c, k.params);
    EXPECT_EQ(p.seqs, k.seqs);
    EXPECT_EQ(p.firstSeq, k.seqs.front());
    EXPECT_EQ(p.lastSeq, 100000u);
  }
  Page p = history(*c, {{"agentId", id}, {"limit", 1}});
  EXPECT_EQ(json::Marshal(p.result),
            R"({"events":[{"kind":"","raw":false,"role":"user","seq":100000,"sessionId":"sess-A","text":"m100000",)"
            R"("timestamp":1797000100000}],"firstSeq":100000,"lastSeq":100000,"permissionRequests":null,)"
            R"("sessionId":"sess-A"})");
  EXPECT_EQ(errorMessage(c->call("conversation.history", {{"agentId", "nope"}})), "agent not found");
  EXPECT_EQ(errorMessage(c->call("conversation.history", {{"agentId", id}, {"cursor", "1"}})), "invalid params");
}

// A page larger than a message may be is an error for its caller alone: the caller reads what
// the daemon reads (as a gateway's link does, for every phone), and its connection and every
// other client stay up; a smaller page still comes.
TEST(ConversationHistory, PageLargerThanAMessageFailsForItsCallerAlone) {
  ServerOptions o;
  o.maxMessageBytes = 1 << 20;
  Daemon d(o);
  common::net::WsOptions wo;
  wo.maxMessageBytes = o.maxMessageBytes;
  Client caller(d.dial(wo));
  ASSERT_TRUE(d.waitClients(1));
  auto other = d.client();
  std::string id = createdID(caller.call("agent.create", {{"provider", "hermes"}}));
  for (char c : {'a', 'b', 'c'}) {
    auto ev = std::make_shared<EventData>(json::Object{{"role", "assistant"}, {"text", std::string(400 << 10, c)}});
    ASSERT_TRUE(d.manager->RecordConversationEvent(id, ev).ok());
  }
  auto resp = caller.call("conversation.history", {{"agentId", id}});
  EXPECT_EQ(errorCode(resp), -32000);
  EXPECT_THAT(errorMessage(resp), StartsWith("response too large ("));
  EXPECT_THAT(errorMessage(resp), ::testing::EndsWith(" bytes, at most 1048576)"));
  Page last = history(caller, {{"agentId", id}, {"limit", 1}});
  EXPECT_EQ(last.seqs, range(3, 3));
  for (Client* c : {&caller, other.get()}) {
    EXPECT_EQ(json::GetBool(resultObject(c->call("rpc.ping")), "ok"), true);
  }
  EXPECT_EQ(d.server->ClientCount(), 2);
}

TEST(ConversationHistory, RingEventsAndPendingRequests) {
  Daemon d;
  auto c = d.client();
  std::string id = createdID(c->call("agent.create", {{"provider", "hermes"}}));
  for (int i = 1; i <= 500; ++i) {
    auto ev = std::make_shared<EventData>(json::Object{{"role", "assistant"}, {"text", fmt::format("r{}", i)}});
    ASSERT_TRUE(d.manager->RecordConversationEvent(id, ev).ok());
  }
  Page latest = history(*c, {{"agentId", id}});
  EXPECT_EQ(latest.seqs, range(301, 500));
  EXPECT_EQ(latest.lastSeq, 500u);
  // A cursor returns every ring event above it, however many.
  Page since = history(*c, {{"agentId", id}, {"cursor", 10}, {"limit", 5}});
  EXPECT_EQ(since.seqs, range(11, 500));
  EXPECT_EQ(since.firstSeq, 11u);

  // One pending Claude request, one Codex question found in the history, one already answered.
  auto a = d.manager->Get(id);
  agent::PermissionRequest claude;
  claude.RequestID = "r1";
  claude.ToolName = "Bash";
  claude.Input = json::Object{{"command", "ls"}};
  claude.Timestamp = 1700000000000;
  a->PermissionManager()->AddRequest(claude);
  // And a Claude question in the history: only Codex questions come back as pending.
  for (auto [rid, source] : {std::pair{"cx1", "codex"}, {"cx2", "codex"}, {"cl1", ""}}) {
    json::Object payload{{"request_id", rid}, {"tool_name", "shell"}, {"source", source},
                         {"options", json::Array{json::Object{{"behavior", "allow"}, {"label", "Yes"}, {"key", "y"}}}}};
    auto ev = std::make_shared<EventData>(json::Object{
        {"role", "assistant"}, {"text", "may I?"}, {"kind", "permission_request"}, {"permissionRequest", payload}});
    ASSERT_TRUE(d.manager->RecordConversationEvent(id, ev).ok());
  }
  agent::PermissionRequest answered;
  answered.RequestID = "cx2";
  a->PermissionManager()->AddRequest(answered);
  ASSERT_TRUE(a->PermissionManager()->HandleResponse({"cx2", "allow", "", std::nullopt, {}}));

  Page p = history(*c, {{"agentId", id}, {"cursor", 500}});
  EXPECT_EQ(p.seqs, range(501, 503));
  const json::Array* pending = json::GetArray(p.result, "permissionRequests");
  ASSERT_TRUE(pending);
  std::map<std::string, std::string> byID;
  for (const auto& v : *pending) byID[json::GetString(v.as_object(), "request_id")] = json::Marshal(v);
  ASSERT_EQ(byID.size(), 2u);
  EXPECT_EQ(byID["r1"], json::Marshal(claude.ToJSON()));
  auto cx1 = a->PermissionManager()->GetRequest("cx1");
  ASSERT_TRUE(cx1);
  EXPECT_EQ(byID["cx1"], json::Marshal(cx1->ToJSON()));
  EXPECT_EQ(cx1->Source, "codex");
  EXPECT_FALSE(a->PermissionManager()->GetRequest("cl1"));

  // After a clear nothing is left.
  ASSERT_EQ(json::GetBool(resultObject(c->call("conversation.clear", {{"agentId", id}})), "ok"), true);
  Page empty = history(*c, {{"agentId", id}});
  EXPECT_EQ(json::Marshal(*json::GetArray(empty.result, "events")), "[]");
  EXPECT_EQ(empty.firstSeq, 0u);
  EXPECT_EQ(empty.lastSeq, 0u);
}

// A page's bytes are those of the document the events stand for, written by the generic writer:
// each event's own keys with `seq` and, when it lacks one, `sessionId` in key order, escapes and
// number forms as everywhere, for the ring's events and for those read back from the store.
TEST(ConversationHistory, PageBytesAreThoseOfItsDocument) {
  Daemon d;
  auto conn = d.dial();
  ASSERT_TRUE(d.waitClients(1));
  auto c = d.client();
  for (const std::string session : {"sess-<A>", ""}) {
    SCOPED_TRACE(session);
    std::string id = createdID(c->call("agent.create", {{"provider", "hermes"}}));
    if (!session.empty()) ASSERT_FALSE(d.manager->UpdateResumeSessionID(id, session));
    const json::Object events[] = {
        {{"role", "assistant"}, {"text", "<b> & \"q\"\n\t\u2028 \xff\xfe cut \xe4\xb8"}},
        {{"role", "user"}, {"text", "own session"}, {"sessionId", "other"}, {"zeta", 1.5}, {"alpha", 1e21}},
        {{"role", "assistant"}, {"text", "nested"}, {"tool", json::Object{{"z", json::Array{0.000001, nullptr}}, {"a", true}}}},
    };
    for (const json::Object& e : events) ASSERT_TRUE(d.manager->RecordConversationEvent(id, std::make_shared<EventData>(e)).ok());
    auto a = d.manager->Get(id);
    ASSERT_TRUE(a);
    auto want = [&](const std::vector<agent::Event>& evs) {
      json::Array list;
      for (const agent::Event& e : evs) {
        json::Object o = *e.Data;
        if (!o.contains("seq")) o["seq"] = e.Seq;
        if (!o.contains("sessionId") && !session.empty()) o["sessionId"] = session;
        list.push_back(std::move(o));
      }
      json::Object r{{"events", std::move(list)}, {"lastSeq", 3}, {"firstSeq", evs.empty() ? 0 : evs.front().Seq},
                     {"permissionRequests", nullptr}, {"sessionId", session}};
      return r;
    };
    auto stored = d.manager->events().LoadPersistedEventsBefore(id, 3, 10);
    ASSERT_TRUE(stored.ok());
    ASSERT_EQ(stored->size(), 2u);
    struct Case {
      const char* name;
      json::Object params;
      json::Object result;
    } cases[] = {
        {"ring", {{"agentId", id}}, want(a->EventBuf().Since(0))},
        {"store", {{"agentId", id}, {"before", 3}}, want(*stored)},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      json::Object req{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "conversation.history"}, {"params", k.params}};
      ASSERT_FALSE(conn->Send(std::make_shared<const std::string>(json::Marshal(req))));
      std::string frame;
      while (frame.rfind(R"({"jsonrpc":"2.0","id":7,)", 0) != 0) {
        auto f = conn->Read();
        ASSERT_TRUE(f);
        frame = *f;
      }
      EXPECT_EQ(frame, R"({"jsonrpc":"2.0","id":7,"result":)" + json::Marshal(k.result) + "}\n");
    }
  }
}

// While the store refuses the agent's events (a trigger stands in for a full disk from the
// 103rd on), pages walked back from the newest, or on from a cursor in small or large steps,
// give every stored and every held event once, in order, and nothing else.
TEST(ConversationHistory, PagesDuringAStoreOutageHoldTheStoredAndTheHeldEvents) {
  Daemon d;
  auto c = d.client();
  std::string id = createdID(c->call("agent.create", {{"provider", "hermes"}}));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((d.dataDir() + "/agents.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 10000);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER refuse BEFORE INSERT ON conversation_events WHEN NEW.seq > 102 "
                         "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  for (int i = 1; i <= 15003; ++i) {
    auto ev = std::make_shared<EventData>(json::Object{{"role", "assistant"}, {"text", fmt::format("o{}", i)}});
    ASSERT_TRUE(d.manager->RecordAgentOutput(id, ev).ok());
  }
  agent::EventManager& em = d.manager->events();
  ASSERT_EQ(em.UnsavedCount(id), agent::kMaxUnsavedEvents);
  std::vector<uint64_t> want = range(1, 102);
  for (const agent::Event& e : em.HeldEvents(id, 0)) want.push_back(e.Seq);
  ASSERT_GT(want.back(), 15003u) << "the notice that saving stopped is an event too";

  struct Walk {
    const char* name;
    bool back;
    int limit;
  } walks[] = {{"back", true, 1000}, {"back, small pages", true, 250}, {"on", false, 1000}, {"on, small pages", false, 10}};
  for (const Walk& w : walks) {
    SCOPED_TRACE(w.name);
    std::vector<uint64_t> got;
    if (w.back) {
      Page p = history(*c, {{"agentId", id}, {"limit", w.limit}});
      while (!p.seqs.empty()) {
        got.insert(got.begin(), p.seqs.begin(), p.seqs.end());
        ASSERT_LT(got.size(), 2 * want.size()) << "pages that never end";
        p = history(*c, {{"agentId", id}, {"before", p.firstSeq}, {"limit", w.limit}});
      }
    } else {
      Page p = history(*c, {{"agentId", id}, {"before", 2}});
      got = p.seqs;
      while (!p.seqs.empty()) {
        ASSERT_LT(got.size(), 2 * want.size()) << "pages that never end";
        p = history(*c, {{"agentId", id}, {"cursor", got.back()}, {"limit", w.limit}});
        got.insert(got.end(), p.seqs.begin(), p.seqs.end());
      }
    }
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace korvid::ws
