#pragma once
// Test helpers for attaching, restoring and scanning: a manager whose process probes, scan and
// session-file finder the test controls, a fake /proc under the temporary HOME, and a Hermes
// database locator pointed into it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "korvid/internal/agent/manager_testutil.h"
#include "korvid/internal/scanner/env.h"
#include "korvid/internal/scanner/scanner_testing.h"
#include "korvid/internal/watcher/claude_lines.h"
#include "korvid/internal/watcher/hermes_db.h"

namespace korvid::agent::testutil {

// What the manager's probes answer, changed by the test while watchers run.
struct Probes {
  std::mutex mu;
  std::set<int> live;                      // processRunning answers true for these
  std::map<int, int> probed;               // processRunning's calls, by pid
  std::set<int> gatewayRun;                // hermesGatewayRun answers true for these
  std::map<int, std::string> files;        // sessionFileFinder's answers
  std::set<int> lookedUp;                  // sessionFileFinder runs the real lookup for these
  std::vector<scanner::ProcessInfo> scan;  // scanExisting's answer
  bool scanFails = false;
  int scans = 0;

  void SetLive(int pid, bool alive) {
    std::lock_guard l(mu);
    if (alive) {
      live.insert(pid);
    } else {
      live.erase(pid);
    }
  }
  void SetFile(int pid, const std::string& path) {
    std::lock_guard l(mu);
    files[pid] = path;
  }
  void SetScan(std::vector<scanner::ProcessInfo> list) {
    std::lock_guard l(mu);
    scan = std::move(list);
  }
  int Scans() {
    std::lock_guard l(mu);
    return scans;
  }
};

inline scanner::ProcessInfo Proc(int pid, const std::string& provider, const std::string& workDir,
                                 const std::string& tmuxTarget = "") {
  scanner::ProcessInfo p;
  p.PID = pid;
  p.Provider = provider;
  p.Cmd = provider;
  p.WorkDir = workDir;
  p.TmuxTarget = tmuxTarget;
  p.Terminal = tmuxTarget.empty() ? "" : "/dev/pts/7";
  return p;
}

// A Claude transcript line of the user or the assistant.
inline std::string ClaudeLine(const std::string& role, const std::string& text, const std::string& uuid) {
  json::Object msg;
  msg["role"] = role;
  msg["content"] = text;
  json::Object line;
  line["type"] = role;
  line["message"] = msg;
  line["uuid"] = uuid;
  line["timestamp"] = "2026-01-01T00:00:00Z";
  return json::Marshal(json::Value(line)) + "\n";
}

inline void AppendAll(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::app) << data;
}

// The events of a transcript that a history import keeps: those with a text (the others are
// statuses, such as the end of a turn).
inline size_t HistoryCount(const std::string& path) {
  size_t n = 0;
  for (const auto& ev : watcher::LoadClaudeJSONLHistory(path).Events) n += !ev.Text.empty();
  return n;
}

// Real fixtures.
inline const std::string kTuiSession = "ff9cd63a-411d-4d96-a19d-7c1e2f4bc1a1";
inline const std::string kTuiTranscript = "claude-2.1.328/tui/projects/-home-dev-tproj/" + kTuiSession + ".jsonl";
inline const std::string kTuiSession2 = "e0136565-7fd0-43a7-80a6-55724b6acf10";
inline const std::string kTuiTranscript2 = "claude-2.1.328/tui/projects/-home-dev-tproj/" + kTuiSession2 + ".jsonl";

class AttachTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    scanner::Environment env;
    env.procRoot = Dir("proc");
    env.homeRoot = Dir("homes");
    env.tmuxSocketRoot = Dir("sockets");
    // No tmux or lsof of the machine: every call fails.
    env.runner = [](const std::vector<std::string>&, const common::exec::Options&) {
      common::exec::RunResult r;
      r.output.exitCode = 1;
      r.error = common::Error::New("exit status 1");
      return r;
    };
    env_.emplace(std::move(env));
  }

  void TearDown() override {
    ManagerTest::TearDown();
    env_.reset();
  }

  ManagerOptions Options() override {
    ManagerOptions o = ManagerTest::Options();
    o.processRunning = [this](int pid, const std::string&) {
      std::lock_guard l(probes_.mu);
      ++probes_.probed[pid];
      return probes_.live.count(pid) > 0;
    };
    o.hermesGatewayRun = [this](int pid) {
      std::lock_guard l(probes_.mu);
      return probes_.gatewayRun.count(pid) > 0;
    };
    o.sessionFileFinder = [this](const scanner::ProcessInfo& p) {
      std::unique_lock l(probes_.mu);
      if (probes_.lookedUp.count(p.PID)) {
        l.unlock();
        return p.FindSessionFile();
      }
      auto it = probes_.files.find(p.PID);
      return it == probes_.files.end() ? std::string() : it->second;
    };
    o.scanExisting = [this]() -> common::Result<std::vector<scanner::ProcessInfo>> {
      std::lock_guard l(probes_.mu);
      ++probes_.scans;
      if (probes_.scanFails) return common::Errorf("scan broke");
      return probes_.scan;
    };
    o.hermes.locateDB = [db = Home(".hermes/state.db")] { return db; };
    o.hermes.processAlive = [this](int pid) {
      std::lock_guard l(probes_.mu);
      return probes_.live.count(pid) > 0;
    };
    o.hermes.pollInterval = std::chrono::milliseconds(20);
    return o;
  }

  // A process of the fake /proc whose command line is `argv`; live for the probes.
  void AddProc(int pid, const std::vector<std::string>& argv, const std::string& cwd = "") {
    scanner::testing::FakeProcess fp;
    fp.pid = pid;
    fp.argv = argv;
    fp.cwd = cwd;
    scanner::testing::AddProcess(Home("proc"), fp);
    probes_.SetLive(pid, true);
  }

  // A copy of a transcript under HOME's Claude projects.
  std::string Transcript(const std::string& sessionID, const std::string& fromFixture = "",
                         const std::string& project = "-w") {
    std::string path = Home(".claude/projects/" + project + "/" + sessionID + ".jsonl");
    WriteAll(path, fromFixture.empty() ? "" : ReadAll(RealFixture(fromFixture)));
    return path;
  }

  // A Claude process of the fake /proc whose session map names `sid`, and its transcript (a
  // copy of the real one) in the project folder of `workDir`.
  std::string ClaudeProcess(int pid, const std::string& sid, const std::string& workDir) {
    AddProc(pid, {"claude"}, workDir);
    WriteAll(Home(".claude/sessions/" + std::to_string(pid) + ".json"),
             "{\"pid\":" + std::to_string(pid) + ",\"sessionId\":\"" + sid + "\"}");
    std::string path = Home(".claude/projects/" + scanner::projectDirName(workDir) + "/" + sid + ".jsonl");
    WriteAll(path, ReadAll(RealFixture(kTuiTranscript)));
    return path;
  }

  size_t Stored(const std::string& agentID) { return store_->ListConversationEventsSince(agentID, 0, 0).rows.size(); }
  std::vector<std::string> StoredTexts(const std::string& agentID) {
    std::vector<std::string> out;
    for (const auto& r : store_->ListConversationEventsSince(agentID, 0, 0).rows) out.push_back(r.Text);
    return out;
  }
  std::optional<store::AgentRecord> Row(const std::string& agentID) {
    for (const auto& r : store_->ListAgents().rows) {
      if (r.ID == agentID) return r;
    }
    return std::nullopt;
  }
  // Outputs heard for one agent whose text is `text`.
  size_t Heard(const std::string& agentID, const std::string& text) {
    size_t n = 0;
    for (const auto& o : rec_.Outputs()) n += o.agentID == agentID && json::GetString(o.data, "text") == text;
    return n;
  }

  Probes probes_;
  std::optional<scanner::ScopedEnvironment> env_;
};

}  // namespace korvid::agent::testutil
