/*
 * Checks the host pattern matcher and the revocation search with tables of cases. Hashed fields
 * come from running ssh-keygen, so the matcher is held against ssh's own output and the tests need
 * that program to be installed. The revocation test puts a plain text comparison in place of real
 * key parsing.
 */
#include "korvane/internal/deployer/known_hosts.h"

#include <gtest/gtest.h>

#include <string>

#include "common/exec.h"
#include "common/fsutil.h"
#include "common/temp_dir_testing.h"

namespace korvane::deployer {
namespace {

namespace fs = common::fs;

// A host field as ssh writes it with HashKnownHosts (ssh-keygen -H).
std::string hashedField(const std::string& name) {
  std::string file = common::testing::ProcessTempDir().file("hash_known_hosts");
  fs::WriteFileAtomic(file, name + " ssh-ed25519 AAAA\n", 0600);
  auto r = common::exec::Run({"ssh-keygen", "-q", "-H", "-f", file});
  // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns a string.
  EXPECT_FALSE(r.error) << r.error.Message() << r.output.err;
  std::string text = fs::ReadFile(file).value_or("");
  return text.substr(0, text.find(' '));
}

TEST(KnownHosts, PatternsAsSshReadsThem) {
  EXPECT_EQ(KnownHostsName("box", 22), "box");
  EXPECT_EQ(KnownHostsName("10.0.0.5", 2222), "[10.0.0.5]:2222");
  const std::string hashedPort = hashedField("[10.0.0.5]:2222");
  // Had the name come back unhashed, the matching row below would still pass by plain comparison
  // and prove nothing about hashes.
  ASSERT_EQ(hashedPort.rfind("|1|", 0), 0u);
  // The last two rows are malformed hashes: one has a salt of 16 characters with two pads, which
  // is 10 bytes and not the required 20, and the other has no second bar.
  struct Case {
    std::string patterns, name;
    bool matches;
  } cases[] = {
      {"box", "box", true},
      {"Box", "bOX", true},
      {"box", "box2", false},
      {"a,box,c", "box", true},
      {"*.lan", "build.lan", true},
      {"*.lan", "build.lan.example", false},
      {"b?x", "box", true},
      {"b?x", "bx", false},
      {"*,!box", "box", false},  // a matching negation rules the line out
      {"!box,*", "other", true},
      {"!box", "other", false},  // a negation alone names nothing
      {"[10.0.0.5]:2222", "[10.0.0.5]:2222", true},
      {"10.0.0.5", "[10.0.0.5]:2222", false},
      {hashedPort, "[10.0.0.5]:2222", true},
      {hashedPort, "[10.0.0.5]:2223", false},
      {hashedField("box"), "BOX", true},
      {"|1|bm90IGEgc2FsdA==|x", "box", false},
      {"|1|", "box", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KnownHostsPatternMatches(c.patterns, c.name), c.matches) << c.patterns << " / " << c.name;
  }
}

TEST(KnownHosts, OnlyRevokedLinesForTheHostRevoke) {
  const std::string key = "AAAAC3NzaC1lZDI1NTE5AAAAIKey";
  // Compares text only, so the key above need not be one that a library could parse.
  auto isKey = [&](std::string_view type, std::string_view base64) { return type == "ssh-ed25519" && base64 == key; };
  // Some rows also test the line reader: "revoked for every host" has leading blanks, a tab as
  // separator and a CRLF end right after the key, and "revoked, hashed" ends without a newline.
  struct Case {
    std::string name, file;
    bool revoked;
  } cases[] = {
      {"revoked for the host", "@revoked [127.0.0.2]:2200 ssh-ed25519 " + key + " old\n", true},
      {"revoked for every host", "other ssh-ed25519 X\n\t @revoked\t* ssh-ed25519 " + key + "\r\n", true},
      {"revoked, hashed", "@revoked " + hashedField("[127.0.0.2]:2200") + " ssh-ed25519 " + key, true},
      {"a signing key, not the host's", "@cert-authority [127.0.0.2]:2200 ssh-ed25519 " + key + "\n", false},
      {"plain line", "[127.0.0.2]:2200 ssh-ed25519 " + key + "\n", false},
      {"another key revoked", "@revoked * ssh-ed25519 AAAAother\n", false},
      {"another host", "@revoked [127.0.0.2]:2201,box ssh-ed25519 " + key + "\n", false},
      {"negated", "@revoked *,![127.0.0.2]:2200 ssh-ed25519 " + key + "\n", false},
      {"unknown marker", "@revokedx * ssh-ed25519 " + key + "\n@trusted * ssh-ed25519 " + key + "\n", false},
      {"comment", "# @revoked * ssh-ed25519 " + key + "\n", false},
      {"no key", "@revoked *\n@revoked * ssh-ed25519\n", false},
  };
  for (const auto& c : cases) {
    // The name is the same for all rows, so "another host" differs from it by port alone, 2201
    // against 2200.
    EXPECT_EQ(KnownHostsRevokes(c.file, "[127.0.0.2]:2200", isKey), c.revoked) << c.name;
  }
}

}  // namespace
}  // namespace korvane::deployer
