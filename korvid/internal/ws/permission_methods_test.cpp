// conversation.permission_response, conversation.tool_result and conversation.clear over a real
// connection, with the bytes the fake CLI reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvid/internal/watcher/watcher.h"
#include "korvid/internal/ws/conversation.h"
#include "korvid/internal/ws/rpc_testutil.h"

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
using ::testing::ElementsAre;

// Builds a pending Bash request to hand straight to the permission manager, so no test here
// depends on the CLI asking first. With no options and no source the defaults apply: on a Codex
// agent, d1 and d2 below are then answered with the keys 2 and 3. A source of "codex" selects the
// key form even on an agent of another provider.
agent::PermissionRequest request(const std::string& id, std::vector<agent::PermissionOption> options = {},
                                 std::string source = "") {
  agent::PermissionRequest r;
  r.RequestID = id;
  r.ToolName = "Bash";
  r.Input = json::Object{{"command", "echo <hi> & bye"}};
  r.Options = std::move(options);
  r.Source = std::move(source);
  return r;
}

// An agent of the daemon's own on a terminal whose input the fake CLI records.
struct Recorded {
  std::string id;
  std::shared_ptr<agent::Agent> a;
  // Picks out the recording: d.input(pid) gives the bytes that process has read. It stays 0 until
  // recorded() fills it in.
  int pid = 0;
};
// Puts the fake CLI in place before agent.create, because creating the agent already starts the
// process whose pid is read here. It then waits for the process to report its start, so a test
// begins with a running reader.
Recorded recorded(Daemon& d, Client& c, const std::string& provider) {
  d.fakeCLI(provider);
  Recorded r;
  r.id = createdID(c.call("agent.create", {{"provider", provider}}));
  r.a = d.manager->Get(r.id);
  r.pid = childPid(r.a);
  // EXPECT, since a fatal ASSERT returns without a value and does not compile in a function that
  // returns one. A failed start is therefore reported here and the test carries on.
  EXPECT_TRUE(r.pid > 0 && d.waitStarted(r.pid));
  return r;
}

// Makes a new object on each call, so a case can add updatedInput or message to its own copy. The
// behavior is not checked here; the error cases rely on that to send "Allow".
json::Object answer(const std::string& agentId, const std::string& requestId, const std::string& behavior) {
  return {{"agentId", agentId}, {"requestId", requestId}, {"behavior", behavior}};
}

// Read before and after a call, to show that a repeated answer broadcasts nothing: equal counts
// mean no new event.
size_t resolvedCount(Client& c) { return c.events("permission.resolved").size(); }

