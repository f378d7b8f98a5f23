#pragma once
// Benchmarks that weigh our work against a baseline on a shared machine.
#include <benchmark/benchmark.h>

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
