#pragma once
// For the black-box tests: what a sanitizer (address, undefined behaviour, thread) wrote to the
// log of a program under test.
#include <sstream>
#include <string>
#include <vector>

namespace testutil {

// The lines of `log` that a sanitizer wrote.
inline std::vector<std::string> SanitizerReports(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("runtime error:") != std::string::npos || line.find("Sanitizer") != std::string::npos ||
        line.find("SUMMARY:") != std::string::npos) {
      out.push_back(line);
    }
  }
  return out;
}

}  // namespace testutil