TEST(PermissionResponse, ClaudeControlLines) {
  Daemon d;
  auto c = d.client();
  Recorded r = recorded(d, *c, "opencode");  // any provider but Codex with a process of its own
  auto pm = r.a->PermissionManager();
  // All four are pending together, so each answer has to find its request by id and leave the
  // others waiting.
  for (const char* id : {"r1", "r2", "r3", "r4"}) pm->AddRequest(request(id));

  // The expected lines are compared byte for byte, so key order counts: keys are sorted at every
  // level of the object.
  struct Case {
    json::Object params;
    std::string line;
  } cases[] = {
      // No input from the client: the request's own goes back (today's CLI refuses null).
      {answer(r.id, "r1", "allow"),
       R"({"response":{"request_id":"r1","response":{"behavior":"allow","updatedInput":{"command":"echo \u003chi\u003e \u0026 bye"},"updatedPermissions":null},"subtype":"success"},"type":"control_response"})"},
      {[&] {
         // allow_session reaches the CLI as plain "allow" with updatedPermissions null; only the
         // broadcast still carries the behavior the client named.
         json::Object p = answer(r.id, "r2", "allow_session");
         // Given out of order on purpose: z before a, and y before b, come back as
         // {"a":{"b":null,"y":true},"z":1}. The inner null must survive, and the client's object
         // replaces the request's own command.
         p["updatedInput"] = json::Object{{"z", 1}, {"a", json::Object{{"y", true}, {"b", nullptr}}}};
         return p;
       }(),
       R"({"response":{"request_id":"r2","response":{"behavior":"allow","updatedInput":{"a":{"b":null,"y":true},"z":1},"updatedPermissions":null},"subtype":"success"},"type":"control_response"})"},
      {answer(r.id, "r3", "deny"),
       R"({"response":{"request_id":"r3","response":{"behavior":"deny","message":""},"subtype":"success"},"type":"control_response"})"},
      {[&] {
         // The counterpart of r3, which gives no message and still gets "message":"" in its line.
         // Here the client's text is passed on, escaped like the command of r1.
         json::Object p = answer(r.id, "r4", "deny");
         p["message"] = "not <now>";
         return p;
       }(),
       R"({"response":{"request_id":"r4","response":{"behavior":"deny","message":"not \u003cnow\u003e"},"subtype":"success"},"type":"control_response"})"},
  };
  // Grows with each case, because d.input returns everything read since the start. After r1 it
  // holds one line and after r4 four, so a stray byte between two answers fails the next
  // comparison.
  std::string want;
  for (const auto& k : cases) {
    std::vector<json::Object> before;
    // `before` receives the frames that arrived ahead of the reply, which lets the test check
    // order as well as content.
    json::Object resp = c->call("conversation.permission_response", k.params, &before);
    EXPECT_EQ(json::Marshal(resultObject(resp)), R"({"ok":true})");
    want += k.line + "\n";
    // The CLI is a separate process and may read its input after the reply has reached the client,
    // hence the wait rather than a single look.
    EXPECT_TRUE(WaitFor([&] { return d.input(r.pid) == want; })) << d.input(r.pid);
    // Fatal because back() on an empty vector is undefined. The last frame ahead of the reply has
    // to be permission.resolved, so clients learn of the outcome before the caller gets its ok.
    ASSERT_FALSE(before.empty());
    const json::Object& ev = before.back();
    EXPECT_EQ(json::GetString(ev, "method"), "permission.resolved");
    // The behavior is the client's own word: for r2 the event says "allow_session" while the CLI's
    // line says "allow".
    EXPECT_EQ(json::Marshal(*json::GetObject(ev, "params")),
              json::Marshal(json::Object{{"agentId", r.id},
                                         {"behavior", json::GetString(k.params, "behavior")},
                                         {"requestId", json::GetString(k.params, "requestId")}}));
  }

  // A repeated answer succeeds and does nothing; an unknown one fails.
  size_t events = resolvedCount(*c);
  // r1 was allowed above and is now denied. The reply is still ok, but the first answer stands:
  // the event count and the CLI's input stay as they were.
  EXPECT_EQ(json::GetBool(resultObject(c->call("conversation.permission_response", answer(r.id, "r1", "deny"))), "ok"),
            true);
  EXPECT_EQ(resolvedCount(*c), events);
  EXPECT_EQ(errorMessage(c->call("conversation.permission_response", answer(r.id, "zz", "allow"))),
            "permission request not found or already handled");
  // A single look is enough here, since the whole input is compared once more after the next
  // answer and bytes arriving late would show up there.
  EXPECT_EQ(d.input(r.pid), want);

  // A question that came from Codex is answered with its key, whatever the agent's provider.
  pm->AddRequest(request("cx", {}, "codex"));
  EXPECT_EQ(
      json::GetBool(resultObject(c->call("conversation.permission_response", answer(r.id, "cx", "allow_session"))), "ok"),
      true);
  // "2" is the key for allow_session when the request brings no options. It is written bare,
  // without a newline or JSON around it, although the agent runs as opencode.
  want += "2";
  EXPECT_TRUE(WaitFor([&] { return d.input(r.pid) == want; })) << d.input(r.pid);
}

