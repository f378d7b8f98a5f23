#pragma once
// A daemon endpoint for tests: a real agent manager on a temporary store and HOME, fake agent
// CLIs first on PATH, the RPC server on a free loopback port, and clients that record every
// frame they receive.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/exec.h"
#include "common/fsutil.h"
#include "common/json.h"
#include "common/net/http.h"
#include "common/net/websocket.h"
#include "korvid/internal/agent/manager.h"
#include "korvid/internal/agent/manager_testutil.h"
#include "korvid/internal/store/store.h"
#include "korvid/internal/ws/server.h"
#include "korvid/internal/ws/ws_testutil.h"

namespace korvid::ws::testutil {

using namespace std::chrono_literals;
namespace json = common::json;
namespace net = common::net;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
using agent::testutil::kWaitBound;
using agent::testutil::WaitFor;

inline json::Object frameObject(const std::string& frame) {
  EXPECT_FALSE(frame.empty());
  EXPECT_EQ(frame.back(), '\n');
  auto o = json::ParseObject(frame);
  EXPECT_TRUE(o.ok()) << frame;
  return o.ok() ? *o : json::Object{};
}

// A fake agent CLI: records its arguments, working folder and a few environment variables to
// $KORV_FAKE_REC/<pid>.json, then every byte it reads (a terminal is put in raw mode first) to
// <pid>.in, until its input ends.
inline const char* kRecorderScript = R"(#!/usr/bin/python3
import json, os, sys, termios, tty
rec = os.environ["KORV_FAKE_REC"]
pid = os.getpid()
keep = ["CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_BEDROCK", "KORV_FAKE_MARK"]
info = {"argv": sys.argv, "cwd": os.getcwd(), "env": {k: os.environ[k] for k in keep if k in os.environ}}
if os.isatty(0):
    tty.setraw(0)
    attrs = termios.tcgetattr(0)
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(0, termios.TCSANOW, attrs)
with open(os.path.join(rec, "%d.json.tmp" % pid), "w") as f:
    json.dump(info, f)
os.rename(os.path.join(rec, "%d.json.tmp" % pid), os.path.join(rec, "%d.json" % pid))
with open(os.path.join(rec, "%d.in" % pid), "ab", buffering=0) as out:
    while True:
        b = os.read(0, 4096)
        if not b:
            break
        out.write(b)
)";

// Frames one connection received, read by a task of its own.
class Client {
 public:
  explicit Client(std::shared_ptr<net::WsConn> c) : conn_(std::move(c)) {
    reader_ = std::thread([this] {
      for (;;) {
        auto f = conn_->Read();
        std::lock_guard l(mu_);
        if (!f) {
          ended_ = true;
          cv_.notify_all();
          return;
        }
        frames_.push_back(frameObject(*f));
        cv_.notify_all();
      }
    });
  }
  ~Client() {
    conn_->Close();
    reader_.join();
  }

  // Sends a request and waits for its response; `before` gets the events that came first.
  json::Object call(const std::string& method, const json::Object& params = {}, std::vector<json::Object>* before = nullptr) {
    double id = ++lastID_;
    json::Object req;
    req["jsonrpc"] = "2.0";
    req["id"] = id;
    req["method"] = method;
    req["params"] = params;
    size_t from = size();
    EXPECT_FALSE(conn_->Send(std::make_shared<const std::string>(json::Marshal(req))));
    json::Object resp;
    bool got = waitFrame(
        [&](const json::Object& f) {
          if (json::GetNumber(f, "id") != id) return false;
          resp = f;
          return true;
        },
        from);
    EXPECT_TRUE(got) << "no response to " << method;
    if (before) {
      std::lock_guard l(mu_);
      before->clear();
      for (size_t i = from; i < frames_.size(); ++i) {
        if (json::GetNumber(frames_[i], "id") == id) break;
        before->push_back(frames_[i]);
      }
    }
    return resp;
  }

  // Waits for a frame from index `from` on that `pred` accepts.
  bool waitFrame(const std::function<bool(const json::Object&)>& pred, size_t from = 0) {
    std::unique_lock l(mu_);
    size_t next = from;
    bool found = false;
    cv_.wait_for(l, kWaitBound, [&] {
      for (; next < frames_.size() && !found; ++next) found = pred(frames_[next]);
      return found || ended_;
    });
    return found;
  }

