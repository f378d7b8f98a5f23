/*
 * Installs the korvid executable on a node: a plan of steps is built as plain data, then run in
 * order through one SSH client. mkdir and exec steps carry a finished, quoted command, while
 * upload and config steps carry the raw path, which is quoted when the step runs. The old daemon
 * is stopped and awaited before its files change, and the new one starts last. The first error
 * ends the run, and the steps already done stay done.
 */
#include "korvane/internal/deployer/deployer.h"

#include <fmt/format.h>

#include "common/fsutil.h"
#include "common/gofmt.h"
#include "common/json.h"

namespace korvane::deployer {

namespace fs = common::fs;
namespace json = common::json;
using common::Error;

namespace {

constexpr size_t kMaxRemoteConfig = 4 << 20;  // bytes of ~/.korvid/config.json read back
constexpr const char* kDaemonConfig = "~/.korvid/config.json";

}  // namespace

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so the string is closed, an escaped quote added
    // and the string opened again: a'b becomes 'a'\''b'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string startCommand(const std::string& bin) {
  // Input is /dev/null and output a file, so the daemon holds none of the session's streams and
  // the command can return while it runs.
  return "if command -v setsid >/dev/null 2>&1; then setsid " + bin +
         " start >/tmp/korvid.log 2>&1 < /dev/null & else nohup " + bin + " start >/tmp/korvid.log 2>&1 < /dev/null & fi";
}

// The pattern [k]orvid matches "korvid" but not its own text, so the shell carrying this command
// is not killed by it. pkill exits non-zero when nothing matches, and `|| true` keeps that from
// ending the deployment.
std::string stopDaemonsCommand() { return "pkill -u \"$(id -u)\" -f '[k]orvid start' 2>/dev/null || true"; }

// Signal 0 only asks whether a match is left. Where sleep refuses 0.1, a pass lasts one second and
// adds 9 + 1 to n, so 100 is reached after 10 passes. Running out of time is no error: the plan
// goes on.
std::string awaitStoppedDaemonsCommand() {
  // Tenths of a second: a daemon ends within moments of the signal. A sleep that takes whole
  // seconds only still keeps the bound at 10 s.
  return "n=0; while [ $n -lt 100 ] && pkill -0 -u \"$(id -u)\" -f '[k]orvid start' 2>/dev/null; do "
         "sleep 0.1 2>/dev/null || { sleep 1; n=$((n+9)); }; n=$((n+1)); done";
}

std::string shellCommandPath(const std::string& path) {
  // Double quotes still expand the variable but keep a home with a blank in one word. A name such
  // as ~x/y matches no form here and stays literal.
  if (path == "~" || path == "$HOME") return "\"$HOME\"";
  for (std::string_view home : {"~/", "$HOME/"}) {
    if (path.rfind(home, 0) == 0) return "\"$HOME\"/" + shellQuote(std::string_view(path).substr(home.size()));
  }
  return shellQuote(path);
}

std::vector<Step> PlanStepsWithToken(const std::string& dir, const std::string& executable, const std::string& token,
                                     int korvidPort) {
  std::string bin = fs::CleanJoin(dir, "korvid");
  std::string next = fs::CleanJoin(dir, "korvid.new");
  std::string conf = fs::CleanJoin(dir, "config.json");
  std::string wBin = shellCommandPath(bin);
  std::vector<Step> steps;
  steps.push_back({"mkdir", "mkdir -p " + shellCommandPath(dir), dir, "", 0});
  steps.push_back({"exec", stopDaemonsCommand(), "", "", 0});
  steps.push_back({"exec", awaitStoppedDaemonsCommand(), "", "", 0});
  // Without a token neither configuration file is touched, and korvidPort has no effect.
  if (!token.empty()) {
    // JSON quoting: the token arrives intact whatever characters it holds.
    std::string body = fmt::format("{{\"port\": {}, \"token\": {}}}\n", korvidPort, json::Quote(token));
    steps.push_back({"upload", "", conf, body, 0600});
    json::Object set;
    set["port"] = korvidPort;
    set["token"] = token;
    steps.push_back({"config", "", kDaemonConfig, json::Marshal(set, json::KeyOrder::AsInserted), 0600});
  }
  // Sent under a second name and then renamed over the old one, so an interrupted upload never
  // leaves a partial file as korvid.
  steps.push_back({"upload", "", next, executable, 0755});
  steps.push_back({"exec", "mv -f " + shellCommandPath(next) + " " + wBin, "", "", 0});
  steps.push_back({"exec", "chmod +x " + wBin, "", "", 0});
  // The exit status is dropped, so an executable that cannot run does not end the plan here.
  steps.push_back({"exec", wBin + " version || true", "", "", 0});
  steps.push_back({"exec", startCommand(wBin), "", "", 0});
  return steps;
}

