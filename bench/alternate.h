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
  // Ours over the baseline: the median of the rounds' ratios, each taken between two runs that saw
  // the same load, so a load swing during a few rounds cannot decide it.
  double ratio() const {
    std::vector<double> r;
    for (size_t i = 0; i < base.size() && i < ours.size(); ++i) {
      if (base[i] > 0) r.push_back(ours[i] / base[i]);
    }
    return r.empty() ? 0 : Percentile(r, 0.5);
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
