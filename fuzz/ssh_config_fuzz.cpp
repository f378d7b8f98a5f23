// The user's ~/.ssh/config as host discovery reads it. Every host it gives has a plain alias
// and a host name, and the hosts written back as a config file read back the same.
#include <fmt/format.h>

#include "fuzz/fuzz_check.h"
#include "fuzz/temp_dir.h"
#include "korvane/internal/nodecfg/sshconfig.h"

namespace nodecfg = korvane::nodecfg;
using korv::fuzz::Check;

namespace {

// One folder serves every input of the process, and each Write to "config" replaces the contents
// left by the one before.
const korv::fuzz::TempDir& dir() {
  static korv::fuzz::TempDir d;
  return d;
}

// Fields are compared byte for byte, with no UTF-8 repair, as render copies them unchanged.
bool same(const nodecfg::SSHHost& a, const nodecfg::SSHHost& b) {
  return a.Name == b.Name && a.HostName == b.HostName && a.User == b.User && a.Port == b.Port &&
         a.IdentityFile == b.IdentityFile && a.ProxyCommand == b.ProxyCommand;
}

// Each host gets a block of its own, in list order. Empty optional fields are left out, so no
// keyword stands without a value; a host with only a name and port 22 gives three lines.
std::string render(const std::vector<nodecfg::SSHHost>& hosts) {
  std::string out;
  for (const auto& h : hosts) {
    out += fmt::format("Host {}\n  HostName {}\n  Port {}\n", h.Name, h.HostName, h.Port);
    if (!h.User.empty()) out += fmt::format("  User {}\n", h.User);
    if (!h.IdentityFile.empty()) out += fmt::format("  IdentityFile {}\n", h.IdentityFile);
    if (!h.ProxyCommand.empty()) out += fmt::format("  ProxyCommand {}\n", h.ProxyCommand);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string home = "/home/fuzz";
  std::string path = dir().Write("config", korv::fuzz::AsText(data, size));
  auto hosts = nodecfg::parseSSHConfigFile(home, path);
  if (!hosts.ok()) return 0;
  for (const auto& h : *hosts) {
    // A space in an alias would make render's Host line name two hosts, and * or ? would turn it
    // into a pattern.
    Check(!h.Name.empty() && h.Name.find_first_of("*? \t\r\n") == std::string::npos, "an alias is one plain word", h.Name);
    Check(!h.HostName.empty(), "a host has a host name", h.Name);
    Check(!h.IdentityFile.starts_with('~'), "a leading ~ of an identity file is replaced", h.IdentityFile);
    Check(h.Port >= 1 && h.Port <= 65535, "a host's port is one ssh would dial", std::to_string(h.Port));
  }
  std::string again = render(*hosts);
  // This overwrites the input's file, which is no longer needed once hosts is filled. The same
  // home is passed so both reads resolve paths alike.
  auto back = nodecfg::parseSSHConfigFile(home, dir().Write("config", again));
  // The equal count also keeps (*back)[i] in range in the loop below, which compares by position.
  Check(back.ok() && back->size() == hosts->size(), "the hosts written back read back", again);
  for (size_t i = 0; i < hosts->size(); ++i) Check(same((*back)[i], (*hosts)[i]), "a host reads back the same", again);
  return 0;
}
