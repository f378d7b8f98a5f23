#pragma once
// A large generated Claude transcript, and the process's resident memory.
#include <algorithm>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

namespace benchgen {

constexpr size_t kHugeLineBytes = 4u << 20;  // a few multi-megabyte tool results
constexpr size_t kHugeEvery = 50u << 20;     // one of them every 50 MB

struct GeneratedTranscript {
  size_t bytes = 0;
  size_t largestLine = 0;
  size_t resultBytes = 0;  // of the tool results' text
};

inline std::string jsonText(size_t n, std::mt19937& rng) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz     ABCDEFGHIJ0123456789.,;:-_/";
  std::string s;
  s.reserve(n + n / 40);
  for (size_t i = 0; i < n; ++i) {
    if (i % 80 == 79) {
      s += "\\n";
    } else {
      s.push_back(kAlphabet[rng() % (sizeof(kAlphabet) - 1)]);
    }
  }
  return s;
}

// The sizes of a turn's parts.
struct TranscriptShape {
  size_t answerBytes = 1200;
  size_t resultMinBytes = 20000;
  size_t resultSpreadBytes = 180000;  // a result is min + [0, spread) bytes
};

// Writes a transcript of about `target` bytes: turns of a user message, an answer, a Bash call with
// its (large) result and a Read call; a multi-megabyte result every 50 MB.
inline GeneratedTranscript generateTranscript(const std::string& path, size_t target, TranscriptShape shape = {}) {
  GeneratedTranscript g;
  std::mt19937 rng(42);
  std::ofstream out(path, std::ios::binary);
  size_t written = 0, nextHuge = kHugeEvery / 2;
  int turn = 0;
  auto put = [&](const std::string& line) {
    out << line << '\n';
    written += line.size() + 1;
    g.largestLine = std::max(g.largestLine, line.size() + 1);
  };
  while (written < target) {
    ++turn;
    put(fmt::format(R"({{"type":"user","message":{{"role":"user","content":"{}"}},"uuid":"u{}","timestamp":"2025-01-01T00:00:00Z"}})",
                    jsonText(200, rng), turn));
    put(fmt::format(R"({{"type":"assistant","message":{{"id":"m{}","role":"assistant","content":[{{"type":"text","text":"{}"}}],"stop_reason":null}}}})",
                    turn, jsonText(shape.answerBytes, rng)));
    put(fmt::format(R"({{"type":"assistant","message":{{"id":"m{}","role":"assistant","content":[{{"type":"tool_use","id":"toolu_{}","name":"Bash","input":{{"command":"{}","description":"run"}}}}],"stop_reason":null}}}})",
                    turn, turn, jsonText(120, rng)));
    size_t resultBytes = shape.resultMinBytes + rng() % shape.resultSpreadBytes;
    if (written >= nextHuge) {
      resultBytes = kHugeLineBytes;
      nextHuge += kHugeEvery;
    }
    g.resultBytes += resultBytes;
    put(fmt::format(R"({{"type":"user","message":{{"role":"user","content":[{{"type":"tool_result","tool_use_id":"toolu_{}","content":"{}"}}]}},"toolUseResult":{{"stdout":"x"}}}})",
                    turn, jsonText(resultBytes, rng)));
    put(fmt::format(R"({{"type":"assistant","message":{{"id":"n{}","role":"assistant","content":[{{"type":"tool_use","id":"toolu_r{}","name":"Read","input":{{"file_path":"/w/src/f{}.go","offset":{},"limit":2000}}}}],"stop_reason":"tool_use"}}}})",
                    turn, turn, turn, turn * 10));
    put(R"({"type":"system","subtype":"turn_duration","durationMs":1234})");
  }
  g.bytes = written;
  return g;
}

// Peak resident memory since the last reset, in bytes.
inline size_t peakRSS() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}
inline size_t currentRSS() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}
inline void resetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }


}  // namespace benchgen
