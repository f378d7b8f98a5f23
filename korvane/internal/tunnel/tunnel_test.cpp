/*
 * Checks which private key path resolveSSHKeyPath picks, by pointing HOME at a temporary directory
 * and filling its .ssh folder differently for each row of a table.
 */
#include "korvane/internal/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/fsutil.h"

namespace korvane::tunnel {
namespace {

namespace fs = common::fs;

TEST(ResolveSSHKeyPath, GivenPathElseFirstDefaultKey) {
  char tmpl[] = "/tmp/korvane-keys-XXXXXX";
  std::string home = mkdtemp(tmpl);
  const char* old = std::getenv("HOME");
  std::string oldHome = old ? old : "";
  // The expected paths are built from this directory, so HOME must point there before the first
  // call.
  setenv("HOME", home.c_str(), 1);
  struct Case {
    std::vector<std::string> keys;  // files under ~/.ssh
    std::string given, want;
  };
  // Some rows list keys out of preference order: with id_ecdsa written before id_rsa, id_rsa must
  // still win. The last row shows a given path beating an existing default key.
  for (const Case& c : std::vector<Case>{
           {{}, "/keys/mine", "/keys/mine"},
           {{}, "", home + "/.ssh/id_ed25519"},
           {{"id_rsa"}, "", home + "/.ssh/id_rsa"},
           {{"id_ecdsa", "id_rsa"}, "", home + "/.ssh/id_rsa"},
           {{"id_ecdsa"}, "", home + "/.ssh/id_ecdsa"},
           {{"id_ecdsa", "id_ed25519"}, "", home + "/.ssh/id_ed25519"},
           {{"id_rsa", "id_ed25519"}, "", home + "/.ssh/id_ed25519"},
           {{"id_ecdsa", "id_rsa", "id_ed25519"}, "", home + "/.ssh/id_ed25519"},
           {{"id_rsa"}, "/keys/mine", "/keys/mine"},
       }) {
    // Starts each row with an empty folder, as a key left from the row before could win.
    std::system(("rm -rf " + home + "/.ssh").c_str());
    fs::MkdirAll(home + "/.ssh", 0700);
    for (const auto& k : c.keys) fs::WriteFileAtomic(home + "/.ssh/" + k, "key", 0600);
    EXPECT_EQ(resolveSSHKeyPath(c.given), c.want);
  }
  setenv("HOME", oldHome.c_str(), 1);
  std::system(("rm -rf " + home).c_str());
}

}  // namespace
}  // namespace korvane::tunnel
