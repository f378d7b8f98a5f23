#pragma once
// Helpers shared by the transcript-watcher tests: a temporary home, files to append to, an
// event sink to wait on, and a real child process that holds files open.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/fsutil.h"
#include "korvid/internal/scanner/env.h"
#include "korvid/internal/watcher/watcher.h"

namespace korvid::watcher::testutil {

using namespace std::chrono_literals;

// A fresh folder used as the home directory of the lookups; removed afterwards.
class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/korv-watch-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    scanner::Environment env;
    env.home = dir_;
    scoped_ = std::make_unique<scanner::ScopedEnvironment>(std::move(env));
  }
  ~TempHome() {
    scoped_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

 private:
  std::string dir_;
  std::unique_ptr<scanner::ScopedEnvironment> scoped_;
};

inline void writeFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_TRUE(common::fs::WriteFileAtomic(path, data, 0644).ok());
}

inline void appendFile(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

// Sets a file's modification time to `ago` before now.
inline void ageFile(const std::string& path, std::chrono::seconds ago) {
  auto t = std::chrono::system_clock::now() - ago;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  struct timespec ts[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

inline std::string userLine(const std::string& text) {
  return R"({"type":"user","message":{"role":"user","content":")" + text + "\"}}\n";
}

inline std::vector<std::string> eventTexts(const std::vector<ConversationEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Text);
  return out;
}

// "<role>|<text>|<status>" of each event.
inline std::vector<std::string> eventRows(const std::vector<ConversationEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    out.push_back(e.Role + "|" + e.Text + "|" + (e.StatusChange ? std::string(AgentStatusText(*e.StatusChange)) : ""));
  }
  return out;
}

// eventRows with every other field the receiver reads.
inline std::vector<std::string> fullRows(const std::vector<ConversationEvent>& events) {
  std::vector<std::string> out = eventRows(events);
  for (size_t i = 0; i < events.size(); ++i) {
    const ConversationEvent& e = events[i];
    out[i] += "|" + e.Kind + "|" + e.ToolName + "|" + e.ToolSummary + "|" + e.ToolUseName + "|" + e.ToolUseID + "|" +
              e.ToolUseInput + "|" + e.MsgID;
    if (e.PermissionPrompt) out[i] += *e.PermissionPrompt ? "|prompt up" : "|prompt gone";
  }
  return out;
}

// The real CLIs' files of the fixtures whose path holds one of `parts`.
inline std::vector<std::string> realFiles(std::initializer_list<std::string_view> parts) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(KORV_SOURCE_DIR "/tests/fixtures/real")) {
    std::string p = e.path().string();
    if (!e.is_regular_file() || !p.ends_with(".jsonl")) continue;
    for (std::string_view part : parts) {
      if (p.find(part) != std::string::npos) {
        out.push_back(p);
        break;
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Collects events from the watcher's task and lets the test wait for a count.
class EventSink {
 public:
  EventCallback callback() {
    return [this](ConversationEvent ev) {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(ev));
      cv_.notify_all();
    };
  }
  // Waits until at least n events arrived; false when they do not come at all.
  bool waitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return events_.size() >= n; });
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mu_);
    return eventTexts(events_);
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  std::vector<std::string> rows() {
    std::lock_guard lock(mu_);
    return eventRows(events_);
  }
  std::vector<ConversationEvent> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ConversationEvent> events_;
};

// A python3 child that opens and closes files when told to, like a CLI holding its session
// files; killed and reaped when the object goes.
class FileHolder {
 public:
  FileHolder() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const char* script =
          "import sys\n"
          "held = {}\n"
          "for line in sys.stdin:\n"
          "    op, path = line.rstrip('\\n').split(' ', 1)\n"
          "    if op == 'open': held[path] = open(path)\n"
          "    else: held.pop(path).close()\n"
          "    print('ok', flush=True)\n";
      ::execl("/usr/bin/python3", "python3", "-c", script, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
  }
  ~FileHolder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (toChild_ >= 0) ::close(toChild_);
    if (fromChild_ >= 0) ::close(fromChild_);
  }
  int pid() const { return pid_; }
  bool open(const std::string& path) { return command("open " + path); }
  bool close(const std::string& path) { return command("close " + path); }

 private:
  bool command(const std::string& cmd) {
    std::string line = cmd + "\n";
    if (::write(toChild_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    char buf[3];
    size_t got = 0;
    while (got < sizeof buf) {
      ssize_t n = ::read(fromChild_, buf + got, sizeof buf - got);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return std::string(buf, 3) == "ok\n";
  }
  int pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
};

}  // namespace korvid::watcher::testutil
