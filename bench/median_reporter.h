#pragma once
// Console reporter that also keeps each benchmark's median real and CPU time (in its display
// unit), so a program can print ratios to its baseline after the run. Use with Repetitions(n).
// On a loaded machine the CPU time of single-threaded work is the steadier of the two.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        medians[r.run_name.function_name] = r.GetAdjustedRealTime();
        cpuMedians[r.run_name.function_name] = r.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
  std::map<std::string, double> cpuMedians;
};

// One line per benchmark: "<name>: median <v> <what>, <ratio>x raw" against the baseline's median.
inline void PrintRatios(MedianReporter& rep, const char* baseline, std::initializer_list<const char*> names,
                        int precision, const char* what) {
  double base = rep.medians[baseline];
  for (const char* name : names) {
    double v = rep.medians[name];
    std::printf("%s: median %.*f %s, %.2fx raw\n", name, precision, v, what, base > 0 ? v / base : 0);
  }
}
