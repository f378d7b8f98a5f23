/*
 * Puts a local time stamp before each message and hands the line to the installed sink, or to
 * standard error when there is none. One mutex covers both the sink and the writing.
 */
#include "common/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace common {
namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
LogSink& sink() {
  static LogSink s;
  return s;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal before any byte was written is no failure; other errors drop the rest of the
      // line.
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string LogPrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void LogLine(std::string_view message) {
  std::string line = LogPrefix();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // Held while the sink runs, so a sink must not call LogLine or SetLogSink itself.
  std::lock_guard lock(sinkMutex());
  if (sink()) {
    sink()(line);
    return;
  }
  // One write per line so concurrent lines never interleave.
  writeAll(STDERR_FILENO, line);
}

void FatalLine(std::string_view message) {
  LogLine(message);
  ::fsync(STDERR_FILENO);
  ::_exit(1);
}

LogSink SetLogSink(LogSink s) {
  std::lock_guard lock(sinkMutex());
  LogSink old = std::move(sink());
  sink() = std::move(s);
  return old;
}

}  // namespace common
