#pragma once
// Fixtures for the scanner's tests: temporary folders, files and a fake /proc tree.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/log_capture.h"
#include "common/temp_dir_testing.h"
#include "korvid/internal/scanner/env.h"

namespace korvid::scanner::testing {

class TempDir : public common::testing::TempDir {
 public:
  TempDir() : common::testing::TempDir("korv-scanner") {}
  std::string operator/(const std::string& rel) const { return file(rel); }
};

inline void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Sets a file's modification time to `secs` after the epoch.
inline void SetMTime(const std::string& path, int64_t secs) {
  struct timespec ts[2] = {{secs, 0}, {secs, 0}};
  utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

inline void Symlink(const std::string& target, const std::string& link) {
  std::filesystem::create_directories(std::filesystem::path(link).parent_path());
  std::filesystem::remove(link);
  std::filesystem::create_symlink(target, link);
}

// One process of a fake /proc: what the scanner reads of it.
struct FakeProcess {
  int pid = 0;
  std::vector<std::string> argv;  // joined with NUL, each piece followed by NUL
  std::string cwd;                // empty: no link
  std::string exe;
  std::string fd0;                // empty: no link
  int ppid = -1;                  // -1: no status file
  std::string name = "x";         // the status file's Name
  std::vector<std::string> environ;
  std::vector<std::string> fds;   // further fd link targets (fd/3, fd/4, ...)
  bool noFdDir = false;
};

inline void AddProcess(const std::string& procRoot, const FakeProcess& p) {
  std::string dir = procRoot + "/" + std::to_string(p.pid);
  std::filesystem::create_directories(dir);
  std::string cmd;
  for (const auto& a : p.argv) cmd += a + std::string(1, '\0');
  WriteFile(dir + "/cmdline", cmd);
  if (!p.cwd.empty()) Symlink(p.cwd, dir + "/cwd");
  if (!p.exe.empty()) Symlink(p.exe, dir + "/exe");
  if (p.ppid >= 0) WriteFile(dir + "/status", "Name:\t" + p.name + "\nState:\tS (sleeping)\nPPid:\t" + std::to_string(p.ppid) + "\n");
  std::string env;
  for (const auto& e : p.environ) env += e + std::string(1, '\0');
  if (!p.environ.empty()) WriteFile(dir + "/environ", env);
  if (!p.noFdDir) {
    std::filesystem::create_directories(dir + "/fd");
    if (!p.fd0.empty()) Symlink(p.fd0, dir + "/fd/0");
    for (size_t i = 0; i < p.fds.size(); ++i) Symlink(p.fds[i], dir + "/fd/" + std::to_string(3 + i));
  }
}

using LogCapture = common::LogCapture;

// Stands in for tmux and lsof: records every call; `answer` gives the output of a call that
// succeeds, none for one that fails.
struct RecordingRunner {
  std::function<std::optional<std::string>(const std::vector<std::string>& argv)> answer;
  std::vector<std::vector<std::string>> calls;
  std::mutex mu;

  common::exec::Runner fn() {
    return [this](const std::vector<std::string>& argv, const common::exec::Options&) {
      std::optional<std::string> out;
      {
        std::lock_guard lk(mu);
        calls.push_back(argv);
        if (answer) out = answer(argv);
      }
      common::exec::RunResult r;
      if (out) {
        r.output.out = *out;
      } else {
        r.output.exitCode = 1;
        r.error = common::Error::New("exit status 1");
      }
      return r;
    };
  }
  // Calls whose arguments hold `word` (and `socket` after -S, when given).
  int count(const std::string& word, const std::optional<std::string>& socket = std::nullopt) {
    std::lock_guard lk(mu);
    int n = 0;
    for (const auto& c : calls) {
      std::string s = c.size() > 2 && c[1] == "-S" ? c[2] : "";
      if (socket && s != *socket) continue;
      for (const auto& a : c) n += a == word;
    }
    return n;
  }
};

// A settable clock for the caches. Each clock starts an hour after the one made before it, so
// what an earlier test (or an earlier repetition) left in the module-wide caches has expired.
struct FakeClock {
  common::SysTime t = start();
  static common::SysTime start() {
    static std::atomic<int64_t> made{0};
    return common::SysTime(std::chrono::seconds(1700000000) + std::chrono::hours(made++));
  }
  std::function<common::SysTime()> fn() {
    return [this] { return t; };
  }
};

}  // namespace korvid::scanner::testing
