// agent.list, agent.create, agent.stop, agent.restart, agent.rename and agent.remove over a real
// connection, on a real manager running fake CLIs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "common/exec.h"
#include "common/fdlimit.h"
#include "common/log_capture.h"
#include "korvid/internal/scanner/scanner.h"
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
using ::testing::HasSubstr;

json::Array strings(std::initializer_list<const char*> xs) {
  json::Array a;
  for (const char* x : xs) a.emplace_back(x);
  return a;
}

// The pid of the agent's own child, 0 without one.
json::Array listOf(Client& c) {
  // An answer without a result array is noted as a failure and read as an empty list. ASSERT
  // cannot be used here, since it returns without a value.
  json::Object resp = c.call("agent.list");
  const json::Array* a = json::GetArray(resp, "result");
  EXPECT_TRUE(a) << json::Marshal(resp);
  return a ? *a : json::Array{};
}

// An id that is not listed gives an empty object, so the checks on its fields fail in the calling
// test instead of crashing it.
json::Object listed(Client& c, const std::string& id) {
  for (const auto& v : listOf(c)) {
    if (json::GetString(v.as_object(), "id") == id) return v.as_object();
  }
  return {};
}

// The executable comes first, followed by its arguments. A start record without argv gives an
// empty vector, which callers test for before they skip the first element.
std::vector<std::string> argvOf(const json::Object& started) {
  std::vector<std::string> out;
  if (const json::Array* a = json::GetArray(started, "argv")) {
    for (const auto& v : *a) out.emplace_back(v.as_string());
  }
  return out;
}

// ---- agent.list

TEST(AgentList, RecordsInDeclaredOrderWithEmptyTextsLeftOut) {
  Daemon d;
  auto c = d.client();
  // Without agents the result is an empty array, not null.
  EXPECT_EQ(json::Marshal(c->call("agent.list")), R"({"id":1,"jsonrpc":"2.0","result":[]})");

  // A print-mode Claude in an odd folder name, with a stored session and no history yet.
  json::Object p{{"provider", "claude"}, {"workDir", "/srv/my_app.web/"}, {"sessionId", "S1"}};
  std::string id = createdID(c->call("agent.create", p));
  ASSERT_FALSE(id.empty());
  std::string frame;
  {
    json::Array all = listOf(*c);
    ASSERT_EQ(all.size(), 1u);
    // Written in insertion order, so that the comparison below also holds the order of the keys
    // and not just their values.
    frame = json::Marshal(all[0], json::KeyOrder::AsInserted);
  }
  // pid, attachMode, readOnlyReason and lastMessageTime are absent because they are 0 or empty
  // here. The two booleans are written even when false.
  EXPECT_EQ(frame, R"({"id":")" + id +
                       R"(","name":"","provider":"claude","workDir":"/srv/my_app.web/","projectName":"my_app.web",)"
                       R"("status":"idle","hasHistory":false,"readOnly":false,"sessionId":"S1","runtimeState":"exited",)"
                       R"("sessionState":"resumable","sessionStateReason":"runtime exited; resume session is available",)"
                       R"("sessionControl":"rebindable","providerState":"unknown","providerScope":"standalone",)"
                       R"("providerWriteMode":"writable","permissionMode":"bypassPermissions"})");

  // History, a process and an attachment show up; an empty session id leaves the key out.
  auto ev = std::make_shared<EventData>(json::Object{{"role", "user"}, {"text", "hi"}});
  // One stored event is enough to turn hasHistory true and to give lastMessageTime a value.
  ASSERT_TRUE(d.manager->RecordConversationEvent(id, ev).ok());
  auto a = d.manager->Get(id);
  // A print-mode agent has no child process before its first message, so the listing falls back to
  // the pid in the record, which is set here.
  a->SetPID(77);
  a->SetAttachInputRoute(agent::AttachMode::Watcher, true, "observe only", "");
  json::Object rec = listed(*c, id);
  EXPECT_EQ(json::GetBool(rec, "hasHistory"), true);
  EXPECT_EQ(json::GetInt(rec, "pid"), 77);
  EXPECT_EQ(json::GetString(rec, "attachMode"), "watcher");
  EXPECT_EQ(json::GetString(rec, "readOnlyReason"), "observe only");
  // The same agent was "standalone" in the first listing; being attached makes the difference.
  EXPECT_EQ(json::GetString(rec, "providerScope"), "root");
  EXPECT_EQ(json::GetString(rec, "providerReadOnlyReason"),
            "attached runtime cannot guarantee immediate provider switch");
  EXPECT_EQ(json::GetInt(rec, "lastMessageTime"), common::UnixMilli(*d.manager->LastConversationEventTime(id)));
}

// Four agents share one folder. Two of them have a session whose transcript lies among the
// sub-agents, one for each layout that isSubAgentSession knows, so the listing must hold just the
// other two.
TEST(AgentList, HidesSubAgentSessionsAndGivesCodexOnlyItsScope) {
  Daemon d;
  d.fakeCLI("codex");
  auto c = d.client();
  std::string work = d.home.file("proj.x");
  std::filesystem::create_directories(work);
  // Found by the direct lookup of the session id, without walking the project's folders. The next
  // file is found only by that walk.
  d.home.write(".claude/projects/" + scanner::projectDirName(work) + "/subagents/kid.jsonl", "{}\n");
  // Today's layout: under the parent session's folder.
  d.home.write(".claude/projects/" + scanner::projectDirName(work) + "/parent-s/subagents/agent-a1.jsonl", "{}\n");
  std::string kid = createdID(c->call("agent.create", {{"provider", "claude"}, {"workDir", work}, {"sessionId", "kid"}}));
  std::string kid2 =
      createdID(c->call("agent.create", {{"provider", "claude"}, {"workDir", work}, {"sessionId", "agent-a1"}}));
  // Created without a session id, so isSubAgentSession says no before it looks at the disk.
  std::string parent = createdID(c->call("agent.create", {{"provider", "claude"}, {"workDir", work}}));
  std::string cx = createdID(c->call("agent.create", {{"provider", "codex"}, {"workDir", work}}));
  ASSERT_FALSE(kid.empty() || kid2.empty() || parent.empty() || cx.empty());

  std::vector<std::string> ids;
  for (const auto& v : listOf(*c)) ids.push_back(json::GetString(v.as_object(), "id"));
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre(parent, cx));
  json::Object rec = listed(*c, cx);
  EXPECT_EQ(json::GetString(rec, "providerScope"), "standalone");
  // Codex has no provider state to report, so these texts are empty and their keys must be missing
  // altogether, not present with an empty value.
  for (const char* key : {"providerState", "providerWriteMode", "providerReadOnlyReason"}) {
    EXPECT_FALSE(rec.contains(key)) << key;
  }
  EXPECT_GT(json::GetInt(rec, "pid").value_or(0), 0);
}

