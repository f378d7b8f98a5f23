#pragma once
// CPU time of the calling thread, for benchmarks that print it beside a baseline's.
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

// Runs `fn`, adding the calling thread's CPU time to `into`.
template <class F>
bool WithCpu(double& into, F fn) {
  double t0 = ThreadCpuMs();
  bool ok = fn();
  into += ThreadCpuMs() - t0;
  return ok;
}
