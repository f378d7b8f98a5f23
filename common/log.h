#pragma once
// One logger for the process: local "YYYY/MM/DD HH:MM:SS " prefix, standard error, no levels.
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace common {

void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Logs one line, flushes and ends the process with status 1 without running clean-ups.
[[noreturn]] void FatalLine(std::string_view message);

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  FatalLine(fmt::format(f, std::forward<Args>(args)...));
}

// Tests capture log lines (each with its prefix and line break); an empty function restores
// standard error. Returns the previous sink.
using LogSink = std::function<void(std::string_view line)>;
LogSink SetLogSink(LogSink sink);

// The prefix for a given moment, for tests.
std::string LogPrefix();

}  // namespace common