Error Deployer::DeployWithToken(const std::string& dir, const std::string& executable, const std::string& token,
                                int korvidPort) {
  for (const Step& s : PlanStepsWithToken(dir, executable, token, korvidPort)) {
    if (Error e = execStep(s)) {
      // Upload and config steps have no command, so their message shows empty quotes, as in: step
      // config "": parse ...
      return Error::WithCause(e, fmt::format("step {} {}: {}", s.Kind, common::gofmt::Quote(s.Command), e.Message()));
    }
  }
  return {};
}

Error Deployer::execStep(const Step& step) {
  if (step.Kind == "mkdir" || step.Kind == "exec") return runCommand(step.Command).err;
  if (step.Kind == "upload") return scpUpload(step.Path, step.Data, step.Mode);
  if (step.Kind == "config") return mergeConfig(step);
  return common::Errorf("unknown step kind: {}", step.Kind);
}

CommandResult Deployer::runCommand(const std::string& command) { return client_.Run(command); }

namespace {

// The scp sink writing `path`, and what it reads: the file's header, its bytes, a final NUL.
// The sink keeps the mode of a file it overwrites, so an owner-only file is made anew.
std::string sinkCommand(const std::string& path, int mode) {
  std::string sink = "scp -t " + shellCommandPath(fs::Dir(path));
  // Tests for group and other bits: 0600 & 077 is 0, so the old file goes first; 0755 & 077 is
  // 055, so it stays.
  if ((mode & 077) == 0) return "rm -f " + shellCommandPath(path) + " && " + sink;
  return sink;
}

std::string sinkInput(const std::string& path, const std::string& data, int mode) {
  // Three bytes for config.json at 0600 give the line "C0600 3 config.json". The folder is not in
  // it, being the sink's argument.
  std::string header = fmt::format("C{:04o} {} {}\n", mode, data.size(), fs::Base(path));
  std::string stream;
  stream.reserve(header.size() + data.size() + 1);
  stream += header;
  stream += data;
  stream.push_back('\0');
  return stream;
}

}  // namespace

Error Deployer::scpUpload(const std::string& path, const std::string& data, int mode) {
  // Success is the sink's exit status; its acknowledgements are not read.
  return client_.Run(sinkCommand(path, mode), sinkInput(path, data, mode), 0).err;
}

Error Deployer::mergeConfig(const Step& step) {
  std::string w = shellCommandPath(step.Path);
  // A missing file prints nothing and succeeds, so it reads as an empty one. One byte past the
  // limit is requested so that a larger file is noticed and not parsed cut short.
  auto current = client_.Run("if [ -e " + w + " ]; then cat " + w + "; fi", "", kMaxRemoteConfig + 1);
  if (current.err) return common::Wrapf(current.err, "read {}", step.Path);
  if (current.out.size() > kMaxRemoteConfig) return common::Errorf("read {}: larger than 4 MiB", step.Path);
  json::Object obj;
  if (current.out.find_first_not_of(" \t\r\n") != std::string::npos) {
    auto parsed = json::ParseObject(current.out);
    // Returning before anything is written leaves an unparsable file on the node as it was.
    if (!parsed.ok()) return common::Wrapf(parsed.error(), "parse {}", step.Path);
    obj = std::move(*parsed);
  }
  auto set = json::ParseObject(step.Data);
  if (!set.ok()) return set.error();
  // Members not named in the step keep their values, and named ones are replaced.
  for (const auto& m : *set) obj[m.key()] = m.value();
  std::string body = json::MarshalIndent(obj) + "\n";
  std::string dir = fs::Dir(step.Path);
  // In the same folder as the target, so that mv is a rename within one file system and readers
  // see the old file or the new one.
  std::string tmp = fs::Join(dir, ".config.json.korvane-new");
  // One command: every command is round trips to the node.
  return client_
      .Run("umask 077 && mkdir -p " + shellCommandPath(dir) + " && " + sinkCommand(tmp, step.Mode) + " && mv -f " +
               shellCommandPath(tmp) + " " + w + " && chmod 600 " + w,
           sinkInput(tmp, body, step.Mode), 0)
      .err;
}

}  // namespace korvane::deployer