// Follows the keys in the order they arrive: "n" from o1's own option, then "2" and "3" from the
// defaults for d1 and d2, giving "n23". That string must stay unchanged through the failures that
// follow.
TEST(PermissionResponse, CodexKeysAndParamErrors) {
  Daemon d;
  auto c = d.client();
  Recorded r = recorded(d, *c, "codex");
  auto pm = r.a->PermissionManager();
  // The third value of an option is what gets typed, so denying o1 writes "n" and not the default
  // "3".
  pm->AddRequest(request("o1", {{"allow", "Yes", "y"}, {"deny", "No", "n"}}));
  // An option whose key is empty does not fall back to a default: allowing o2 fails with "no key
  // mapping", while d1, without options, does get a default key.
  pm->AddRequest(request("o2", {{"allow", "Yes", ""}, {"deny", "No", "n"}}));
  pm->AddRequest(request("d1"));
  pm->AddRequest(request("d2"));

  EXPECT_EQ(json::GetBool(resultObject(c->call("conversation.permission_response", answer(r.id, "o1", "deny"))), "ok"),
            true);
  // Waits for the first key on its own before two more are sent, so a wrong option key is told
  // apart from a wrong default.
  EXPECT_TRUE(WaitFor([&] { return d.input(r.pid) == "n"; })) << d.input(r.pid);
  c->call("conversation.permission_response", answer(r.id, "d1", "allow_session"));
  c->call("conversation.permission_response", answer(r.id, "d2", "deny"));
  EXPECT_TRUE(WaitFor([&] { return d.input(r.pid) == "n23"; })) << d.input(r.pid);

  // No key for the behaviour: an error, yet the request counts as answered.
  EXPECT_EQ(errorMessage(c->call("conversation.permission_response", answer(r.id, "o2", "allow"))),
            "no key mapping for behavior allow");
  // Counted after the failed answer, so the check concerns the repeat alone. The repeat gets ok
  // instead of the key error, which shows that it is stopped before a key is looked up.
  size_t events = resolvedCount(*c);
  EXPECT_EQ(json::GetBool(resultObject(c->call("conversation.permission_response", answer(r.id, "o2", "allow"))), "ok"),
            true);
  EXPECT_EQ(resolvedCount(*c), events);
  EXPECT_EQ(d.input(r.pid), "n23");

  // The request "x" is never added, yet no case reports it as missing: the parameters are checked
  // first, then the agent, and only then the request. "Allow" with a capital is refused, so
  // behaviors are matched exactly.
  struct Case {
    json::Object params;
    int64_t code;
    std::string message;
  } errs[] = {
      {{{"agentId", r.id}, {"behavior", "allow"}}, kInvalidParams, "requestId is required"},
      {answer(r.id, "x", "Allow"), kInvalidParams, "behavior must be 'allow', 'allow_session', or 'deny'"},
      {answer("nope", "x", "allow"), kServerError, "agent not found"},
      {[&] {
         json::Object p = answer(r.id, "x", "allow");
         // updatedInput must be an object; an array makes the parameters as a whole invalid, with
         // no field named in the message.
         p["updatedInput"] = json::Array{};
         return p;
       }(),
       kInvalidParams, "invalid params"},
  };
  for (const auto& e : errs) {
    json::Object resp = c->call("conversation.permission_response", e.params);
    EXPECT_EQ(errorCode(resp), e.code) << json::Marshal(e.params);
    EXPECT_EQ(errorMessage(resp), e.message);
  }
}

TEST(PermissionResponse, AttachedClaudeIsResolvedWithoutWriting) {
  Daemon d;
  auto c = d.client();
  // No fake CLI is set up, as there is no input to record. The outcome is read from the event
  // count and from the manager instead.
  std::string id = createdID(c->call("agent.create", {{"provider", "claude"}}));  // no process of its own
  auto a = d.manager->Get(id);
  a->PermissionManager()->AddRequest(request("r1"));
  std::vector<json::Object> before;
  json::Object resp = c->call("conversation.permission_response", answer(id, "r1", "allow"), &before);
  EXPECT_EQ(json::GetBool(resultObject(resp), "ok"), true);
  EXPECT_EQ(resolvedCount(*c), 1u);
  // The answer settles the request even though nothing could be written, so it does not stay
  // pending for other clients.
  EXPECT_TRUE(a->PermissionManager()->IsResolved("r1"));
}

// ---- conversation.tool_result