// ---- agent.create

TEST(AgentCreate, EachProviderStartsItsCommandLine) {
  Daemon d;
  // The fakes record how they were started, which is what the comparisons of argument list and
  // folder below read back.
  for (const char* cli : {"codex", "opencode", "claude", "tool"}) d.fakeCLI(cli);
  auto c = d.client();
  // A session given as the name of a rollout file. Only the uuid at its end, the last 36
  // characters, may reach the resume command.
  const std::string rollout = "rollout-2026-12-15T19-53-38-01a27b44-895a-7b70-846f-7716e8c1872b";
  struct Case {
    const char* name;
    json::Object params;
    std::string provider;                // as listed
    std::vector<std::string> argv;       // after the executable; none: no process at create
    bool process;
  } cases[] = {
      {"codex ignores cmd, args and model", {{"provider", "codex"}, {"cmd", "x"}, {"args", strings({"a"})}, {"model", "m"}},
       "codex", {}, true},
      {"codex resumes a rollout by its uuid", {{"provider", "codex"}, {"sessionId", rollout}},
       "codex", {"resume", "01a27b44-895a-7b70-846f-7716e8c1872b"}, true},
      {"opencode", {{"provider", "opencode"}, {"sessionId", "ses_1"}, {"model", "m"}},
       "opencode", {"-s", "ses_1", "-m", "m"}, true},
      {"any other with a cmd", {{"provider", "aider"}, {"cmd", d.bin() + "/tool"}, {"args", strings({"--x", "y z"})}},
       "aider", {"--x", "y z"}, true},
      {"nothing given runs the bare claude", {}, "custom", {"--permission-mode", "bypassPermissions"}, true},
      {"claude waits for its first message", {{"provider", "claude"}}, "claude", {}, false},
      {"claude-vertex is claude", {{"provider", "claude-vertex"}}, "claude", {}, false},
      {"hermes runs no process", {{"provider", "hermes"}}, "hermes", {}, false},
  };
  // Each case goes through the socket, then the agent in the manager is compared with the row. The
  // trace names the case, as the checks are the same lines for all of them.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string id = createdID(c->call("agent.create", tc.params));
    ASSERT_FALSE(id.empty());
    auto a = d.manager->Get(id);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Provider(), tc.provider);
    EXPECT_EQ(a->WorkDir, d.home.path());  // no workDir: the user's home
    EXPECT_EQ(a->Status(), agent::Status::Idle);
    // For these providers creating the agent only registers it; there is no start record to read,
    // so the rest of the loop body is skipped.
    if (!tc.process) {
      EXPECT_EQ(childPid(a), 0);
      continue;
    }
    ASSERT_GT(childPid(a), 0);
    // The pid exists before the fake has written its record, so reading without this wait could
    // come too early.
    ASSERT_TRUE(d.waitStarted(childPid(a)));
    json::Object s = d.started(childPid(a));
    std::vector<std::string> argv = argvOf(s);
    ASSERT_FALSE(argv.empty());
    // The first element is the path of the executable, which differs from run to run, so the
    // comparison starts at the second.
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), tc.argv);
    EXPECT_EQ(json::GetString(s, "cwd"), d.home.path());
  }
  // The stored rows: print-mode Claude and Hermes without a process, under the resolved provider.
  auto rows = d.store->ListAgents();
  ASSERT_FALSE(rows.err);
  int claudeRows = 0;
  for (const auto& r : rows.rows) {
    auto a = d.manager->Get(r.ID);
    ASSERT_TRUE(a);
    EXPECT_EQ(r.Provider, a->Provider());
    if (r.Provider == "hermes") {
      EXPECT_EQ(r.PID, 0);
      // The arguments are resolved and kept even though no process was started with them.
      EXPECT_THAT(a->Args(), ElementsAre("gateway", "run"));
    }
    if (r.Provider == "claude") {
      ++claudeRows;
      EXPECT_EQ(r.PID, 0);
      EXPECT_THAT(a->Args(), ElementsAre("-p", "--permission-mode", "bypassPermissions", "--output-format",
                                         "stream-json", "--include-partial-messages", "--verbose"));
    }
  }
  // The "claude" and "claude-vertex" cases. The case with nothing given also runs the claude
  // program, but is stored as "custom" and does not count.
  EXPECT_EQ(claudeRows, 2);
}

