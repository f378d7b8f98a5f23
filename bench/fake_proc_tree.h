/*
 * Writes a directory tree that looks like /proc and a user's home, then points the scanner at it
 * in place of the real machine. Building a Tree clears its root, writes transcripts and rollouts,
 * and then adds process directories whose working directories refer to the same project names.
 * Call use() after construction and scan while the Tree is alive, because its destructor deletes
 * the files. The free functions build single processes under a root of the caller's choice, and
 * useFakeRoot must be given that same root for the scanner to see them.
 */
#pragma once
// A fake /proc of 1000 processes with 20 agent CLIs (10 Claude, 6 Codex, 2 OpenCode, 2 Hermes),
// 2000 Claude transcripts in 100 projects and 5000 Codex rollouts of 50 folders, and the
// scanner environment that points at it (tmux and lsof answer "no server").
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "korvid/internal/scanner/env.h"
#include "korvid/internal/scanner/scanner.h"

namespace benchtree {

namespace fs = std::filesystem;
using namespace korvid::scanner;

constexpr int kProcesses = 1000;
// These 20 come out of kProcesses; the other 980 are plain shells.
constexpr int kClaudeAgents = 10, kCodexAgents = 6, kOpenCodeAgents = 2, kHermesAgents = 2;
constexpr int kClaudeProjects = 100, kTranscriptsPerProject = 20;
// 5000 rollouts over 50 folders make 100 for each folder.
constexpr int kCodexFolders = 50, kRollouts = 5000;

// Parent directories are made first because ofstream does not create them. An existing file is
// replaced, and NUL bytes in data are written like any others.
inline void writeFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string filler(int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i) {
    out += R"({"type":"assistant","timestamp":"2025-01-01T00:00:)" + std::to_string(10 + i % 50) +
           R"(Z","message":{"content":[{"type":"text","text":"line )" + std::to_string(i) +
           R"( of the answer with some words in it"}]}})" "\n";
  }
  return out;
}

// Points the scanner at a fake tree under root: its /proc, no other homes, no tmux, every lookup
// command failing.
inline void useFakeRoot(const std::string& root) {
  Environment env;
  env.procRoot = root + "/proc";
  env.homeRoot = root + "/nohome";
  env.tmuxSocketRoot = root + "/nosockets";
  env.home = root + "/home/me";
  // Stands in for running a command: nothing is executed, and both the exit code and the error
  // report failure.
  env.runner = [](const std::vector<std::string>&, const common::exec::Options&) {
    common::exec::RunResult r;
    r.output.exitCode = 1;
    r.error = common::Error::New("exit status 1");
    return r;
  };
  SetEnvironment(env);
}

// A Claude process of a fake /proc with its session map and transcript.
inline void addClaude(const std::string& root, int pid, const std::string& cwd, const std::string& sid,
                      const std::string& transcript) {
  std::string dir = root + "/proc/" + std::to_string(pid);
  // The NUL is appended as a char because a C string literal would be cut at it. The kernel ends
  // each argument in cmdline the same way.
  writeFile(dir + "/cmdline", std::string("claude") + '\0');
  writeFile(dir + "/status", "Name:\tclaude\nPPid:\t1\n");
  fs::create_directories(dir + "/fd");
  // Link targets need not exist. create_symlink throws if the link is already there, so a pid can
  // be added once per root.
  fs::create_symlink("/dev/pts/3", dir + "/fd/0");
  fs::create_symlink(cwd, dir + "/cwd");
  fs::create_symlink("/usr/bin/node", dir + "/exe");
  std::string home = root + "/home/me";
  writeFile(home + "/.claude/sessions/" + std::to_string(pid) + ".json",
            "{\"pid\":" + std::to_string(pid) + ",\"sessionId\":\"" + sid + "\"}");
  // The directory name is derived from cwd and the file name from sid, so the transcript agrees
  // with the cwd link and the session map written above.
  std::string path = home + "/.claude/projects/" + projectDirName(cwd) + "/" + sid + ".jsonl";
  writeFile(path, transcript);
}

