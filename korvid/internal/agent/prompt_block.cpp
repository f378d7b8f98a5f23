#include "korvid/internal/agent/prompt_block.h"

#include <cctype>
#include <vector>

namespace korvid::agent {

namespace {

// Lines a dialog's footer may hold below its options.
constexpr int kMaxFooterLines = 2;
// How far above its options a prompt's question may stand (Codex shows the command between).
constexpr size_t kMaxQuestionDistance = 12;
// How far above the question the rule that opens the dialog may stand.
constexpr size_t kMaxHeaderLines = 12;

// Markers a UI puts before the selected option.
constexpr std::string_view kSelectionMarks[] = {"\u276f", "\u203a", ">"};
constexpr std::string_view kRule = "\u2500";

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The option's number when the line is "[mark] N. text"; `marked` tells whether it is selected.
std::optional<int> optionNumber(std::string_view line, bool& marked) {
  std::string_view s = trimLeft(line);
  marked = false;
  for (std::string_view m : kSelectionMarks) {
    if (s.starts_with(m)) {
      marked = true;
      s = trimLeft(s.substr(m.size()));
      break;
    }
  }
  size_t digits = 0;
  while (digits < s.size() && digits < 3 && std::isdigit(static_cast<unsigned char>(s[digits]))) ++digits;
  if (digits == 0 || digits >= s.size() || s[digits] != '.') return std::nullopt;
  if (digits + 1 < s.size() && s[digits + 1] != ' ') return std::nullopt;
  return std::stoi(std::string(s.substr(0, digits)));
}

bool isRule(std::string_view line) {
  std::string_view s = trimLeft(line);
  if (s.size() < 10 * kRule.size()) return false;
  for (size_t i = 0; i < s.size(); i += kRule.size()) {
    if (s.substr(i, kRule.size()) != kRule) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> PromptBlock(std::string_view screen) {
  std::vector<std::string_view> lines;
  for (size_t at = 0; at <= screen.size();) {
    size_t nl = screen.find('\n', at);
    if (nl == std::string_view::npos) nl = screen.size();
    lines.push_back(trimRight(screen.substr(at, nl - at)));
    at = nl + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();

  // The last option, with at most a short footer below it.
  size_t last = lines.size();
  int footer = 0;
  bool marked = false;
  for (size_t i = lines.size(); i > 0; --i) {
    if (optionNumber(lines[i - 1], marked)) {
      last = i - 1;
      break;
    }
    if (!lines[i - 1].empty() && ++footer > kMaxFooterLines) return std::nullopt;
  }
  if (last == lines.size()) return std::nullopt;

  // The options, numbered down from the last to 1, exactly one of them selected; an option
  // too long for the screen goes on in indented lines.
  size_t first = last;
  int expect = -1, selected = 0;
  for (size_t i = last + 1; i > 0; --i) {
    std::string_view l = lines[i - 1];
    std::optional<int> n = optionNumber(l, marked);
    if (!n) {
      if (!l.empty() && l.front() == ' ' && expect >= 1) continue;  // a wrapped option
      break;
    }
    if (expect != -1 && *n != expect) break;
    selected += marked ? 1 : 0;
    first = i - 1;
    expect = *n - 1;
    if (*n == 1) break;
  }
  if (expect != 0 || selected != 1 || first == last) return std::nullopt;

  // The question above them.
  size_t question = first;
  for (size_t i = first; i > 0 && first - (i - 1) <= kMaxQuestionDistance; --i) {
    if (lines[i - 1].ends_with("?")) {
      question = i - 1;
      break;
    }
  }
  if (question == first) return std::nullopt;
  // Its header above it (what is asked about), from the rule that opens the dialog, or else
  // from the blank line before it.
  size_t start = question;
  for (size_t i = question; i > 0 && question - (i - 1) <= kMaxHeaderLines; --i) {
    if (isRule(lines[i - 1])) {
      start = i - 1;
      break;
    }
  }
  if (start == question) {
    while (start > 0 && question - (start - 1) <= kMaxHeaderLines && !lines[start - 1].empty()) --start;
  }
  std::string block;
  for (size_t i = start; i <= last; ++i) {
    block.append(lines[i]);
    block.push_back('\n');
  }
  return block;
}

}  // namespace korvid::agent
