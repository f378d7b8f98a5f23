/*
 * Replaces the shared token in the gateway's configuration first, then in the local daemon's and
 * those of the remote nodes, one after another. Trouble with the gateway's own file ends the
 * process, while a daemon that cannot be updated only causes a warning and the loop goes on. Local
 * and remote updates run the same Python program, directly or through ssh, and its exit status
 * decides whether an update counts as done.
 */
#include "korvane/cmd/korvane/rotate_token.h"

#include <chrono>
#include <vector>

#include "common/exec.h"
#include "common/fsutil.h"
#include "common/json.h"
#include "common/log.h"
#include "korvane/internal/config/config.h"
#include "korvane/internal/deployer/deployer.h"
#include "korvane/internal/deployer/ssh_client.h"

namespace korvane::cmd {

namespace fs = common::fs;
namespace json = common::json;
using common::Error;

namespace {

// Limit for one command, not for the whole rotation: nodes are visited in turn, so their waits add
// up.
constexpr auto kUpdateTimeout = std::chrono::seconds(60);

// Path and token arrive as JSON on standard input, never in the program text or argv (where
// any user could read the token). The file is replaced through a temporary file: 0600 when
// new, its mode kept otherwise.
constexpr const char* kUpdateProgram = R"PY(import json, os, sys, tempfile
req = json.load(sys.stdin)
path = os.path.expanduser(req["path"])
obj = {"port": 7373, "data_dir": os.path.join(os.path.expanduser("~"), ".korvid", "data")}
mode = 0o600
if os.path.exists(path):
    with open(path) as f:
        cur = json.load(f)
    if not isinstance(cur, dict):
        sys.exit(path + ": not a JSON object")
    obj.update(cur)
    mode = os.stat(path).st_mode & 0o7777
obj["token"] = req["token"]
fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path) or ".", prefix=".config.json.")
try:
    with os.fdopen(fd, "w") as f:
        json.dump(obj, f, indent=2)
        f.write("\n")
        f.flush()
        os.fsync(f.fileno())
    os.chmod(tmp, mode)
    os.replace(tmp, path)
except BaseException:
    os.unlink(tmp)
    raise
)PY";

// Marshalling escapes quotes and backslashes, so any such character in the token reaches the
// program unchanged.
std::string request(const std::string& path, const std::string& token) {
  json::Object req;
  req["path"] = path;
  req["token"] = token;
  return json::Marshal(req, json::KeyOrder::AsInserted);
}

Error run(const std::vector<std::string>& argv, const std::string& input) {
  common::exec::Options o;
  o.timeout = kUpdateTimeout;
  o.stdinData = input;
  o.ownSession = true;
  o.dieWithUs = true;
  return common::exec::Run(argv, o).error;
}

}  // namespace

std::string generateToken() { return config::randomToken(); }

Error updateKorvidToken(const std::string& path, const std::string& token) {
  return run({"python3", "-c", kUpdateProgram}, request(path, token));
}

// BatchMode makes ssh fail where it would otherwise ask for a password or a host key, and the
// Control options keep it off a shared connection. The port is passed each time and so outranks
// one that ssh's own configuration sets for an alias.
Error sshUpdateKorvidToken(const std::string& target, int port, const std::string& keyPath, const std::string& token) {
  std::vector<std::string> argv = {"ssh", "-o", "ConnectTimeout=5", "-o", "BatchMode=yes", "-o", "ControlMaster=no",
                                   "-o", "ControlPath=none", "-p", std::to_string(port)};
  if (!keyPath.empty()) argv.insert(argv.end(), {"-i", keyPath});
  // "--" keeps a target that starts with a dash from being read as an option. The remote shell
  // parses the last argument, hence the quoting; the local call needs none.
  argv.insert(argv.end(), {"--", target, "python3 -c " + deployer::shellQuote(kUpdateProgram)});
  // The remote program reads the request from ssh's standard input.
  return run(argv, request("~/.korvid/config.json", token));
}

int rotateToken(const std::string& given, std::ostream& out) {
  std::string home = fs::HomeDir();
  if (home.empty()) common::Fatalf("get home dir: $HOME is not defined");
  std::string cfgPath = fs::Join(home, ".korvane/config.json");
  auto cfg = config::Load(cfgPath);
  if (!cfg.ok()) common::Fatalf("config: {}", cfg.error());
  std::string token = given;
  if (!token.empty()) {
    out << "Using provided token\n";
  } else {
    token = generateToken();
    out << "Generated new token\n";
  }
  // The file's own members are kept, also those the configuration record does not hold.
  json::Object doc;
  // An unreadable or absent file leaves doc empty, and the file written below then holds just the
  // token.
  if (auto raw = fs::ReadFile(cfgPath); raw.ok()) {
    auto parsed = json::ParseObject(*raw);
    if (!parsed.ok()) common::Fatalf("config: {}", parsed.error());
    doc = std::move(*parsed);
  }
  doc["token"] = token;
  if (auto* nodes = doc.if_contains("nodes"); nodes && nodes->is_array()) {
    for (auto& n : nodes->as_array()) {
      if (n.is_object()) n.as_object()["token"] = token;
    }
  }
  // Comes before any daemon is touched: if this write fails, the daemons still hold the token the
  // gateway uses.
  if (Error e = fs::WriteFileAtomic(cfgPath, json::MarshalIndent(doc) + "\n", 0600)) common::Fatalf("write config: {}", e);
  out << "Updated korvane config\n";

  if (Error e = updateKorvidToken(fs::Join(home, ".korvid/config.json"), token)) {
    common::Logf("warn: failed to update local korvid token: {}", e);
  } else {
    out << "Updated local korvid config\n";
  }
  for (const auto& n : cfg->Nodes) {
    if (n.Host == "localhost" || n.Host == "127.0.0.1") continue;
    std::string target = n.SSHAlias.empty() ? n.Host : n.SSHAlias;
    // 0 stands for a port that was not set.
    int port = n.SSHPort == 0 ? deployer::kDefaultSSHPort : n.SSHPort;
    if (Error e = sshUpdateKorvidToken(target, port, n.SSHKeyPath, token)) {
      common::Logf("warn: failed to update remote korvid token for {}: {}", target, e);
      continue;
    }
    out << "Updated remote korvid config for " << target << "\n";
  }
  out << "\nToken rotated. Restart services to apply:\n  ./scripts/install.sh restart\n";
  out.flush();
  // Also returned when daemons could not be updated; only the warnings tell.
  return 0;
}

}  // namespace korvane::cmd