// Uses session.create, which shares its handler with agent.create, and counts the "idle" messages
// that each of two clients receives.
TEST(AgentCreate, OtherClientsHearTheStatusAfterTheResponseTheCreatorDoesNot) {
  Daemon d;
  auto creator = d.client();
  auto other = d.client();
  std::string id = createdID(creator->call("session.create", {{"provider", "hermes"}, {"name", "h"}}));
  ASSERT_FALSE(id.empty());
  // The manager reports "starting" and "idle" to everyone; the action after the response adds
  // one more "idle" for the others only.
  ASSERT_TRUE(other->waitStatus(id, "idle", 2));
  EXPECT_TRUE(other->waitStatus(id, "starting"));
  // Waiting shows that the manager's report arrived; the ping then makes the count final. Without
  // the ping a second "idle" still on its way would be missed and the check would pass wrongly.
  ASSERT_TRUE(creator->waitStatus(id, "idle"));
  creator->call("rpc.ping");  // everything queued for the creator is in before its answer
  EXPECT_EQ(creator->statusCount(id, "idle"), 1u);
  auto last = other->events("agent.status_changed").back();
  EXPECT_EQ(json::GetString(last, "name"), "h");
  EXPECT_EQ(json::GetString(last, "provider"), "hermes");
}

TEST(AgentCreate, Failures) {
  Daemon d;
  auto c = d.client();
  // A command that cannot start: the agent stays, crashed, and nobody hears an "idle" for it.
  json::Object resp = c->call("agent.create", {{"provider", "aider"}, {"cmd", d.bin() + "/missing"}});
  EXPECT_EQ(errorCode(resp), -32000);
  EXPECT_THAT(errorMessage(resp), ::testing::StartsWith("spawn: "));
  EXPECT_FALSE(json::GetObject(resp, "result"));
  json::Array all = listOf(*c);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(json::GetString(all[0].as_object(), "status"), "crashed");

  // A session id that would name another folder is refused before anything is created.
  for (const char* bad : {"../x", "a/b", ".", ".."}) {
    // These are parameter errors, -32602, unlike the failed spawn above with -32000:
    // checkSessionID answers before the manager is asked for anything.
    resp = c->call("agent.create", {{"provider", "claude"}, {"sessionId", bad}});
    EXPECT_EQ(errorCode(resp), -32602) << bad;
    EXPECT_THAT(errorMessage(resp), HasSubstr("sessionId")) << bad;
  }
  // Still the one crashed agent from the first request; none of the four refused ids has added
  // another.
  EXPECT_EQ(listOf(*c).size(), 1u);
  // A number where a text belongs fails while the parameters are decoded, before the handler
  // itself runs.
  EXPECT_EQ(errorMessage(c->call("agent.create", {{"provider", 7}})), "invalid params");
}

// Names are stored and broadcast, so they have a bound; a NUL would cut a command or a path
// short, so that another one than asked for would run.
TEST(AgentCreate, LongNamesAndTextsWithNULAreRefusedBeforeAnythingIsMade) {
  Daemon d;
  auto c = d.client();
  // 6144 bytes, clearly above the bound of 4096. The exact bound is tried at the end of the test.
  const std::string longName(6 * 1024, 'n');
  // The length is given because a plain C string would end at the NUL: 9 bytes of path, the NUL
  // and 6 more make 16.
  const std::string nul("/bin/true\0/etc/x", 16);
  struct Case {
    std::string method;
    json::Object params;
    std::string want;
  };
  json::Array nulArgs;
  nulArgs.emplace_back(std::string("--x\0y", 5));
  // The agent "any" does not exist. The expected answers speak of the text and not of a missing
  // agent, so the bounds must be checked before the agent is looked up.
  const std::vector<Case> cases = {
      {"agent.create", {{"provider", "claude"}, {"name", longName}}, "name is too long (at most 4096 bytes)"},
      {"session.create", {{"provider", "claude"}, {"name", longName}}, "name is too long (at most 4096 bytes)"},
      {"agent.create", {{"provider", "aider"}, {"cmd", nul}}, "cmd must not contain a NUL byte"},
      {"agent.create", {{"provider", "claude"}, {"workDir", d.home.path() + std::string("\0x", 2)}},
       "workDir must not contain a NUL byte"},
      {"agent.create", {{"provider", "aider"}, {"cmd", "/bin/true"}, {"args", nulArgs}}, "args must not contain a NUL byte"},
      {"agent.create", {{"provider", "claude"}, {"model", std::string("m\0", 2)}}, "model must not contain a NUL byte"},
      {"agent.rename", {{"agentId", "any"}, {"name", longName}}, "name is too long (at most 4096 bytes)"},
      {"provider.add", {{"name", longName}, {"baseUrl", "http://127.0.0.1:1"}}, "name is too long (at most 4096 bytes)"},
      {"provider.add", {{"name", std::string("Mine\0x", 6)}}, "name must not contain a NUL byte"},
      {"agent.rename", {{"agentId", "any"}, {"name", std::string("n\0", 2)}}, "name must not contain a NUL byte"},
      {"agent.create", {{"provider", longName}, {"cmd", "/bin/true"}}, "provider is too long (at most 4096 bytes)"},
      {"session.create", {{"provider", longName}, {"cmd", "/bin/true"}}, "provider is too long (at most 4096 bytes)"},
      {"agent.restart", {{"agentId", "any"}, {"provider", longName}}, "provider is too long (at most 4096 bytes)"},
      {"session.attach", {{"agentId", "any"}, {"provider", longName}}, "provider is too long (at most 4096 bytes)"},
      {"conversation.image", {{"path", std::string("/tmp/a.png\0x", 12)}}, "path must not contain a NUL byte"},
  };
  for (const Case& k : cases) {
    json::Object resp = c->call(k.method, k.params);
    EXPECT_EQ(errorCode(resp), -32602) << k.method << " " << k.want;
    EXPECT_EQ(errorMessage(resp), k.want) << k.method;
  }
  // No refused request may leave a row behind, not even one whose text was refused for its length
  // alone.
  EXPECT_EQ(listOf(*c).size(), 0u);
  // A name at the bound is taken.
  json::Object made = c->call("agent.create", {{"provider", "aider"}, {"cmd", "/bin/true"}, {"name", std::string(4096, 'n')}});
  EXPECT_FALSE(json::GetObject(made, "error")) << errorMessage(made);
}

