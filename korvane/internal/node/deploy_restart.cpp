// The node manager's remote operations: installing korvid over SSH and restarting it there.
#include <cstdlib>

#include "common/exec.h"
#include "common/fsutil.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "korvane/internal/deployer/deployer.h"
#include "korvane/internal/deployer/ssh_client.h"
#include "korvane/internal/node/manager.h"
#include "korvane/internal/tunnel/tunnel.h"

namespace korvane::node {

namespace fs = common::fs;
using common::Error;

namespace {

// Ends a node's maintenance claim on every way out.
struct MaintenanceClaim {
  // Make one only after TryBeginMaintenance has returned true; otherwise it would end a claim held
  // by another operation. The caller's shared pointer is declared earlier, so the node outlives
  // this reference.
  Node& n;
  ~MaintenanceClaim() { n.EndMaintenance(); }
};

Error busy(const std::string& id) { return common::Errorf("node {} busy", common::gofmt::Quote(id)); }

// Both bounds are inclusive, hence the + 1: " ab\n" gives a = 1 and b = 2, so two characters are
// kept. Text of nothing but white space becomes empty.
std::string trimmed(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n\v\f");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(a, b - a + 1);
}

}  // namespace

// An unknown or busy node is reported to the caller only. SetError runs just for a deploy that
// held the claim, so a refused call does not disturb the status of the operation in progress.
Error Manager::Deploy(const std::string& id, const std::string& remoteDir) {
  auto n = registry_.Get(id);
  if (!n) return NotFound(id);
  if (!n->TryBeginMaintenance()) return busy(id);
  MaintenanceClaim claim{*n};
  Error e = deploy(n, remoteDir);
  if (e) n->SetError(e);
  return e;
}

// Needs the maintenance claim taken by Deploy. Local checks come first, then the network, so a
// missing binary or a bad key fails before the host is contacted. On success the status stays at
// Deploying until something else, such as Connect, changes it.
Error Manager::deploy(const std::shared_ptr<Node>& n, const std::string& remoteDir) {
  // The daemon client stays: the installer stops the daemon and the client's link drops.
  if (!n->IsLocal()) n->SetStatus(Status::Deploying);
  std::string exe = KorvidBinary();
  if (exe.empty()) return Error::New("no korvid binary embedded");
  const char* user = std::getenv("USER");
  std::string login = user && *user ? user : "root";
  std::string keyPath = tunnel::resolveSSHKeyPath(n->SSHKeyPath);
  auto key = fs::ReadFile(keyPath);
  if (!key.ok()) return common::Wrapf(key.error(), "read ssh key");
  // Parsing before dialing lets a malformed key be reported as such and not as a failed
  // connection.
  if (Error e = deployer::SSHClient::ParseKey(*key)) return common::Wrapf(e, "parse ssh key");
  deployer::DialConfig cfg;
  cfg.host = n->Host;
  cfg.port = n->SSHPort > 0 ? n->SSHPort : 22;
  cfg.user = login;
  cfg.privateKey = *key;
  cfg.knownHostsPath = fs::Join(fs::HomeDir(), ".ssh/known_hosts");
  auto client = deployer::SSHClient::Dial(cfg);
  if (!client.ok()) return common::Wrapf(client.error(), "ssh connect");
  deployer::Deployer d(**client);
  // The result is held back until the client is closed, so the connection ends on failure as well.
  Error e = d.DeployWithToken(remoteDir, exe, n->Token, n->KorvidPort);
  (*client)->Close();
  if (e) return common::Wrapf(e, "deploy");
  return {};
}

Error Manager::Restart(const std::string& id, const std::string& remoteDir) {
  auto n = registry_.Get(id);
  if (!n) return NotFound(id);
  if (!n->TryBeginMaintenance()) return busy(id);
  MaintenanceClaim claim{*n};
  return restart(n, remoteDir);
}

// Both links are dropped before the remote command stops the daemon they lead to, and a new
// connection is made only after that command succeeds. Either failure is recorded on the node as
// well as returned.
Error Manager::restart(const std::shared_ptr<Node>& n, const std::string& remoteDir) {
  if (!n->IsLocal()) n->SetStatus(Status::Deploying);
  proxyMgr_->Disconnect(*n);
  tunnelMgr_.Disconnect(*n);
  if (Error e = restartRemoteNode(*n, remoteDir)) {
    n->SetError(e);
    return e;
  }
  if (Error e = ConnectStartedDaemon(n->ID)) {
    e = common::Wrapf(e, "reconnect after restart");
    n->SetError(e);
    return e;
  }
  return {};
}

// The wait before attempt k is k - 1 steps: with a step of 100 ms the attempts are preceded by 0,
// 100 and 200 ms, and so on. The node is looked up again after each sleep because it may be gone
// by then. If no attempt succeeds, the error of the last one is returned.
Error Manager::ConnectStartedDaemon(const std::string& id) {
  Error last;
  for (int k = 1; k <= opts_.restartReconnects; ++k) {
    std::this_thread::sleep_for(opts_.restartReconnectStep * (k - 1));
    if (!registry_.Get(id)) return NotFound(id);  // removed meanwhile
    last = Connect(id);
    if (!last) return {};
  }
  return last;
}

Error Manager::restartRemoteNode(const Node& n, const std::string& remoteDir) {
  if (n.IsLocal()) return Error::New("local node restart is not supported");
  std::vector<std::string> argv = {opts_.sshProgram};
  for (auto& a : sshArgsForNode(n, buildRestartCommand(remoteDir))) argv.push_back(std::move(a));
  common::exec::Options o;
  o.timeout = opts_.restartTimeout;
  // The remote script reports a missing binary on its standard error, so the streams are merged
  // for that text to reach the message below. Only when the output is blank does the error of the
  // run itself take its place.
  o.mergeStderr = true;
  o.ownSession = true;
  o.dieWithUs = true;
  auto r = common::exec::Run(argv, o);
  if (!r.error) return {};
  std::string out = trimmed(r.output.out);
  return common::Errorf("ssh restart: {}", out.empty() ? r.error.Message() : out);
}

// With an alias neither host nor port is passed, leaving both to ssh's own configuration, though a
// key path still is. The "--" ends the options, so a host that starts with a dash is not read as
// one.
std::vector<std::string> sshArgsForNode(const Node& n, const std::string& command) {
  std::vector<std::string> args = {"-o", "ConnectTimeout=5", "-o", "ServerAliveInterval=5",
                                   // Never ask, never share or leave behind a master connection.
                                   "-o", "BatchMode=yes", "-o", "ControlMaster=no", "-o", "ControlPath=none"};
  if (!n.SSHKeyPath.empty()) args.insert(args.end(), {"-i", n.SSHKeyPath});
  if (!n.SSHAlias.empty()) {
    args.insert(args.end(), {"--", n.SSHAlias});
  } else {
    if (n.SSHPort > 0 && n.SSHPort != deployer::kDefaultSSHPort) args.insert(args.end(), {"-p", std::to_string(n.SSHPort)});
    args.insert(args.end(), {"--", n.Host});
  }
  args.push_back(command);
  return args;
}

// The order matters, since the remote loop takes the first match. Duplicates are found by
// comparing text before any expansion: "/opt/korvid" as the folder gives "/opt/korvid/korvid"
// first, and the same built-in path is then not added again.
std::vector<std::string> orderedRestartCandidates(const std::string& remoteDir) {
  std::vector<std::string> out;
  auto add = [&](std::string p) {
    for (const auto& have : out) {
      if (have == p) return;
    }
    out.push_back(std::move(p));
  };
  if (!remoteDir.empty()) add(fs::CleanJoin(remoteDir, "korvid"));
  add("$HOME/bin/korvid");
  add("$HOME/korvid");
  add("/opt/korvid/korvid");
  return out;
}

std::string restartCandidateShellWord(const std::string& path) { return deployer::shellCommandPath(path); }

std::string buildRestartCommand(const std::string& remoteDir) {
  std::string words;
  for (const auto& c : orderedRestartCandidates(remoteDir)) {
    if (!words.empty()) words.push_back(' ');
    words += restartCandidateShellWord(c);
  }
  // The search and its exit 127 come before the stop command, so a host without a usable binary
  // keeps the daemon it is running.
  const std::string pieces[] = {
      "set -e",
      "found=''",
      // A file, not just anything executable: -x alone also takes a folder.
      "for bin in " + words + "; do if [ -f \"$bin\" ] && [ -x \"$bin\" ]; then found=\"$bin\"; break; fi; done",
      "if [ -z \"$found\" ]; then echo 'korvid binary not found in known locations' >&2; exit 127; fi",
      deployer::stopDaemonsCommand(),
      deployer::awaitStoppedDaemonsCommand(),
      deployer::startCommand("\"$found\""),
  };
  std::string line;
  for (const auto& p : pieces) {
    if (!line.empty()) line += "; ";
    line += p;
  }
  return line;
}

}  // namespace korvane::node
