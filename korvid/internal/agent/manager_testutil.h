#pragma once
// Test helpers for the manager: a temporary HOME with a store, a manager whose listeners
// record what they hear, the fake CLIs of tests/fakecli first on PATH, and condition waits.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/log_capture.h"
#include "korvid/internal/agent/manager.h"
#include "korvid/internal/store/store.h"
#include "korvid/internal/watcher/poll_scheduler.h"

namespace korvid::agent::testutil {

using namespace std::chrono_literals;
namespace json = common::json;

// Long enough for a loaded machine; only a failing test waits it out.
constexpr auto kWaitBound = 60s;

inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds bound = kWaitBound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteAll(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string RealFixture(const std::string& rel) {
  return std::string(KORV_SOURCE_DIR) + "/tests/fixtures/real/" + rel;
}

// Names of this process's threads.
inline std::vector<std::string> ThreadNames() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm = ReadAll(e.path().string() + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    out.push_back(comm);
  }
  return out;
}

inline int ThreadsNamed(const std::string& name) {
  int n = 0;
  for (const auto& t : ThreadNames()) n += t == name;
  return n;
}

// Threads the manager or its watchers started that are still running.
inline int ManagerThreads() {
  int n = 0;
  for (const auto& t : ThreadNames()) {
    bool watcher = t.size() > 6 && t.compare(t.size() - 6, 6, "-watch") == 0;
    n += watcher || t == "pipe-reader" || t == "pty-reader" || t == "session-search" || t == "status-dispatch";
  }
  // Watchers poll on the shared scheduler: a stopped one may still finish the poll under way.
  return n + watcher::PollScheduler::Default()->Polls();
}

// What the manager's listeners heard, in order.
struct Recorder {
  struct Output {
    std::string agentID;
    EventData data;
  };
  std::mutex mu;
  std::vector<Output> outputs;
  std::vector<json::Object> statuses;  // the params of each notification

  std::vector<Output> Outputs() {
    std::lock_guard l(mu);
    return outputs;
  }
  std::vector<json::Object> Statuses() {
    std::lock_guard l(mu);
    return statuses;
  }
  // The statuses reported for one agent, in order.
  std::vector<std::string> StatusTexts(const std::string& agentID) {
    std::vector<std::string> out;
    for (const auto& p : Statuses()) {
      if (json::GetString(p, "agentId") == agentID) out.push_back(json::GetString(p, "status"));
    }
    return out;
  }
};

// A temporary HOME holding the data folder and the store; the fake CLIs first on PATH.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korv-mgr-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    if (const char* p = std::getenv("PATH")) oldPath_ = p;
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("PATH", (std::string(KORV_SOURCE_DIR) + "/tests/fakecli:" + oldPath_).c_str(), 1);
    dataDir_ = home_ + "/data";
    std::filesystem::create_directories(dataDir_);
    auto s = store::Open(dataDir_ + "/agents.db");
    ASSERT_TRUE(s.ok()) << s.error().Message();
    store_ = *s;
    ManagerOptions opts = Options();
    manager_ = NewManager(store_, dataDir_, std::move(opts));
    Listen();
  }

  void TearDown() override {
    if (manager_) {
      for (const auto& a : manager_->List()) (void)manager_->Stop(a->ID);
      EXPECT_TRUE(manager_->WaitForBackgroundTasks(kWaitBound)) << "background tasks still running";
    }
    if (manager_) {
      // A delivery under way holds the manager; once it is gone no listener runs any more.
      manager_->SetOnOutput(nullptr);
      manager_->SetOnStatusChange(nullptr);
      std::weak_ptr<Manager> gone = manager_;
      manager_.reset();
      EXPECT_TRUE(WaitFor([&] { return gone.expired(); })) << "manager still held";
    }
    // The last listener call unlocked this; taking it orders what it wrote before our reads.
    { std::lock_guard l(rec_.mu); }
    // Watchers finish a poll under way after their stop: none may still read HOME or the
    // store when the next test changes them.
    EXPECT_TRUE(WaitFor([&] { return ManagerThreads() == 0; })) << ManagerThreads() << " threads still running";
    store_.reset();
    ::setenv("HOME", oldHome_.c_str(), 1);
    ::setenv("PATH", oldPath_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  // Options of the manager under test; the defaults shorten the session search.
  virtual ManagerOptions Options() {
    ManagerOptions o;
    o.sessionSearchInterval = 5ms;
    o.watcherPollInterval = 20ms;
    // The fake CLIs here stand in for any terminal CLI, Codex included.
    o.ownTmuxProviders.clear();
    return o;
  }

  void Listen() {
    {
      std::lock_guard l(rec_.mu);
      rec_.outputs.clear();
      rec_.statuses.clear();
    }
    manager_->SetOnOutput([this](const std::string& id, const EventData& d) {
      std::lock_guard l(rec_.mu);
      rec_.outputs.push_back({id, d});
    });
    manager_->SetOnStatusChange([this](const std::string&, const json::Object& n) {
      std::lock_guard l(rec_.mu);
      const json::Object* p = json::GetObject(n, "params");
      rec_.statuses.push_back(p ? *p : json::Object());
    });
  }

  // An agent in print mode: registered and idle, with no child of its own.
  std::shared_ptr<Agent> CreatePrintModeAgent() {
    auto [id, err] = manager_->Create("n", "claude", "claude", Home(), {"-p"}, {});
    EXPECT_FALSE(err) << err.Message();
    return manager_->Get(id);
  }

  std::string Home(const std::string& rel = "") const { return rel.empty() ? home_ : home_ + "/" + rel; }
  // A folder under HOME, made when missing.
  std::string Dir(const std::string& rel) const {
    std::string p = Home(rel);
    std::filesystem::create_directories(p);
    return p;
  }

  bool WaitStatus(const std::string& id, Status status) {
    return WaitFor([&] {
      auto a = manager_->Get(id);
      return a && a->Status() == status;
    });
  }
  // Waits until the reported statuses of the agent end with `last`.
  bool WaitReported(const std::string& id, const std::string& last) {
    return WaitFor([&] {
      auto s = rec_.StatusTexts(id);
      return !s.empty() && s.back() == last;
    });
  }
  bool WaitReported(const std::string& id, Status last) { return WaitReported(id, std::string(StatusText(last))); }

  common::LogCapture log_;
  std::string home_, oldHome_, oldPath_, dataDir_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<Manager> manager_;
  Recorder rec_;
};

// One registered agent in print mode, and a way to record what the RPC API would record.
class OneAgentTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    agent_ = CreatePrintModeAgent();
    ASSERT_TRUE(agent_);
    id_ = agent_->ID;
  }
  void Record(const std::string& role, const std::string& text) {
    auto e = std::make_shared<EventData>();
    (*e)["role"] = role;
    (*e)["text"] = text;
    ASSERT_TRUE(manager_->RecordConversationEvent(id_, e).ok());
  }

  std::string id_;
  std::shared_ptr<Agent> agent_;
};

}  // namespace korvid::agent::testutil