// The soft limit on descriptors set to leave `free` of them, for as long as it lives.
class LoweredDescriptorLimit {
 public:
  // Works out the descriptors in use and adds the wanted free ones. With a soft limit of 1024 and
  // 900 free, 124 are in use, so a request for 200 sets the limit to 324. Descriptors opened
  // afterwards come out of those 200.
  explicit LoweredDescriptorLimit(size_t free) {
    auto now = common::FreeDescriptors();
    EXPECT_TRUE(now);
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &was_), 0);
    rlimit low = was_;
    low.rlim_cur = was_.rlim_cur - now.value_or(0) + free;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  // Puts the former limit back when the test's scope ends, also after a failed ASSERT, so that
  // later tests in the same process are not starved.
  ~LoweredDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &was_); }

 private:
  // The limits as they were before the constructor lowered the soft one; the hard limit is left as
  // it is.
  rlimit was_{};
};

// Agents never take the descriptors that serving needs, whichever way a CLI is started (an
// agent's own, or the run each message to a print-mode agent starts): past that point the
// start is refused with the reserve's words, and a new client still connects and is answered.
TEST(AgentCreate, ChildrenLeaveDescriptorsForClients) {
  struct Case {
    const char* name;
    // Starts one more CLI; the answer of the call that did.
    std::function<json::Object(Client&)> start;
    std::string refusal;
    size_t agentsOfRefused;  // what the refused start leaves registered
  } cases[] = {
      {"agent.create",
       [](Client& c) {
         return c.call("agent.create", {{"provider", "aider"}, {"cmd", "/bin/sleep"}, {"args", json::Array{"600"}}});
       },
       "too many agents: ", 0},
      {"print-mode send",
       [](Client& c) {
         // Creating a print-mode agent starts nothing, so this call succeeds even when descriptors
         // are short. It is the send that starts the CLI and gets refused, which leaves one more
         // agent registered than there are successful starts.
         std::string id = createdID(c.call("agent.create", {{"provider", "claude"}, {"args", json::Array{"-p"}}}));
         return c.call("conversation.send", {{"agentId", id}, {"message", "hi"}});
       },
       "start with message: too many agents: ", 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    agent::ManagerOptions mo;
    // With 200 descriptors free, children may use them until the last 96 are reached. The value
    // must stay above the connections' reserve, or new clients would be turned away for another
    // reason than the one tested.
    mo.servingDescriptors = 96;  // above the connections' own reserve of 64
    Daemon d({}, "", mo);
    d.fakeCLI("claude", "#!/bin/sh\nexec sleep 600\n");
    auto c = d.client();
    // Lowered after the daemon and the first client are up, so that what they hold is counted as
    // in use and the full 200 remain for the loop.
    LoweredDescriptorLimit low(200);
    json::Object refused;
    int started = 0;
    // The bound of 200 only stops the loop if no refusal ever comes; then refused stays empty and
    // the checks on its code and message fail.
    for (; started < 200; ++started) {
      json::Object resp = k.start(*c);
      if (json::GetObject(resp, "error")) {
        refused = resp;
        break;
      }
    }
    // At least one start must succeed, otherwise a manager that refuses every agent would pass as
    // well.
    ASSERT_GT(started, 0);
    EXPECT_EQ(errorCode(refused), -32000);
    EXPECT_THAT(errorMessage(refused), ::testing::StartsWith(k.refusal));
    EXPECT_THAT(errorMessage(refused), HasSubstr("the last 96 are kept for clients"));
    // If five starts work before the refusal, agent.create must leave 5 agents and the print-mode
    // send 6, the last one having been created before its message was refused.
    EXPECT_EQ(d.manager->List().size(), static_cast<size_t>(started) + k.agentsOfRefused);
    // Connected while the children still hold their descriptors, which is the situation the
    // reserve exists for.
    auto late = d.client();
    EXPECT_TRUE(json::GetObject(late->call("rpc.ping"), "result"));
  }
}

// A daemon running as root looks for CLIs under every home; what another user could have
// planted there is never run, what is safely ours is.
TEST(AgentCreate, APlantedCLIInAnotherHomeIsNotRun) {
  ServerOptions o;
  Daemon d(o);
  std::string mark = d.home.file("planted-ran");
  std::string script = "#!/bin/sh\ntouch " + mark + "\nexec sleep 60\n";
  // The file can be written by anybody, so it must not be picked although it is the one codex
  // there is.
  d.homes.write("eve/.local/bin/codex", script, 0777);
  auto c = d.client();
  json::Object resp = c->call("agent.create", {{"provider", "codex"}});
  // With the planted file passed over no codex is found, and the start fails like that of any
  // missing command.
  EXPECT_THAT(errorMessage(resp), ::testing::StartsWith("spawn: "));
  // A script started by mistake needs a moment to leave its mark; checking at once could miss it.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(std::filesystem::exists(mark));

  // The same file, written by us and closed to others, is used.
  ::chmod(d.homes.file("eve/.local/bin/codex").c_str(), 0755);
  ::chmod(d.homes.file("eve/.local/bin").c_str(), 0755);
  ::chmod(d.homes.file("eve/.local").c_str(), 0755);
  resp = c->call("agent.create", {{"provider", "codex"}});
  EXPECT_FALSE(json::GetObject(resp, "error")) << json::Marshal(resp);
  // The mark is written by the new process some time after the answer, so it is polled for. It
  // also shows that its absence above was not caused by a broken script.
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(mark); }));
}