  // The params of every event with this method so far.
  std::vector<json::Object> events(std::string_view method) {
    std::lock_guard l(mu_);
    std::vector<json::Object> out;
    for (const auto& f : frames_) {
      if (json::GetString(f, "method") == method) out.push_back(*json::GetObject(f, "params"));
    }
    return out;
  }
  // Waits until `n` events of this method for the agent with this status have arrived.
  bool waitStatus(const std::string& agentId, const std::string& status, size_t n = 1) {
    return WaitFor([&] { return statusCount(agentId, status) >= n; });
  }
  size_t statusCount(const std::string& agentId, const std::string& status) {
    size_t k = 0;
    for (const auto& p : events("agent.status_changed")) {
      k += json::GetString(p, "agentId") == agentId && json::GetString(p, "status") == status;
    }
    return k;
  }
  size_t size() {
    std::lock_guard l(mu_);
    return frames_.size();
  }
  net::WsConn& conn() { return *conn_; }

 private:
  std::shared_ptr<net::WsConn> conn_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json::Object> frames_;
  bool ended_ = false;
  double lastID_ = 0;
};

// The daemon: HOME, the data folder and a bin folder first on PATH are temporary.
class Daemon {
 public:
  explicit Daemon(ServerOptions opts = {}, std::string nodeId = "", agent::ManagerOptions mopts = {}) {
    if (opts.homeRoot == kHomeRoot) opts.homeRoot = homes.path();
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(rec());
    std::filesystem::create_directories(dataDir());
    auto st = store::Open(dataDir() + "/agents.db");
    EXPECT_TRUE(st.ok()) << st.error().Message();
    store = *st;
    if (mopts.sessionSearchInterval == agent::kSessionSearchInterval) mopts.sessionSearchInterval = 5ms;
    if (mopts.watcherPollInterval == 0ms) mopts.watcherPollInterval = 20ms;
    // The fake CLIs here stand in for any terminal CLI, Codex included.
    mopts.ownTmuxProviders.clear();
    manager = agent::NewManager(store, dataDir(), std::move(mopts));
    server = Server::New(manager, kToken, nodeId, opts);
    // Not owning: the server, and through it the manager, must go with the test.
    http.HandleStream(
        "/ws", [s = server.get()](net::HttpExchange& ex) { s->ServeHTTP(ex); },
        [s = server.get()](const net::Request& r) { return s->Admit(r); });
    EXPECT_FALSE(http.Listen("127.0.0.1:0"));
    serving = std::thread([this] { (void)http.Serve(); });
  }
  ~Daemon() {
    http.Shutdown();
    serving.join();
    EXPECT_TRUE(server->WaitForBackgroundTasks(kWaitBound)) << "send runs still going";
    for (const auto& a : manager->List()) (void)manager->Stop(a->ID);
    EXPECT_TRUE(manager->WaitForBackgroundTasks(kWaitBound)) << "background tasks still running";
    manager->SetOnOutput(nullptr);
    manager->SetOnStatusChange(nullptr);
    server.reset();
    std::weak_ptr<agent::Manager> gone = manager;
    manager.reset();
    EXPECT_TRUE(WaitFor([&] { return gone.expired(); })) << "manager still held";
    // A stopped watcher finishes the poll under way: none may outlive the test's HOME.
    EXPECT_TRUE(WaitFor([] { return agent::testutil::ManagerThreads() == 0; })) << "watcher threads still running";
  }

  // Before the manager: no other user's files nor our own stores leak into a test.
  TempDir homes;
  TempDir home;
  ScopedEnv homeEnv{"HOME", home.path()};
  ScopedEnv tmpEnv{"TMPDIR", home.path()};  // the temporary image copies go with the test
  ScopedEnv pathEnv{"PATH", home.file("bin") + ":/usr/bin:/bin"};
  ScopedEnv recEnv{"KORV_FAKE_REC", home.file("rec")};

  std::string bin() const { return home.file("bin"); }
  std::string rec() const { return home.file("rec"); }
  std::string dataDir() const { return home.file("data"); }
  // Puts a fake CLI named `name` on PATH.
  std::string fakeCLI(const std::string& name, const std::string& script = kRecorderScript) const {
    return home.write("bin/" + name, script, 0755);
  }
  // What the fake CLI with this pid recorded of its start; empty until it has.
  json::Object started(int pid) const {
    auto text = common::fs::ReadFile(fmt::format("{}/{}.json", rec(), pid));
    if (!text.ok()) return {};
    return json::ParseObject(*text).value_or(json::Object{});
  }
  bool waitStarted(int pid) const {
    return WaitFor([&] { return !started(pid).empty(); });
  }
  // The bytes the fake CLI with this pid has read so far.
  std::string input(int pid) const { return common::fs::ReadFile(fmt::format("{}/{}.in", rec(), pid)).value_or(""); }