// What the scanner reports of such a process, as the manager's attach takes it.
inline ProcessInfo claudeProcessInfo(int pid, const std::string& cwd) {
  ProcessInfo p;
  p.PID = pid;
  p.Provider = "claude";
  p.Cmd = "claude";
  p.WorkDir = cwd;
  // Matches the fd/0 link that addClaude makes.
  p.Terminal = "/dev/pts/3";
  return p;
}

struct Tree {
  std::string root;
  // rollouts lists all 5000 files. transcripts lists just those of the first 10 projects, 10 * 20
  // = 200, the ones with a Claude process.
  std::vector<std::string> rollouts, transcripts;

  explicit Tree(const std::string& base) : root(base) {
    // Leftovers of an earlier run would make the symlink calls below throw.
    fs::remove_all(root);
    std::string proc = root + "/proc", home = root + "/home/me";
    std::string body = filler(40);
    for (int p = 0; p < kClaudeProjects; ++p) {
      std::string dir = home + "/.claude/projects/-work-p" + std::to_string(p);
      for (int t = 0; t < kTranscriptsPerProject; ++t) {
        std::string path = dir + "/" + std::to_string(p) + "-" + std::to_string(t) + ".jsonl";
        writeFile(path, body);
        if (p < kClaudeAgents) transcripts.push_back(path);
      }
    }
    for (int r = 0; r < kRollouts; ++r) {
      // Days run from 1 to 28 without padding: rollout 27 goes to day 28 and rollout 28 to day 1.
      std::string path = home + "/.codex/sessions/2025/01/" + std::to_string(1 + r % 28) + "/rollout-" +
                         std::to_string(r) + ".jsonl";
      // The first line ties the rollout to a folder. /work/c0 gets rollouts 0, 50, 100 and so on,
      // so each Codex process below has 100 candidates.
      writeFile(path, R"({"type":"session_meta","payload":{"id":"u)" + std::to_string(r) + R"(","cwd":"/work/c)" +
                          std::to_string(r % kCodexFolders) + R"("}})" "\n" + body);
      rollouts.push_back(path);
    }
    int pid = 100;
    auto addProc = [&](const std::vector<std::string>& argv, const std::string& cwd) {
      std::string dir = proc + "/" + std::to_string(pid);
      std::string cmd;
      // Each argument gets its own NUL, so {"claude", ""} becomes the name followed by two NULs.
      for (const auto& a : argv) cmd += a + std::string(1, '\0');
      writeFile(dir + "/cmdline", cmd);
      writeFile(dir + "/status", "Name:\tx\nPPid:\t1\n");
      writeFile(dir + "/environ", std::string("HOME=/home/me") + '\0');
      fs::create_directories(dir + "/fd");
      // Terminals repeat every 50 pids: 100 and 150 both get /dev/pts/0.
      fs::create_symlink("/dev/pts/" + std::to_string(pid % 50), dir + "/fd/0");
      fs::create_symlink(cwd, dir + "/cwd");
      fs::create_symlink("/usr/bin/x", dir + "/exe");
      ++pid;
    };
    for (int i = 0; i < kClaudeAgents; ++i) addProc({"claude", ""}, "/work/p" + std::to_string(i));
    for (int i = 0; i < kCodexAgents; ++i) addProc({"codex", ""}, "/work/c" + std::to_string(i));
    // Both OpenCode processes share one folder, as do both Hermes ones, unlike the Claude and
    // Codex processes with a folder each.
    for (int i = 0; i < kOpenCodeAgents; ++i) addProc({"opencode", ""}, "/work/o");
    for (int i = 0; i < kHermesAgents; ++i) addProc({"hermes", "--session", "s"}, "/work/h");
    while (pid < 100 + kProcesses) addProc({"/usr/bin/bash", "-l", ""}, "/work");
  }
  ~Tree() { fs::remove_all(root); }

  void use() const { useFakeRoot(root); }
};

}  // namespace benchtree