// A program under another home is checked again at every start: a folder the user takes over,
// or a link put in its place, after the agent was created gets nothing run. The daemon of that
// user itself keeps its own links.
TEST(AgentRestart, StoredCommandUnderAnotherHomeIsCheckedAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  // An arbitrary uid that differs from root's; no account has to exist for it, as only file
  // ownership is compared.
  constexpr uid_t kBob = 4242;
  {
    Daemon d;
    const std::string codex = d.homes.write("bob/.local/bin/codex", testutil::kRecorderScript, 0755);  // root's, for now
    auto c = d.client();
    std::string id = createdID(c->call("agent.create", {{"provider", "codex"}}));
    ASSERT_FALSE(id.empty());
    // The full path under the other home is what the agent stores, and a restart without changes
    // runs that path again.
    ASSERT_EQ(d.manager->Get(id)->Cmd(), codex);
    const std::string mark = d.home.file("theirs-ran");
    const std::string theirs = d.homes.write("bob/theirs", "#!/bin/sh\ntouch " + mark + "\nexec sleep 60\n", 0755);
    ASSERT_EQ(::chown(theirs.c_str(), kBob, kBob), 0);
    ASSERT_EQ(::unlink(codex.c_str()), 0);
    // The stored path stays the same while what it names changes, so a check made only at creation
    // would not notice.
    ASSERT_EQ(::symlink(theirs.c_str(), codex.c_str()), 0);
    // lchown changes the link itself; chown would follow it to the program. The refusal expected
    // below is about the owner of the link.
    ASSERT_EQ(::lchown(codex.c_str(), kBob, kBob), 0);
    json::Object resp = c->call("agent.restart", {{"agentId", id}});
    EXPECT_EQ(errorMessage(resp),
              "refusing to run " + codex + ": untrusted path " + codex + ": a link owned by uid 4242");
    // Now the folder is theirs, and their own program stands there.
    ASSERT_EQ(::unlink(codex.c_str()), 0);
    // Replaces the link's place with a regular file, so the refusal can no longer rest on a link.
    // It names the home folder, which has changed hands as well, and not the program inside it.
    ASSERT_EQ(::rename(theirs.c_str(), codex.c_str()), 0);
    ASSERT_EQ(::chown(d.homes.file("bob").c_str(), kBob, kBob), 0);
    resp = c->call("agent.restart", {{"agentId", id}});
    EXPECT_EQ(errorMessage(resp), "refusing to run " + codex + ": untrusted path " + d.homes.file("bob") +
                                      ": owned by uid 4242");
    // One look after both attempts: neither restart may have run the other user's program.
    EXPECT_FALSE(std::filesystem::exists(mark));
  }
  {
    // The same layout, all of it the daemon's own user's, with the program behind a link.
    ServerOptions o;
    // Makes the daemon treat this uid as its own user, so the ownership that was refused in the
    // first half is accepted here.
    o.us = kBob;
    Daemon d(o);
    const std::string real = d.homes.write("bob/.local/lib/codex.py", testutil::kRecorderScript, 0755);
    const std::string codex = d.homes.file("bob/.local/bin/codex");
    std::filesystem::create_directories(d.homes.file("bob/.local/bin"));
    // The target is relative to the folder of the link: from bin, up one level and into lib.
    ASSERT_EQ(::symlink("../lib/codex.py", codex.c_str()), 0);
    // The program, the link and each folder from the home down change hands together. One left to
    // root would make this a mixed layout, which is not the case meant here.
    for (const std::string& p : {real, codex, d.homes.file("bob/.local/lib"), d.homes.file("bob/.local/bin"),
                                 d.homes.file("bob/.local"), d.homes.file("bob")}) {
      ASSERT_EQ(::lchown(p.c_str(), kBob, kBob), 0) << p;
    }
    auto c = d.client();
    std::string id = createdID(c->call("agent.create", {{"provider", "codex"}}));
    ASSERT_FALSE(id.empty());
    // The command is kept as the path of the link, not as what it resolves to, so each restart
    // follows the link anew.
    EXPECT_EQ(d.manager->Get(id)->Cmd(), codex);
    EXPECT_EQ(json::GetString(resultObject(c->call("agent.restart", {{"agentId", id}})), "id"), id);
    ASSERT_TRUE(d.waitStarted(childPid(d.manager->Get(id))));
  }
}

// ---- agent.stop and agent.restart

TEST(AgentStop, StopsAndTellsTheOthers) {
  Daemon d;
  d.fakeCLI("tool");
  auto c = d.client();
  auto other = d.client();
  std::string id = createdID(c->call("agent.create", {{"cmd", d.bin() + "/tool"}}));
  // Taken before the stop, as the pid is needed afterwards to see that the process has gone.
  int pid = childPid(d.manager->Get(id));
  ASSERT_TRUE(d.waitStarted(pid));
  EXPECT_EQ(json::Marshal(resultObject(c->call("agent.stop", {{"agentId", id}}))), R"({"ok":true})");
  EXPECT_TRUE(other->waitStatus(id, "stopped", 2));  // the manager's report and the action's
  // Signal 0 sends nothing and only asks whether the pid exists. An ended child that has not been
  // waited for still exists, so this also shows that it was reaped.
  EXPECT_TRUE(WaitFor([&] { return ::kill(pid, 0) != 0; }));

  // The quotation mark in the id must come back escaped inside the quoted name.
  json::Object resp = c->call("agent.stop", {{"agentId", "no\"pe"}});
  EXPECT_EQ(errorMessage(resp), R"(agent "no\"pe" not found)");
  EXPECT_EQ(errorCode(resp), -32000);
  EXPECT_EQ(errorMessage(c->call("agent.stop", {{"agentId", 5}})), "invalid params");
  // A restart looks the agent up itself and answers with the store's general text, so the id is
  // missing here while stop's message has it.
  EXPECT_EQ(errorMessage(c->call("agent.restart", {{"agentId", "nope"}})), "agent not found");
}