  std::string url(std::string_view query = "") const {
    return fmt::format("ws://127.0.0.1:{}/ws{}", http.Port(), query);
  }
  std::shared_ptr<net::WsConn> dial(net::WsOptions o = {}) {
    auto c = net::DialWebSocket(url(), {{"Authorization", std::string("Bearer ") + kToken}}, o, 5s);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? *c : nullptr;
  }
  // A recording client, registered before it returns.
  std::unique_ptr<Client> client() {
    int before = server->ClientCount();
    auto c = std::make_unique<Client>(dial());
    EXPECT_TRUE(waitClients(before + 1));
    return c;
  }
  // Waits until the registry holds n clients (each dial registers only after its handshake).
  bool waitClients(int n, std::chrono::milliseconds limit = kWaitBound) {
    return WaitFor([&] { return server->ClientCount() == n; }, limit);
  }

  std::shared_ptr<store::Store> store;
  std::shared_ptr<agent::Manager> manager;
  std::shared_ptr<Server> server;
  net::HttpServer http;
  std::thread serving;
};

inline std::string errorMessage(const json::Object& resp) {
  const json::Object* e = json::GetObject(resp, "error");
  return e ? json::GetString(*e, "message") : std::string();
}
inline int64_t errorCode(const json::Object& resp) {
  const json::Object* e = json::GetObject(resp, "error");
  return e ? json::GetInt(*e, "code").value_or(0) : 0;
}
inline json::Object resultObject(const json::Object& resp) {
  const json::Object* r = json::GetObject(resp, "result");
  EXPECT_TRUE(r) << json::Marshal(resp);
  return r ? *r : json::Object{};
}
// The id of the agent a create answered with.
inline std::string createdID(const json::Object& resp) { return json::GetString(resultObject(resp), "id"); }
// The pid of the agent's child process; 0 without one.
inline int childPid(const std::shared_ptr<agent::Agent>& a) {
  auto p = a ? a->Process() : nullptr;
  return p ? p->Pid() : 0;
}

// A private tmux server in the test's HOME, with windows of session "t".
class TmuxPane {
 public:
  explicit TmuxPane(Daemon& d) : env_("TMUX_TMPDIR", d.home.path()), sock_(d.home.file("tmux.sock")) {}
  ~TmuxPane() { (void)tmux({"kill-server"}); }

  common::Error tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-S", sock_});
    return common::exec::Run(args).error;
  }
  // A window running `command`; waits until its foreground program is `program`.
  bool open(const std::string& window, const std::string& command, const std::string& program) {
    common::Error e = started_ ? tmux({"new-window", "-t", "t", "-n", window, command})
                               : tmux({"-f", "/dev/null", "new-session", "-d", "-s", "t", "-n", window, "-x", "120",
                                       "-y", "20", command});
    if (e) return false;
    started_ = true;
    return WaitFor([&] {
      auto r = common::exec::Run({"tmux", "-S", sock_, "display-message", "-p", "-t", "t:" + window,
                                  "#{pane_current_command}"});
      return r.output.out.find(program) != std::string::npos;
    });
  }
  // A window whose typed input lands in `out`.
  bool recorder(const std::string& window, const std::string& out) {
    return open(window, "stty raw -echo; exec cat > " + out, "cat");
  }
  const std::string& sock() const { return sock_; }

 private:
  testutil::ScopedEnv env_;
  std::string sock_;
  bool started_ = false;
};

// An agent the daemon did not start, attached in a tmux window.
inline std::string attachedInTmux(Daemon& d, Client& c, const std::string& provider, const TmuxPane& pane,
                           const std::string& window) {
  std::string id = createdID(c.call("agent.create", {{"provider", "hermes"}}));
  EXPECT_FALSE(d.manager->UpdateAgentProvider(id, provider));
  d.manager->Get(id)->SetAttachInputRoute(agent::AttachMode::Tmux, false, "", "t:" + window, pane.sock());
  return id;
}

}  // namespace korvid::ws::testutil
