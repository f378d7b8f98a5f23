#pragma once
// CPU time (user + system, every thread) of this whole process and, where the benchmark's server
// is another process, of that one too: CPU per call counts all the work a call causes, not only
// the caller's thread, so a hand-off to another thread or process cannot hide its cost.
#include <sys/resource.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>

inline double ProcessCpuMs() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto ms = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

// The CPU clock of another process of ours (nanosecond resolution, unlike /proc/<pid>/stat's
// clock ticks); 0 when it cannot be read.
inline double OtherProcessCpuMs(pid_t pid) {
  clockid_t clk;
  timespec ts{};
  if (pid <= 0 || ::clock_getcpuclockid(pid, &clk) != 0 || ::clock_gettime(clk, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// This process plus the server process `other` (none when 0).
inline double CpuMs(pid_t other = 0) { return ProcessCpuMs() + (other > 0 ? OtherProcessCpuMs(other) : 0); }

// CPU milliseconds and calls of one side of a comparison, summed over its rounds.
struct CpuPerCall {
  double ms = 0;
  size_t calls = 0;
  double us() const { return calls > 0 ? ms * 1e3 / static_cast<double>(calls) : 0; }
};

// Runs `fn`, which makes `calls` calls, adding the CPU time they cost to `into`.
template <class F>
bool CountCpu(CpuPerCall& into, size_t calls, pid_t other, F fn) {
  double t0 = CpuMs(other);
  bool ok = fn();
  into.ms += CpuMs(other) - t0;
  into.calls += calls;
  return ok;
}
