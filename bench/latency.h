#pragma once
// Latency samples of benchmarks that time each round trip themselves.
#include <algorithm>
#include <cstddef>
#include <vector>

// The p-quantile (0..1) of the samples; 0 for none.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}