TEST(ToolResult, RecordsBroadcastsAndWrites) {
  Daemon d;
  auto c = d.client();
  Recorded r = recorded(d, *c, "codex");
  std::vector<json::Object> before;
  json::Object resp =
      c->call("conversation.tool_result", {{"agentId", r.id}, {"toolUseId", "tu1"}, {"content", "yes"}}, &before);
  EXPECT_EQ(json::GetBool(resultObject(resp), "ok"), true);
  // Text as a Codex TUI takes a message: a paste, then Enter.
  EXPECT_TRUE(WaitFor([&] { return d.input(r.pid) == "\x1b[200~yes\x1b[201~\r"; })) << d.input(r.pid);
  // Filled from the frames ahead of the reply. If no conversation.message came it stays empty, and
  // the checks on its fields fail.
  json::Object msg;
  for (const auto& f : before) {
    if (json::GetString(f, "method") == "conversation.message") msg = *json::GetObject(f, "params");
  }
  EXPECT_EQ(json::GetString(msg, "toolUseId"), "tu1");
  EXPECT_EQ(json::GetString(msg, "role"), "user");
  EXPECT_EQ(json::GetInt(msg, "imageCount"), 0);
  // The first event recorded for this agent, so numbering starts at 1, and 0 is left to mean an
  // empty history.
  EXPECT_EQ(json::GetInt(msg, "seq"), 1);
  // With no images the count is still sent as 0, but the list itself is left out.
  EXPECT_FALSE(msg.contains("images"));
  agent::Event last = r.a->EventBuf().LastEvent();
  // Fatal because Data is dereferenced on the next line. The buffered event has to carry the same
  // tool use id as the broadcast.
  ASSERT_TRUE(last.Data);
  EXPECT_EQ(json::GetString(*last.Data, "toolUseId"), "tu1");

  // Created without a fake CLI, so there is no runtime to write to. Only the last case below names
  // this agent, so the sequence number 1 checked after the loop comes from that one failed call.
  std::string hermes = createdID(c->call("agent.create", {{"provider", "hermes"}}));
  struct Case {
    json::Object params;
    int64_t code;
    std::string message;
  } errs[] = {
      {{{"agentId", r.id}}, kInvalidParams, "toolUseId is required"},
      {{{"agentId", r.id}, {"toolUseId", "t"}}, kInvalidParams, "content is required"},
      {{{"agentId", "nope"}, {"toolUseId", "t"}, {"content", "c"}}, kServerError, "agent not found"},
      {{{"agentId", hermes}, {"toolUseId", "t"}, {"content", "c"}}, kServerError,
       "write to agent: agent has no writable runtime"},
  };
  for (const auto& e : errs) {
    json::Object resp2 = c->call("conversation.tool_result", e.params);
    EXPECT_EQ(errorCode(resp2), e.code) << json::Marshal(e.params);
    EXPECT_EQ(errorMessage(resp2), e.message);
  }
  // The failed write left its event recorded.
  EXPECT_EQ(d.manager->Get(hermes)->EventBuf().LastSeq(), 1u);
}

// ---- conversation.clear

// A watcher that only notes when it is told to skip ahead, and what the ring held then.
struct OffsetProbe : watcher::SessionWatcher, watcher::OffsetResetter {
  // A raw pointer, because setWatcher gives the agent a share in the probe: a shared_ptr back to
  // the agent would form a cycle and neither would be freed.
  explicit OffsetProbe(agent::Agent* a) : agent(a) {}  // the agent owns the probe
  void SetSkipExisting(bool) override {}
  common::Error Start() override { return {}; }
  void Stop() override {}
  void ResetOffset() override {
    // Appended rather than overwritten, so that a second reset would show as a second element.
    ringAtReset.push_back(agent->EventBuf().LastSeq());
    statusAtReset = agent->Status();
  }
  agent::Agent* agent;
  std::vector<uint64_t> ringAtReset;
  // Starts as a status the test does not expect, so Idle can only have been noted by a call to
  // ResetOffset.
  agent::Status statusAtReset = agent::Status::Created;
};

