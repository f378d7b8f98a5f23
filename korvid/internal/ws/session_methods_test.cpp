// agent.scan, session.list and session.catalog over a real connection, with the process scan
// replaced by a list the test controls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>

#include "common/log_capture.h"

#include "korvid/internal/scanner/scanner.h"
#include "korvid/internal/ws/rpc_testutil.h"

namespace korvid::ws {
namespace {

namespace json = common::json;
using testutil::Daemon;
using testutil::errorCode;
using testutil::errorMessage;
using testutil::resultObject;
using scanner::ProcessInfo;

// What the scan finds: a list, or a failure.
struct FakeScan {
  // Guards the two fields below. The scan callback takes it on each call, and a test must hold it
  // when it changes them once the daemon is running.
  std::mutex mu;
  std::vector<ProcessInfo> procs;
  // When not empty, the scan fails with this text and the process list is ignored.
  std::string failure;

  agent::ManagerOptions options() {
    agent::ManagerOptions o;
    // The callback keeps a pointer to this object, so a FakeScan has to outlive its daemon. The
    // tests get that by declaring it first, since locals are destroyed in reverse order.
    o.scanExisting = [this]() -> common::Result<std::vector<ProcessInfo>> {
      std::lock_guard l(mu);
      if (!failure.empty()) return common::Error::New(failure);
      // Returns a copy made under the lock, so a later change to the list does not touch a scan
      // already handed out.
      return procs;
    };
    return o;
  }
};

ProcessInfo proc(int pid, std::string provider, std::string workDir, std::vector<std::string> args = {}) {
  ProcessInfo p;
  p.PID = pid;
  p.Provider = std::move(provider);
  // Reads the member, because the parameter was moved from on the line before.
  p.Cmd = p.Provider;
  p.WorkDir = std::move(workDir);
  p.Args = std::move(args);
  return p;
}

// Keeps insertion order, so comparing the text also checks the order of the fields.
std::string wire(const json::Object& o) { return json::Marshal(o, json::KeyOrder::AsInserted); }

// Eight processes go in and six come out: the one with the "gateway" arguments and the one with
// pid 0 are hidden. The others differ in terminal, pane, session id and session file, so that each
// takes its own path to an attach mode and a read-only reason.
TEST(AgentScan, ListsWhatCanBeAttachedWithItsRoute) {
  FakeScan scan;
  {
    auto tmuxed = proc(101, "claude", "/w/app/", {"--resume", "s-1"});
    tmuxed.Session = "work";
    tmuxed.Terminal = "/dev/pts/3";
    // The pane target is what makes this entry the only one with attachMode "tmux"; with it the
    // process is also not read-only.
    tmuxed.TmuxTarget = "work:0.0";
    tmuxed.SessionID = "s-1";
    tmuxed.SessionFile = "/w/s-1.jsonl";
    auto noSession = proc(102, "claude", "/w/app");
    noSession.Terminal = "/dev/pts/4";
    noSession.SessionFile = "/w/guess.jsonl";  // a Claude without a session id shows none
    // A root work directory has no last component, and its projectName comes out as ".".
    auto noTerminal = proc(103, "claude", "/");
    noTerminal.SessionID = "s-3";
    noTerminal.SessionFile = "/w/s-3.jsonl";
    // An empty work directory is still sent as "", but projectName is then left out. The session
    // file is shown although there is no session id, unlike for pid 102.
    auto codex = proc(104, "codex", "");
    codex.SessionFile = "/w/rollout.jsonl";
    // It has neither a terminal nor a pane and is still not read-only, so its reason is left out.
    auto opencode = proc(105, "opencode", "/w/oc");
    opencode.SessionID = "ses_1";
    opencode.SessionFile = "/w/oc.db";
    // Has a terminal just like pid 107 below; the arguments are what differs.
    auto gateway = proc(106, "hermes", "/w", {"gateway", "run"});
    gateway.Terminal = "/dev/pts/9";
    auto hermes = proc(107, "hermes", "/w/h");
    hermes.Terminal = "/dev/pts/5";
    hermes.SessionFile = "/w/state.db";
    // The result keeps the order of this list, with the two hidden entries simply missing.
    scan.procs = {tmuxed, noSession, noTerminal, codex, opencode, gateway, proc(0, "claude", "/w"), hermes};
  }
  Daemon d({}, "", scan.options());
  auto c = d.client();
  json::Object resp = c->call("agent.scan");
  EXPECT_EQ(
      wire(resultObject(resp)),
      R"({"count":6,"processes":[)"
      R"({"pid":101,"provider":"claude","workDir":"/w/app/","projectName":"app","args":["--resume","s-1"],"session":"work","sessionId":"s-1","terminal":"/dev/pts/3","sessionFile":"/w/s-1.jsonl","attachMode":"tmux","readOnly":false},)"
      R"({"pid":102,"provider":"claude","workDir":"/w/app","projectName":"app","args":[],"terminal":"/dev/pts/4","attachMode":"watcher","readOnly":true,"readOnlyReason":"no safe input route found (tmux pane not detected); use the original terminal to interact"},)"
      R"({"pid":103,"provider":"claude","workDir":"/","projectName":".","args":[],"sessionId":"s-3","sessionFile":"/w/s-3.jsonl","attachMode":"watcher","readOnly":true,"readOnlyReason":"no controlling terminal found for Claude process; attach is observe-only"},)"
      R"({"pid":104,"provider":"codex","workDir":"","args":[],"sessionFile":"/w/rollout.jsonl","attachMode":"watcher","readOnly":true,"readOnlyReason":"no safe input route found for codex; use the original terminal to interact"},)"
      R"({"pid":105,"provider":"opencode","workDir":"/w/oc","projectName":"oc","args":[],"sessionId":"ses_1","sessionFile":"/w/oc.db","attachMode":"watcher","readOnly":false},)"
      R"j({"pid":107,"provider":"hermes","workDir":"/w/h","projectName":"h","args":[],"terminal":"/dev/pts/5","sessionFile":"/w/state.db","attachMode":"watcher","readOnly":true,"readOnlyReason":"no tmux pane found for hermes process; attach is observe-only (state.db history available)"}]})j");
  // Compares with the earlier answer, so both names must yield the same text while the scan is
  // unchanged.
  EXPECT_EQ(wire(resultObject(c->call("session.list"))), wire(resultObject(resp)));

  {
    std::lock_guard l(scan.mu);
    scan.procs.clear();
  }
  EXPECT_EQ(wire(resultObject(c->call("session.list"))), R"({"count":0,"processes":[]})");
  {
    std::lock_guard l(scan.mu);
    scan.failure = "open /proc: permission denied";
  }
  // All three methods go through the same scan, so they share the error code and the text.
  for (const char* m : {"agent.scan", "session.list", "session.catalog"}) {
    resp = c->call(m);
    EXPECT_EQ(errorCode(resp), -32000) << m;
    EXPECT_EQ(errorMessage(resp), "scan failed: open /proc: permission denied") << m;
  }
}

// Compares the whole response, so an empty list has to be written as [] and may not become null or
// disappear.
TEST(SessionCatalog, EmptyListsNeverNull) {
  FakeScan scan;
  Daemon d({}, "", scan.options());
  auto c = d.client();
  EXPECT_EQ(json::Marshal(c->call("session.catalog")),
            R"({"id":1,"jsonrpc":"2.0","result":{"attachable":[],"managed":[]}})");
}

// One entry per running CLI or session: duplicates keep the busiest, stopped and crashed
// agents and sub-agent sessions are left out.
TEST(SessionCatalog, ManagedAgentsMergedByKeyAndStatusRank) {
  FakeScan scan;
  scan.procs = {proc(300, "opencode", "/w/oc")};
  scan.procs[0].SessionID = "ses_3";
  Daemon d({}, "", scan.options());
  auto c = d.client();
  // Creates an agent through the daemon and then forces its pid, status and session directly, so
  // that each merge case can be set up without a real process behind it. Returns the agent's id,
  // or an empty string if it was not registered.
  auto make = [&](const std::string& name, const std::string& provider, const std::string& status, int pid = 0,
                  const std::string& session = {}) {
    json::Object p{{"name", name}, {"provider", provider}, {"workDir", "/w/" + name}};
    // Any other provider gets a command that cannot start: registered, without a process.
    if (provider != "hermes") p["cmd"] = d.bin() + "/missing";
    json::Object resp = c->call("agent.create", p);
    const json::Object* r = json::GetObject(resp, "result");
    std::string id = r ? json::GetString(*r, "id") : std::string();
    // A create whose command cannot start returns no id although the agent is registered, so it is
    // looked up by its name, which has to be unique within the test.
    if (id.empty()) {
      for (const auto& a : d.manager->List()) {
        if (a->Name() == name) id = a->ID;
      }
    }
    auto a = d.manager->Get(id);
    EXPECT_TRUE(a) << name;
    if (!a) return std::string();
    a->SetPID(pid);
    a->SetStatus(agent::StatusFromText(status).value());
    // UpdateResumeSessionID returns an error value that is true on failure, so false here means
    // the session was stored.
    if (!session.empty()) EXPECT_FALSE(d.manager->UpdateResumeSessionID(id, session));
    return id;
  };
  // Both agents get the key "hermes|pid|4242". Idle has rank 2 and working rank 0, so only the
  // second may remain, whichever is listed first.
  std::string idleOnPid = make("a1", "hermes", "idle", 4242);
  std::string workingOnPid = make("a2", "hermes", "working", 4242);
  // Equal ranks leave the first one met, and that depends on the order of the manager's list, so
  // the test does not say which of the two it is.
  std::string firstIdle = make("b1", "hermes", "idle", 5000);
  std::string secondIdle = make("b2", "hermes", "idle", 5000);
  // Without a pid or a session the key falls back to the agent id, so these two stay separate even
  // though they share a provider.
  std::string loneC = make("c", "hermes", "idle");
  std::string loneD = make("dd", "hermes", "created");
  // These two have pids of their own, so if they are missing it is because of their status and not
  // because of a merge.
  make("e", "hermes", "stopped", 6000);
  make("f", "hermes", "crashed", 6001);
  // Provider and session differ from the next agent only in case, so both map to
  // "aider|session|s-1". Starting (rank 1) then beats idle (rank 2).
  std::string upper = make("g", "Aider", "idle", 0, "S-1");
  std::string lower = make("h", "aider", "starting", 0, "s-1");
  std::string sub = make("kid", "hermes", "working", 0, "kid-session");
  // The file under "subagents" is what marks kid-session as a sub-agent's. It must exist before
  // the catalog is requested; the working status alone would have kept the agent in the list.
  d.home.write(".claude/projects/" + scanner::projectDirName("/w/kid") + "/subagents/kid-session.jsonl", "{}\n");

  json::Object result = resultObject(c->call("session.catalog"));
  const json::Array* managed = json::GetArray(result, "managed");
  ASSERT_TRUE(managed);
  std::map<std::string, json::Object> byID;
  // Indexed by id because the order of the managed entries is not part of what is checked.
  for (const auto& v : *managed) byID[json::GetString(v.as_object(), "id")] = v.as_object();
  // The five are a2, one of b1 and b2, c, dd and h.
  EXPECT_EQ(byID.size(), 5u) << json::Marshal(result);
  EXPECT_TRUE(byID.count(workingOnPid));
  EXPECT_FALSE(byID.count(idleOnPid));
  EXPECT_NE(byID.count(firstIdle), byID.count(secondIdle));  // exactly one of the two
  EXPECT_TRUE(byID.count(loneC) && byID.count(loneD));
  EXPECT_TRUE(byID.count(lower));
  EXPECT_FALSE(byID.count(upper));
  EXPECT_FALSE(byID.count(sub));
  // With pid 0 and no session, neither a pid nor a sessionId field appears.
  EXPECT_EQ(wire(byID[loneC]),
            R"({"id":")" + loneC + R"(","name":"c","provider":"hermes","workDir":"/w/c","projectName":"c","status":"idle"})");
  EXPECT_EQ(wire(byID[workingOnPid]), R"({"id":")" + workingOnPid +
                                          R"(","name":"a2","provider":"hermes","workDir":"/w/a2","projectName":"a2","status":"working","pid":4242})");
  EXPECT_EQ(json::GetString(byID[lower], "sessionId"), "s-1");