// An attached Claude's model is changed in Claude's settings, rewritten whole and atomically.
TEST(AgentRestart, AttachedClaudeModelIsEditedInSettings) {
  Daemon d;
  auto c = d.client();
  std::string id = createdID(c->call("agent.create", {{"provider", "claude"}}));
  auto a = d.manager->Get(id);
  // The attachment makes the restart take the settings route; an agent that is not attached would
  // be started again with the model on its command line.
  a->SetAttachInputRoute(agent::AttachMode::Watcher, true, "no controlling terminal found for Claude process; attach is observe-only", "");
  const std::string path = d.home.file(".claude/settings.json");
  // No settings file has been written yet, and the edit does not create one.
  EXPECT_EQ(errorMessage(c->call("agent.restart", {{"agentId", id}, {"model", "m"}})), "settings.json not found");

  // The file comes back with sorted keys, two-space indent, numbers in their shortest form (1.50
  // as 1.5) and the characters <, > and & escaped. An env that is a text stays, a missing env is
  // not added, and null is taken as an empty object.
  struct Case {
    const char* before;
    const char* after;
  } cases[] = {
      {R"({"z":1.50,"env":{"ANTHROPIC_MODEL":"old","B":"<b>&"},"model":"old","a":[1e21,0.000001]})",
       "{\n  \"a\": [\n    1e+21,\n    0.000001\n  ],\n  \"env\": {\n    \"ANTHROPIC_MODEL\": \"opus\\u003c4\\u003e\",\n"
       "    \"B\": \"\\u003cb\\u003e\\u0026\"\n  },\n  \"model\": \"opus\\u003c4\\u003e\",\n  \"z\": 1.5\n}"},
      {R"({"env":"keep"})", "{\n  \"env\": \"keep\",\n  \"model\": \"opus\\u003c4\\u003e\"\n}"},
      {"{}", "{\n  \"model\": \"opus\\u003c4\\u003e\"\n}"},
      {"null", "{\n  \"model\": \"opus\\u003c4\\u003e\"\n}"},
  };
  for (const auto& tc : cases) {
    d.home.write(".claude/settings.json", tc.before, 0600);
    // The inode is noted before the edit. A file renamed into place has another one, while writing
    // into the old file would keep it.
    struct stat was{};
    ASSERT_EQ(::stat(path.c_str(), &was), 0);
    json::Object resp = c->call("agent.restart", {{"agentId", id}, {"model", "opus<4>"}});
    EXPECT_EQ(json::Marshal(resultObject(resp)), R"({"id":")" + id + R"("})") << tc.before;
    EXPECT_EQ(common::fs::ReadFile(path).value_or(""), tc.after) << tc.before;
    struct stat now{};
    ASSERT_EQ(::stat(path.c_str(), &now), 0);
    // The replacement must keep the narrow mode of the file it replaces.
    EXPECT_EQ(now.st_mode & 07777, 0600u);
    EXPECT_NE(now.st_ino, was.st_ino) << "written over in place, not renamed into place";
  }

  // Not an object: the file stays as it was. Anything beside the model: the read-only answer.
  d.home.write(".claude/settings.json", "[1]", 0644);
  EXPECT_THAT(errorMessage(c->call("agent.restart", {{"agentId", id}, {"model", "m"}})),
              ::testing::StartsWith("parse settings: "));
  EXPECT_EQ(common::fs::ReadFile(path).value_or(""), "[1]");
  // Three requests that the settings route does not take: a model with a mode, a model with a
  // provider, and no change at all. They pass on to the refusal of a read-only attachment.
  for (json::Object extra : {json::Object{{"permissionMode", "plan"}}, json::Object{{"provider", "claude"}}, json::Object{}}) {
    extra["agentId"] = id;
    extra["model"] = "m";
    // Only the empty start has exactly two fields once agentId and model are added; taking the
    // model out again turns it into the plain restart.
    if (extra.size() == 2) extra.erase("model");
    EXPECT_EQ(errorMessage(c->call("agent.restart", extra)),
              "no controlling terminal found for Claude process; attach is observe-only");
  }
  // Without a stored reason the handler's own words are used.
  a->SetAttachInputRoute(agent::AttachMode::Watcher, true, "", "");
  EXPECT_EQ(errorMessage(c->call("agent.restart", {{"agentId", id}})), "attached session is read-only");
}

TEST(AgentRestart, WatcherAttachedCodexGetsItsReadOnlyReason) {
  Daemon d;
  d.fakeCLI("codex");
  auto c = d.client();
  std::string id = createdID(c->call("agent.create", {{"provider", "codex"}}));
  ASSERT_FALSE(id.empty());
  const char* reason = "no safe input route found for codex; use the original terminal to interact";
  d.manager->Get(id)->SetAttachInputRoute(agent::AttachMode::Watcher, true, reason, "");
  // Codex has neither the settings route nor a mode key to take, so each kind of change ends at
  // the refusal. The empty key stands for a restart without changes.
  for (const char* key : {"model", "provider", "permissionMode", ""}) {
    json::Object p{{"agentId", id}};
    if (*key) p[key] = "x";
    json::Object resp = c->call("agent.restart", p);
    EXPECT_EQ(errorMessage(resp), reason) << key;
    EXPECT_EQ(errorCode(resp), -32000);
  }
}

