#pragma once
// CPU time of the calling thread or process, for benchmarks that print it beside a baseline's.
#include <time.h>

inline double ThreadCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The baseline's and our CPU milliseconds, summed over the rounds.
struct CpuPair {
  double base = 0, ours = 0;
};

// The whole process's CPU time, for work that several threads of ours share.
inline double ProcessCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Runs `fn`, adding the CPU time that `cpuMs` counts (the calling thread's unless told) to `into`.
template <class F>
bool WithCpu(double& into, F fn, double (*cpuMs)() = ThreadCpuMs) {
  double t0 = cpuMs();
  bool ok = fn();
  into += cpuMs() - t0;
  return ok;
}