  const json::Array* attachable = json::GetArray(result, "attachable");
  ASSERT_TRUE(attachable);
  // The scanned process is reported separately and does not count among the managed agents.
  ASSERT_EQ(attachable->size(), 1u);
  EXPECT_EQ(wire(attachable->at(0).as_object()),
            R"({"pid":300,"provider":"opencode","workDir":"/w/oc","projectName":"oc","args":[],"sessionId":"ses_3","attachMode":"watcher","readOnly":false})");
}

// ---- agent.attach and session.attach

TEST(AgentAttach, AttachesAScannedProcessAndTellsTheOthers) {
  FakeScan scan;
  // A Claude in a pane whose process has no entry in /proc: it attaches display-only.
  auto pane = proc(999999, "claude", "/w/app");
  pane.TmuxTarget = "main:1.0";
  pane.Session = "main";
  // Our own process is no Claude: the attach itself refuses it.
  auto self = proc(static_cast<int>(::getpid()), "claude", "/w");
  scan.procs = {self, pane};
  Daemon d({}, "", scan.options());
  auto c = d.client();
  // A second connection, needed to see the status message that an attach on the first one causes.
  auto other = d.client();

  // The fraction is cut off, so this asks for pid 999999.
  json::Object resp = c->call("agent.attach", {{"pid", 999999.7}});
  json::Object r = resultObject(resp);
  std::string id = json::GetString(r, "id");
  ASSERT_FALSE(id.empty()) << json::Marshal(resp);
  // Unlike in a scan entry, readOnlyReason is present even when empty, because agentAttach sets it
  // directly.
  EXPECT_EQ(json::Marshal(r), R"({"attachMode":"tmux","id":")" + id +
                                  R"(","name":"app - 999999","provider":"claude","readOnly":false,"readOnlyReason":"","status":"idle"})");
  EXPECT_TRUE(other->waitStatus(id, "idle"));
  auto a = d.manager->Get(id);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->TmuxTarget(), "main:1.0");

  // The first three cases end before any scan because the pid comes out as 0. 4242 is scanned for
  // and not found, our own pid is found but refused by the attach, and the string "12" already
  // fails when the parameters are decoded.
  struct Case {
    json::Object params;
    int64_t code;
    std::string message;
  } cases[] = {
      {{}, -32602, "pid is required"},
      {{{"pid", 0.5}}, -32602, "pid is required"},
      {{{"pid", -3}}, -32602, "pid is required"},
      {{{"pid", 4242}}, -32000, "process 4242 not found or not a claude/opencode process"},
      {{{"pid", static_cast<double>(::getpid())}},
       -32000,
       fmt::format("attach failed: process {} is not a valid claude process", ::getpid())},
      {{{"pid", "12"}}, -32602, "invalid params"},
  };
  for (const auto& tc : cases) {
    resp = c->call("agent.attach", tc.params);
    EXPECT_EQ(errorCode(resp), tc.code) << json::Marshal(tc.params);
    EXPECT_EQ(errorMessage(resp), tc.message) << json::Marshal(tc.params);
  }
  {
    std::lock_guard l(scan.mu);
    scan.failure = "boom";
  }
  // The pid has to be a positive one, otherwise the call would end with "pid is required" before
  // it reached the scan.
  EXPECT_EQ(errorMessage(c->call("agent.attach", {{"pid", 1}})), "scan failed: boom");
}