// OpenCode cycles its permission mode on Tab, whatever its attachment; any other change
// restarts it in place.
TEST(AgentRestart, OpenCodePermissionModeIsATabOtherChangesRestart) {
  Daemon d;
  d.fakeCLI("opencode");
  auto c = d.client();
  auto other = d.client();
  std::string id = createdID(c->call("agent.create", {{"provider", "opencode"}, {"sessionId", "ses_9"}}));
  auto a = d.manager->Get(id);
  int pid = childPid(a);
  ASSERT_TRUE(d.waitStarted(pid));
  // Creation gives the other client two "idle" messages, the manager's and the action's. Waiting
  // for both here lets the later count of 4 prove two more from the restart.
  ASSERT_TRUE(other->waitStatus(id, "idle", 2));
  json::Object resp = c->call("agent.restart", {{"agentId", id}, {"permissionMode", "plan"}});
  EXPECT_EQ(json::GetString(resultObject(resp), "id"), id);
  // The fake stores what it reads, and the tab arrives after the answer, so the input is polled.
  EXPECT_TRUE(WaitFor([&] { return d.input(pid) == "\t"; })) << d.input(pid);
  EXPECT_EQ(a->CurrentPermissionMode(), "plan");
  // The same pid shows that a change of mode leaves the process running.
  EXPECT_EQ(childPid(a), pid);

  // A watcher attachment refuses a restart for Codex; OpenCode is run once per message, so it must
  // get past that check.
  a->SetAttachInputRoute(agent::AttachMode::Watcher, true, "no session ID available for OpenCode resume", "");
  resp = c->call("agent.restart", {{"agentId", id}, {"model", "big"}});
  EXPECT_EQ(json::GetString(resultObject(resp), "id"), id);
  ASSERT_NE(childPid(a), pid);
  ASSERT_TRUE(d.waitStarted(childPid(a)));
  // The session stored at creation is carried into the new command line beside the new model.
  EXPECT_THAT(argvOf(d.started(childPid(a))), ElementsAre(d.bin() + "/opencode", "-s", "ses_9", "-m", "big"));
  EXPECT_EQ(a->CurrentPermissionMode(), "plan");  // a restart records no mode
  EXPECT_TRUE(other->waitStatus(id, "idle", 4));
}

TEST(AgentRestart, RestartInPlaceKeepsOrResolvesTheCommandLine) {
  Daemon d;
  d.fakeCLI("tool");
  d.fakeCLI("codex");
  d.fakeCLI("claude");
  auto c = d.client();
  auto other = d.client();
  std::string id = createdID(c->call("agent.create", {{"provider", "aider"}, {"cmd", d.bin() + "/tool"}, {"args", strings({"-v"})}}));
  auto a = d.manager->Get(id);
  int first = childPid(a);
  ASSERT_TRUE(d.waitStarted(first));
  ASSERT_TRUE(other->waitStatus(id, "idle", 2));
  EXPECT_EQ(json::GetString(resultObject(c->call("agent.restart", {{"agentId", id}})), "id"), id);
  // The restart answers after the old child has been replaced, so the new pid can be compared
  // right away.
  ASSERT_NE(childPid(a), first);
  ASSERT_TRUE(d.waitStarted(childPid(a)));
  // The same command with the same arguments, as nothing in the request asked for a change.
  EXPECT_THAT(argvOf(d.started(childPid(a))), ElementsAre(d.bin() + "/tool", "-v"));
  // The replaced process must end as well, or each restart would leave one behind.
  EXPECT_TRUE(WaitFor([&] { return ::kill(first, 0) != 0; }));
  EXPECT_TRUE(other->waitStatus(id, "idle", 4));

  // A new provider: resolved with the stored session, stored as resolved ("claude").
  std::string cx = createdID(c->call("agent.create", {{"provider", "codex"}, {"sessionId", "S7"}}));
  json::Object resp = c->call("agent.restart", {{"agentId", cx}, {"provider", "claude-vertex"}, {"model", "sonnet"}});
  EXPECT_EQ(json::GetString(resultObject(resp), "id"), cx);
  auto b = d.manager->Get(cx);
  ASSERT_TRUE(d.waitStarted(childPid(b)));
  json::Object s = d.started(childPid(b));
  // The session S7 was given to Codex and is handed to Claude unchanged, with --resume in place of
  // Codex's resume command.
  EXPECT_THAT(argvOf(s), ElementsAre(d.bin() + "/claude", "-p", "--permission-mode", "bypassPermissions",
                                     "--output-format", "stream-json", "--include-partial-messages", "--verbose",
                                     "--resume", "S7", "--model", "sonnet"));
  // The choice of claude-vertex survives only in the environment; the provider itself becomes
  // plain "claude" in the agent and in its row.
  EXPECT_EQ(json::GetString(*json::GetObject(s, "env"), "CLAUDE_CODE_USE_VERTEX"), "1");
  EXPECT_EQ(b->Provider(), "claude");
  auto rows = d.store->ListAgents();
  ASSERT_FALSE(rows.err);
  for (const auto& r : rows.rows) {
    if (r.ID == cx) EXPECT_EQ(r.Provider, "claude");
  }
}

