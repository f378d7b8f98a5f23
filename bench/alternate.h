#pragma once
// Benchmarks that weigh our work against a baseline on a shared machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "bench/latency.h"

// Each round runs the baseline and the measured work back to back, so that both see the same
// load; the order swaps every round. Either returning false ends the run with an error.
template <class Base, class Measured>
void Alternate(benchmark::State& state, Base base, Measured measured) {
  bool swap = false;
  for (auto _ : state) {
    if (!(swap ? measured() && base() : base() && measured())) {
      state.SkipWithError("a call failed");
      break;
    }
    swap = !swap;
  }
}

// The times of each side's rounds, in milliseconds.
struct Pair {
  std::vector<double> base, ours;
  // Ours over the baseline, median to median: a load swing during a few rounds cannot decide it.
  double ratio() const {
    double b = Percentile(base, 0.5);
    return b > 0 ? Percentile(ours, 0.5) / b : 0;
  }
};

// Alternate, timing each side of every round into `pair`.
template <class Base, class Ours>
void AlternateTimed(benchmark::State& state, Pair& pair, Base base, Ours ours) {
  auto timed = [](auto& fn, std::vector<double>& into) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = fn();
    into.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    return ok;
  };
  Alternate(state, [&] { return timed(base, pair.base); }, [&] { return timed(ours, pair.ours); });
}