// Goes through the three ways in their order of precedence: a known agent, a stored session, a
// process. The failing requests come last.
TEST(SessionAttach, KnownAgentStoredSessionOrProcess) {
  FakeScan scan;
  auto pane = proc(999998, "claude", "/w/p");
  pane.TmuxTarget = "p:0.0";
  scan.procs = {pane};
  Daemon d({}, "", scan.options());
  auto c = d.client();
  auto other = d.client();

  // A known agent without a watcher gets one from its stored session; with one, nothing happens.
  d.home.write(".claude/projects/-w/S-1.jsonl",
               R"({"type":"user","message":{"role":"user","content":"hi"},"uuid":"u1","timestamp":"2026-12-15T10:00:00Z"})"
               "\n");
  std::string id = json::GetString(resultObject(c->call("agent.create", {{"provider", "claude"}, {"sessionId", "S-1"}})), "id");
  ASSERT_TRUE(other->waitStatus(id, "idle", 2));
  auto a = d.manager->Get(id);
  EXPECT_EQ(json::Marshal(resultObject(c->call("session.attach", {{"agentId", id}}))), R"({"id":")" + id + R"("})");
  ASSERT_TRUE(a->Watcher());
  EXPECT_TRUE(other->waitStatus(id, "idle", 3));
  auto w = a->Watcher();
  EXPECT_EQ(json::GetString(resultObject(c->call("session.attach", {{"agentId", id}})), "id"), id);
  // The same watcher as before, so the second attach did not start a new one.
  EXPECT_EQ(a->Watcher(), w);

  // One whose watcher cannot start: still its id, only a log line.
  common::LogCapture log;
  std::string h = json::GetString(resultObject(c->call("agent.create", {{"provider", "hermes"}})), "id");
  // The pid names a process that could be attached, yet the agent's id comes back: once the agent
  // is known, a failed watcher does not lead on to the pid.
  EXPECT_EQ(json::GetString(resultObject(c->call("session.attach", {{"agentId", h}, {"pid", 999998}})), "id"), h);
  EXPECT_TRUE(log.Contains("[session.attach] failed to start watcher for " + h + ": agent \"" + h +
                           "\" has no stored session ID"));

  // An unknown agent with a session: a new agent that resumes it.
  std::string fresh = json::GetString(
      resultObject(c->call("session.attach", {{"agentId", "gone"}, {"sessionId", "S-2"}, {"provider", "claude"}})), "id");
  // The unknown agentId is passed over and sessionId takes its place. The new agent gets an id of
  // its own and does not take over the one requested.
  ASSERT_FALSE(fresh.empty());
  EXPECT_NE(fresh, "gone");
  EXPECT_EQ(d.manager->GetResumeSessionID(fresh).value_or(""), "S-2");
  EXPECT_TRUE(other->waitStatus(fresh, "idle", 2));

  // No ids: the process.
  json::Object resp = c->call("session.attach", {{"pid", 999998}});
  std::string attached = json::GetString(resultObject(resp), "id");
  ASSERT_FALSE(attached.empty());
  EXPECT_EQ(d.manager->Get(attached)->AttachMode(), agent::AttachMode::Tmux);

  EXPECT_EQ(errorMessage(c->call("session.attach", {{"pid", 0.5}})), "pid, sessionId, or agentId is required");
  // Falls through all three choices: the agent is unknown, there is no session, and a missing pid
  // counts as 0.
  EXPECT_EQ(errorCode(c->call("session.attach", {{"agentId", "gone"}})), -32602);
  // The session id is checked before an agent is created, so a path in its place gives an
  // invalid-params error that names the field.
  resp = c->call("session.attach", {{"sessionId", "../../etc"}});
  EXPECT_EQ(errorCode(resp), -32602);
  EXPECT_THAT(errorMessage(resp), ::testing::HasSubstr("sessionId"));
}

}  // namespace
}  // namespace korvid::ws
