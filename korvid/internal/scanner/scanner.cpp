#include "korvid/internal/scanner/scanner.h"

#include <set>
#include <unordered_map>

#include "common/fsutil.h"
#include "common/utf8.h"

namespace korvid::scanner {

namespace {

bool startsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

bool isAgentProvider(const std::string& p) {
  return p == "claude" || p == "opencode" || p == "hermes" || p == "codex";
}

}  // namespace

std::string ProcessInfo::FindSessionFile() const {
  if (!SessionFile.empty()) return SessionFile;
  if (Provider == "claude") return findClaudeSessionInfo(PID, WorkDir, TmuxTarget, TmuxSocket).path;
  if (Provider == "codex") return findCodexSessionInfo(PID, WorkDir, TmuxTarget, TmuxSocket).path;
  if (Provider == "opencode") return findOpenCodeSessionInfo(PID, WorkDir).path;
  return {};
}

std::string ProcessInfo::AttachMode() const { return TmuxTarget.empty() ? "watcher" : "tmux"; }

bool ProcessInfo::AttachReadOnly() const { return !AttachReadOnlyReason().empty(); }

std::string ProcessInfo::AttachReadOnlyReason() const {
  if (!TmuxTarget.empty()) return {};
  if (Provider == "codex") return "no safe input route found for codex; use the original terminal to interact";
  if (Provider == "claude") {
    if (!Terminal.empty()) {
      return "no safe input route found (tmux pane not detected); use the original terminal to interact";
    }
    return "no controlling terminal found for Claude process; attach is observe-only";
  }
  if (Provider == "hermes") {
    return "no tmux pane found for hermes process; attach is observe-only (state.db history available)";
  }
  if (Provider == "opencode") {
    if (!SessionID.empty()) return {};
    return "no session ID available for OpenCode resume";
  }
  return "attached input routing is not supported for this provider";
}

std::string detectProvider(const std::string& cmd, const std::vector<std::string>& args) {
  std::string base = cmd;
  size_t slash = base.rfind('/');
  if (slash != std::string::npos) base = base.substr(slash + 1);
  if (startsWith(base, "claude")) return "claude";
  if (startsWith(base, "opencode")) return "opencode";
  if (startsWith(base, "hermes")) return "hermes";
  if (startsWith(base, "codex")) return "codex";
  if (base == "node" || base == "nodejs") {
    for (const auto& a : args) {
      if (common::utf8::ToLower(a).find("opencode") != std::string::npos) return "opencode";
    }
    return {};
  }
  if (base == "python" || base == "python3") {
    for (const auto& a : args) {
      std::string l = common::utf8::ToLower(a);
      if (l.find("hermes") != std::string::npos) return "hermes";
      if (l.find("claude") != std::string::npos) return "claude";
    }
    return {};
  }
  return {};
}

std::string normalizeTTY(const std::string& text) {
  std::string t(common::utf8::TrimSpace(text));
  if (t.empty() || t == "??") return {};
  if (startsWith(t, "/dev/")) return t;
  return "/dev/" + t;
}

std::pair<std::string, std::string> resolveTmuxTargetFromPaneList(const std::string& output, const std::string& tty) {
  std::string want = normalizeTTY(tty);
  if (want.empty()) return {};
  size_t i = 0;
  while (i < output.size()) {
    size_t nl = output.find('\n', i);
    if (nl == std::string::npos) nl = output.size();
    std::string_view line(output.data() + i, nl - i);
    i = nl + 1;
    if (common::utf8::TrimSpace(line).empty()) continue;
    std::vector<std::string> fields;
    size_t f = 0;
    while (true) {
      size_t tab = line.find('\t', f);
      fields.emplace_back(line.substr(f, tab == std::string_view::npos ? std::string_view::npos : tab - f));
      if (tab == std::string_view::npos) break;
      f = tab + 1;
    }
    if (fields.size() < 3) continue;
    if (normalizeTTY(fields[0]) != want) continue;
    std::string session(common::utf8::TrimSpace(fields[1]));
    std::string target(common::utf8::TrimSpace(fields[2]));
    if (target.empty()) continue;
    if (session.empty()) {
      size_t colon = target.find(':');
      if (colon != std::string::npos && colon > 0) session = target.substr(0, colon);
    }
    return {target, session};
  }
  return {};
}

std::vector<ProcessInfo> filterParentAgents(const std::vector<ProcessInfo>& list) {
  std::unordered_map<int, const ProcessInfo*> byPID;
  for (const auto& p : list) byPID.emplace(p.PID, &p);
  std::vector<ProcessInfo> out;
  for (const auto& p : list) {
    std::set<int> visited;
    bool nested = false;
    int pid = p.PPID;
    while (pid > 0 && visited.insert(pid).second) {
      auto it = byPID.find(pid);
      if (it == byPID.end()) break;
      if (isAgentProvider(it->second->Provider)) {
        nested = true;
        break;
      }
      pid = it->second->PPID;
    }
    if (!nested) out.push_back(p);
  }
  return out;
}

std::string hermesSessionIDFromArgs(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--session") {
      return i + 1 < args.size() ? std::string(common::utf8::TrimSpace(args[i + 1])) : std::string();
    }
    if (startsWith(args[i], "--session=")) return std::string(common::utf8::TrimSpace(args[i].substr(10)));
  }
  return {};
}

std::vector<ProcessInfo> finalizeProcessScan(std::vector<ProcessInfo> list, ScanContext* ctx) {
  std::vector<ProcessInfo> out = filterParentAgents(list);
  for (auto& p : out) {
    SessionInfo info;
    if (p.Provider == "claude") {
      info = findClaudeSessionInfo(p.PID, p.WorkDir, p.TmuxTarget, p.TmuxSocket);
    } else if (p.Provider == "opencode") {
      info = findOpenCodeSessionInfo(p.PID, p.WorkDir);
    } else if (p.Provider == "codex") {
      info = findCodexSessionInfo(p.PID, p.WorkDir, p.TmuxTarget, p.TmuxSocket, ctx);
    } else if (p.Provider == "hermes") {
      info.sessionID = hermesSessionIDFromArgs(p.Args);
    }
    p.SessionID = info.sessionID;
    p.SessionFile = info.path;
  }
  return out;
}

bool safeSessionID(const std::string& id) { return common::fs::SafePathElement(id); }

}  // namespace korvid::scanner