TEST(ConversationClear, ClearsTheCLIAndTheDaemonsCopy) {
  Daemon d;
  auto c = d.client();
  // A second connection that makes no calls, to show that the cleared event reaches clients other
  // than the caller.
  auto other = d.client();
  Recorded r = recorded(d, *c, "codex");
  // An empty error is false, so ASSERT_FALSE means success. S9 has to come back as the sessionId
  // of the cleared event.
  ASSERT_FALSE(d.manager->UpdateResumeSessionID(r.id, "S9"));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(d.manager->RecordConversationEvent(r.id, std::make_shared<EventData>(json::Object{{"role", "user"}, {"text", "x"}})).ok());
  }
  // Storing lags behind recording. Without this wait, a stored sequence of 0 after the clear could
  // just mean that the three events had not been written yet.
  ASSERT_TRUE(WaitFor([&] { return d.manager->LastPersistedSeq(r.id).value_or(0) == 3; }));
  // Set by hand so that the Idle seen afterwards is a change made by the clear.
  r.a->setStatus(agent::Status::Working);
  auto probe = std::make_shared<OffsetProbe>(r.a.get());
  r.a->setWatcher(probe);

  std::vector<json::Object> before;
  json::Object resp = c->call("conversation.clear", {{"agentId", r.id}, {"nodeId", "node-7"}}, &before);
  EXPECT_EQ(json::Marshal(resultObject(resp)), R"({"ok":true})");
  EXPECT_TRUE(WaitFor([&] { return d.input(r.pid) == "\x1b[200~/clear\x1b[201~\r"; })) << d.input(r.pid);
  EXPECT_EQ(r.a->EventBuf().LastSeq(), 0u);
  EXPECT_TRUE(r.a->EventBuf().Since(0).empty());
  // 99 stands in when there is no value, so a failed read cannot pass for the expected 0.
  EXPECT_EQ(d.manager->LastPersistedSeq(r.id).value_or(99), 0u);
  EXPECT_EQ(r.a->Status(), agent::Status::Idle);
  // Skipped ahead once, after the history was emptied and the agent went idle.
  EXPECT_THAT(probe->ringAtReset, ElementsAre(0u));
  EXPECT_EQ(probe->statusAtReset, agent::Status::Idle);
  json::Object cleared;
  for (const auto& f : before) {
    if (json::GetString(f, "method") == "conversation.cleared") cleared = *json::GetObject(f, "params");
  }
  EXPECT_EQ(json::Marshal(cleared), json::Marshal(json::Object{{"agentId", r.id}, {"nodeId", "node-7"}, {"sessionId", "S9"}}));
  // This connection has no reply of its own to order the event against, so it waits for the frame.
  EXPECT_TRUE(other->waitFrame([](const json::Object& f) { return json::GetString(f, "method") == "conversation.cleared"; }));
  // The next event starts the numbers again.
  EXPECT_EQ(*d.manager->RecordConversationEvent(r.id, std::make_shared<EventData>(json::Object{{"role", "user"}})), 1u);

  // An agent the CLI cannot be told about is cleared all the same; nodeId may be absent.
  std::string ro = createdID(c->call("agent.create", {{"provider", "claude"}}));
  // Marks the agent's input as read-only, the case in which /clear cannot be typed; the daemon's
  // own history must be emptied regardless.
  d.manager->Get(ro)->SetAttachInputRoute(agent::AttachMode::Watcher, true, "observe only", "");
  ASSERT_TRUE(d.manager->RecordConversationEvent(ro, std::make_shared<EventData>(json::Object{{"role", "user"}})).ok());
  resp = c->call("conversation.clear", {{"agentId", ro}}, &before);
  EXPECT_EQ(json::GetBool(resultObject(resp), "ok"), true);
  EXPECT_EQ(d.manager->Get(ro)->EventBuf().LastSeq(), 0u);
  for (const auto& f : before) {
    if (json::GetString(f, "method") == "conversation.cleared") {
      EXPECT_EQ(json::GetString(*json::GetObject(f, "params"), "nodeId"), "");
    }
  }
  EXPECT_EQ(errorMessage(c->call("conversation.clear", {{"agentId", "nope"}})), "agent not found");
}

// A print-mode Claude that answers, then lingers as a finished run may: its input is closed.
constexpr const char* kAnsweredClaude = R"(#!/usr/bin/python3
import json, sys, time
data = sys.stdin.read()
def out(o):
    print(json.dumps(o), flush=True)
out({"type": "system", "subtype": "init", "session_id": "S"})
out({"type": "assistant", "message": {"role": "assistant", "content": [{"type": "text", "text": "answer to " + data.strip()}]}, "session_id": "S"})
out({"type": "result", "subtype": "success", "result": "done", "session_id": "S"})
time.sleep(600)
)";