// A CLI in a tmux pane gets Shift+Tab for a new permission mode.
TEST(AgentRestart, TmuxPermissionModeIsShiftTab) {
  if (common::exec::LookPath("tmux").empty()) GTEST_SKIP() << "tmux not installed";
  Daemon d;
  // Keeps tmux's files in the test's own folder, away from a server the user may be running. The
  // explicit socket does the same for the commands below.
  testutil::ScopedEnv tmpdir("TMUX_TMPDIR", d.home.path());
  const std::string sock = d.home.file("tmux.sock"), out = d.home.file("pane.out");
  // Gives the error of the run, so a false result means that tmux succeeded.
  auto tmux = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-S", sock});
    return common::exec::Run(args).error;
  };
  // Raw mode passes the key's bytes on at once and unchanged; a normal terminal would hold them
  // back until the end of a line. Without a configuration file the user's key settings cannot
  // interfere.
  ASSERT_FALSE(tmux({"-f", "/dev/null", "new-session", "-d", "-s", "t", "-x", "80", "-y", "20",
                     "stty raw -echo; exec cat > " + out}));
  // Stops the tmux server when the test leaves by a failed ASSERT too.
  struct Cleanup {
    std::function<void()> f;
    ~Cleanup() { f(); }
  } cleanup{[&] { tmux({"kill-server"}); }};
  // The pane counts as ready once cat has replaced the shell, because raw mode is set by then. A
  // key sent sooner could be handled in the normal mode.
  ASSERT_TRUE(WaitFor([&] {
    auto r = common::exec::Run({"tmux", "-S", sock, "display-message", "-p", "-t", "t:0", "#{pane_current_command}"});
    return r.output.out.find("cat") != std::string::npos;
  }));
  auto c = d.client();
  // Hermes runs no process of its own, so the key can only arrive through the pane.
  std::string id = createdID(c->call("agent.create", {{"provider", "hermes"}}));
  auto a = d.manager->Get(id);
  a->SetAttachInputRoute(agent::AttachMode::Tmux, false, "", "t:0", sock);
  json::Object resp = c->call("agent.restart", {{"agentId", id}, {"permissionMode", "acceptEdits"}});
  EXPECT_EQ(json::GetString(resultObject(resp), "id"), id);
  // Escape, bracket and Z is what a terminal sends for Shift+Tab; tmux calls that key BTab.
  EXPECT_TRUE(WaitFor([&] { return common::fs::ReadFile(out).value_or("") == "\x1b[Z"; }))
      << common::fs::ReadFile(out).value_or("");
  EXPECT_EQ(a->CurrentPermissionMode(), "acceptEdits");

  // A pane that is gone: the key write fails and no mode is recorded.
  tmux({"kill-server"});
  resp = c->call("agent.restart", {{"agentId", id}, {"permissionMode", "plan"}});
  EXPECT_THAT(errorMessage(resp), ::testing::StartsWith("write shift-tab: "));
  EXPECT_EQ(a->CurrentPermissionMode(), "acceptEdits");
}

// ---- agent.rename and agent.remove

TEST(AgentRename, RenamesAndTellsEveryoneFirst) {
  Daemon d;
  auto c = d.client();
  auto other = d.client();
  std::string id = createdID(c->call("agent.create", {{"provider", "hermes"}, {"name", "old"}}));
  EXPECT_EQ(errorMessage(c->call("agent.rename", {{"agentId", id}})), "agentId and name are required");
  EXPECT_EQ(errorCode(c->call("agent.rename", {{"name", "x"}})), -32602);
  // An unknown agent is a failure of the manager, whose text gives the id without quotation marks,
  // unlike that of stop and remove.
  EXPECT_EQ(errorMessage(c->call("agent.rename", {{"agentId", "nope"}, {"name", "x"}})), "agent not found: nope");

  // Collects the messages that reach the caller ahead of the answer, which is how the order of
  // broadcast and answer is tested.
  std::vector<json::Object> before;
  json::Object resp = c->call("agent.rename", {{"agentId", id}, {"name", "new"}}, &before);
  EXPECT_EQ(json::Marshal(resultObject(resp)), R"({"ok":true})");
  bool heard = false;
  for (const auto& f : before) {
    const json::Object* p = json::GetObject(f, "params");
    // The message must have the new name together with the unchanged status, as a rename passes no
    // status of its own.
    heard |= json::GetString(f, "method") == "agent.status_changed" && p && json::GetString(*p, "name") == "new" &&
             json::GetString(*p, "status") == "idle";
  }
  EXPECT_TRUE(heard);
  // The second client has no request to wait on, so its messages are polled until the new name
  // turns up.
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& p : other->events("agent.status_changed")) {
      if (json::GetString(p, "name") == "new") return true;
    }
    return false;
  }));
  EXPECT_EQ(json::GetString(listed(*c, id), "name"), "new");
}

TEST(AgentRemove, GoneWithItsImagesAndAnnouncedBeforeTheAnswer) {
  Daemon d;
  auto c = d.client();
  std::string id = createdID(c->call("agent.create", {{"provider", "hermes"}}));
  std::string images = d.dataDir() + "/images/" + id;
  // Gives the agent an image folder, so that its disappearance below has something to show.
  d.home.write("data/images/" + id + "/1700000000/a.png", "png");
  auto ev = std::make_shared<EventData>(json::Object{{"role", "user"}, {"text", "kept"}});
  ASSERT_TRUE(d.manager->RecordConversationEvent(id, ev).ok());

  std::vector<json::Object> before;
  json::Object resp = c->call("agent.remove", {{"agentId", id}}, &before);
  EXPECT_EQ(json::Marshal(resultObject(resp)), R"({"ok":true})");
  bool removed = false;
  for (const auto& f : before) {
    // The whole message is compared: with the agent already gone, its state texts are empty but
    // still present, and status is the "removed" the handler passed.
    removed |= json::Marshal(f) ==
               R"({"jsonrpc":"2.0","method":"agent.status_changed","params":{"agentId":")" + id +
                   R"(","nodeId":"local","runtimeState":"","sessionControl":"","sessionState":"","sessionStateReason":"","status":"removed"}})";
  }
  EXPECT_TRUE(removed);
  EXPECT_FALSE(std::filesystem::exists(images));
  EXPECT_FALSE(d.manager->Get(id));
  EXPECT_EQ(listOf(*c).size(), 0u);
  // The one event recorded above has sequence number 1 and can still be read after the agent is
  // gone.
  EXPECT_EQ(d.manager->LastPersistedSeq(id).value_or(0), 1u);  // the history stays

  // Removing twice is an error the second time, not a silent success.
  resp = c->call("agent.remove", {{"agentId", id}});
  EXPECT_EQ(errorMessage(resp), "agent \"" + id + "\" not found");
  EXPECT_EQ(errorCode(resp), -32000);
  EXPECT_EQ(errorMessage(c->call("agent.remove", json::Object{})), "agentId is required");
}

}  // namespace
}  // namespace korvid::ws