// The script reads its input to the end before it prints, so the answer can only appear once the
// daemon has closed that input. The clear then meets a live process that can no longer be told
// "/clear", and must still succeed.
TEST(ConversationClear, PrintModeRunThatTakesNoMoreInput) {
  Daemon d;
  d.fakeCLI("claude", kAnsweredClaude);
  auto c = d.client();
  std::string id = createdID(c->call("agent.create", {{"provider", "claude"}}));
  ASSERT_FALSE(id.empty());
  json::Object sent = c->call("conversation.send", {{"agentId", id}, {"message", "hi"}});
  ASSERT_EQ(json::GetString(resultObject(sent), "id"), id) << json::Marshal(sent);
  ASSERT_TRUE(c->waitFrame([](const json::Object& f) {
    const json::Object* p = json::GetObject(f, "params");
    return p && json::GetString(f, "method") == "conversation.message" && json::GetString(*p, "text") == "answer to hi";
  }));
  std::shared_ptr<agent::Agent> a = d.manager->Get(id);
  // Idle alone is not enough: at least two events must be stored too, so that the 0 after the
  // clear proves a removal.
  ASSERT_TRUE(WaitFor([&] { return a->Status() == agent::Status::Idle && d.manager->LastPersistedSeq(id).value_or(0) >= 2; }));
  // The script sleeps after its result line for this reason: had it exited, the test would cover
  // an agent without a process.
  ASSERT_TRUE(a->Process()) << "the run is meant to be still there, its input closed";

  std::vector<json::Object> before;
  json::Object resp = c->call("conversation.clear", {{"agentId", id}}, &before);
  EXPECT_EQ(json::Marshal(resultObject(resp)), R"({"ok":true})") << json::Marshal(resp);
  EXPECT_EQ(a->EventBuf().LastSeq(), 0u);
  EXPECT_EQ(d.manager->LastPersistedSeq(id).value_or(99), 0u);
  EXPECT_EQ(a->Status(), agent::Status::Idle);
  // Searched among all frames ahead of the reply, as other events may come there too. The session
  // "S" is the one the script announced in its init line.
  EXPECT_TRUE(std::any_of(before.begin(), before.end(), [&](const json::Object& f) {
    const json::Object* p = json::GetObject(f, "params");
    return p && json::GetString(f, "method") == "conversation.cleared" && json::GetString(*p, "agentId") == id &&
           json::GetString(*p, "sessionId") == "S";
  }));
}

// A print-mode Claude run that may ask for permission reads its input as stream-JSON lines and
// keeps it open: a tool result and a clear reach it as user lines, a key has no such form and is
// refused, and nothing plain is written that would end the run.
TEST(StreamJSONRun, ToolResultClearAndKeyInTheFormTheRunReads) {
  Daemon d;
  d.fakeCLI("claude");
  auto c = d.client();
  std::string id = createdID(c->call("agent.create", {{"provider", "claude"}}));
  ASSERT_FALSE(id.empty());
  // Creating a Claude agent starts no process; the restart with a permission mode is what launches
  // the run whose input is examined.
  ASSERT_EQ(json::GetString(resultObject(c->call("agent.restart", {{"agentId", id}, {"permissionMode", "default"}})),
                            "id"),
            id);
  std::shared_ptr<agent::Agent> a = d.manager->Get(id);
  const int pid = childPid(a);
  ASSERT_TRUE(pid > 0 && d.waitStarted(pid));
  // Kept in a variable because GetArray returns a pointer into it, which would dangle in the loop
  // if the object were a temporary.
  const json::Object started = d.started(pid);
  std::vector<std::string> argv;
  for (const auto& v : *json::GetArray(started, "argv")) argv.emplace_back(v.as_string());
  // Other arguments are allowed around these two; without them the run would not be in the mode
  // this test is about.
  ASSERT_THAT(argv, ::testing::IsSupersetOf({"--input-format", "stream-json"}));

  // The text is pasted in without escaping, which is fine for "my answer" and "/clear" but not for
  // text with quotes or backslashes. The closing newline is a separate ordinary literal, since \n
  // in a raw string would stay two characters.
  auto userLine = [](const std::string& text) {
    return R"({"type":"user","message":{"role":"user","content":")" + text +
           R"("},"parent_tool_use_id":null,"session_id":""})" "\n";
  };
  EXPECT_EQ(json::Marshal(resultObject(c->call("conversation.tool_result",
                                               {{"agentId", id}, {"toolUseId", "tu1"}, {"content", "my answer"}}))),
            R"({"ok":true})");
  EXPECT_TRUE(WaitFor([&] { return d.input(pid) == userLine("my answer"); })) << d.input(pid);
  json::Object key = c->call("conversation.key", {{"agentId", id}, {"key", "enter"}});
  EXPECT_EQ(errorCode(key), -32000);
  EXPECT_EQ(errorMessage(key), "write key to agent: its run reads stream-JSON input, which takes messages, not keys");
  EXPECT_EQ(json::Marshal(resultObject(c->call("conversation.clear", {{"agentId", id}}))), R"({"ok":true})");
  // Compares the whole input, so it also shows that the refused key left no bytes between the two
  // lines.
  EXPECT_TRUE(WaitFor([&] { return d.input(pid) == userLine("my answer") + userLine("/clear"); })) << d.input(pid);
  EXPECT_EQ(childPid(a), pid);
  // Signal 0 delivers nothing and only asks whether the process exists. With the unchanged pid
  // above, it shows that the run was neither ended nor replaced.
  EXPECT_EQ(::kill(pid, 0), 0) << "the run was ended by our input";
}

}  // namespace
}  // namespace korvid::ws
