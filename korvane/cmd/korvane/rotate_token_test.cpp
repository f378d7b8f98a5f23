/*
 * Runs rotateToken as a whole in a home folder made for testing and checks the files, the printed
 * text and the log. One test reaches a real ssh daemon, one starts with no gateway configuration
 * at all, and one puts a recording script in ssh's place. The command finds its files through HOME
 * and ssh through PATH, which belong to the whole process, so the tests that change them restore
 * them right after the call.
 */
#include "korvane/cmd/korvane/rotate_token.h"

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/fsutil.h"
#include "common/json.h"
#include "common/log_capture.h"
#include "korvane/internal/tunnel/sshd_testing.h"

namespace korvane::cmd {
namespace {

namespace fs = common::fs;
namespace json = common::json;
using testutil::Sshd;

// The variable exists only for its initializer, which registers the environment before main starts
// the tests. GoogleTest owns the object from then on and deletes it.
[[maybe_unused]] auto* const kSSHHome = ::testing::AddGlobalTestEnvironment(new testutil::PrivateSSHHome);

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The mask drops the file type and keeps the permission and set-id bits. A missing file gives 0,
// which equals none of the expected modes.
mode_t modeOf(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Reads every process's command line while it runs; remembers whether one held `needle`.
class ArgvSampler {
 public:
  explicit ArgvSampler(std::string needle) : needle_(std::move(needle)) {
    // Started in the constructor's body, when all members exist, including those declared after
    // the ones the thread reads.
    thread_ = std::thread([this] {
      while (!stop_) {
        DIR* d = ::opendir("/proc");
        while (auto* e = d ? ::readdir(d) : nullptr) {
          if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
          // A process may end between the listing and this read; it then counts as an empty
          // command line. Arguments are separated by null bytes, so a match lies within one
          // argument.
          auto cmd = fs::ReadFile(std::string("/proc/") + e->d_name + "/cmdline").value_or("");
          if (cmd.find(needle_) != std::string::npos) seen_ = true;
          ++samples_;
        }
        if (d) ::closedir(d);
      }
    });
  }
  // The thread uses the members, so it has to be joined before they go. Stop may be called twice:
  // the second time there is nothing to join.
  ~ArgvSampler() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool Seen() const { return seen_; }
  long Samples() const { return samples_; }

 private:
  std::string needle_;
  std::atomic<bool> stop_{false}, seen_{false};
  std::atomic<long> samples_{0};
  std::thread thread_;
};

TEST(RotateToken, EveryFileGetsTheTokenLiterally) {
  KORV_SKIP_WITHOUT_SSH_HOME();
  std::string home = testutil::SSHHome();
  Sshd sshd(testutil::Isolation::Processes);
  // The remote daemon's folder exists; the host key is known (the update uses ssh's own checks).
  ASSERT_FALSE(fs::MkdirAll(sshd.Inside(Sshd::RemoteHome() + "/.korvid"), 0700));
  // 0640 differs from the 0600 of a new file, so the check at the end can tell a kept mode from a
  // fresh one.
  ASSERT_FALSE(fs::WriteFileAtomic(sshd.Inside(Sshd::RemoteHome() + "/.korvid/config.json"),
                                   R"({"port": 7400, "other": "kept"})", 0640));
  ::chmod(sshd.Inside(Sshd::RemoteHome() + "/.korvid/config.json").c_str(), 0640);
  // In batch mode ssh cannot ask about an unknown host key and would refuse to connect.
  ASSERT_FALSE(fs::WriteFileAtomic(home + "/.ssh/known_hosts", sshd.KnownHostsName() + " " + sshd.HostKey() + "\n", 0600));
  int closed = testutil::FreePortOn("127.0.0.1");
  ASSERT_FALSE(fs::MkdirAll(home + "/.korvane", 0700));
  ASSERT_FALSE(fs::WriteFileAtomic(
      home + "/.korvane/config.json",
      fmt::format(R"({{"port": 7374, "token": "old", "tunnel": {{"token": "hub-tok", "user_id": "u1"}},
 "nodes": [
  {{"id": "l", "host": "127.0.0.1", "korvid_port": 7373, "token": "old"}},
  {{"id": "r", "host": "127.0.0.2", "ssh_port": {}, "ssh_key_path": "{}", "token": "old"}},
  {{"id": "v6", "host": "::1", "ssh_port": {}, "token": "old"}}
 ]}})",
                  sshd.Port(), testutil::UserKey(), closed),
      0600));
  // The folder is made without a config.json, so the local update has to build one from its
  // defaults.
  ASSERT_FALSE(fs::MkdirAll(home + "/.korvid", 0700));

  // Quotes, a space and a dollar sign would be changed or would break the command if a shell or
  // hand-made JSON ever handled the token bare.
  const std::string token = "a'b \"c$d";
  common::LogCapture logs;
  std::ostringstream out;
  ArgvSampler sampler(token);
  EXPECT_EQ(rotateToken(token, out), 0);
  sampler.Stop();
  // Without a single sample the next check would pass while proving nothing.
  EXPECT_GT(sampler.Samples(), 0);
  EXPECT_FALSE(sampler.Seen()) << "the token showed in a command line";
  EXPECT_EQ(out.str(),
            "Using provided token\nUpdated korvane config\nUpdated local korvid config\n"
            "Updated remote korvid config for 127.0.0.2\n\nToken rotated. Restart services to apply:\n"
            "  ./scripts/install.sh restart\n");
  EXPECT_TRUE(logs.Contains("warn: failed to update remote korvid token for ::1: ")) << joined(logs.lines());

  auto gw = json::ParseObject(fs::ReadFile(home + "/.korvane/config.json").value_or(""));
  ASSERT_TRUE(gw.ok());
  EXPECT_EQ(json::GetString(*gw, "token"), token);
  for (const auto& n : *json::GetArray(*gw, "nodes")) EXPECT_EQ(json::GetString(n.get_object(), "token"), token);
  EXPECT_EQ(json::GetString(*json::GetObject(*gw, "tunnel"), "token"), "hub-tok");
  EXPECT_EQ(json::GetString(*json::GetObject(*gw, "tunnel"), "user_id"), "u1");
  EXPECT_EQ(modeOf(home + "/.korvane/config.json"), 0600u);

  auto local = fs::ReadFile(home + "/.korvid/config.json").value_or("");
  // Compared as exact text, which fixes the key order, the indent of two and the final newline of
  // a newly made file.
  EXPECT_EQ(local, fmt::format("{{\n  \"port\": 7373,\n  \"data_dir\": \"{}/.korvid/data\",\n  \"token\": {}\n}}\n", home,
                               json::Quote(token)));
  EXPECT_EQ(modeOf(home + "/.korvid/config.json"), 0600u);

  std::string remotePath = sshd.Inside(Sshd::RemoteHome() + "/.korvid/config.json");
  auto remote = json::ParseObject(fs::ReadFile(remotePath).value_or(""));
  ASSERT_TRUE(remote.ok());
  EXPECT_EQ(json::GetString(*remote, "token"), token);
  // The program's default is 7373; the file's 7400 wins because its members are laid over the
  // defaults.
  EXPECT_EQ(json::GetInt(*remote, "port"), 7400);
  EXPECT_EQ(json::GetString(*remote, "other"), "kept");
  EXPECT_EQ(modeOf(remotePath), 0640u);
}

TEST(RotateToken, NewTokenAndNoNodes) {
  KORV_SKIP_WITHOUT_SSH_HOME();
  char tmpl[] = "/tmp/korvane-rotate-XXXXXX";
  std::string home = ::mkdtemp(tmpl);
  std::string old = std::getenv("HOME");
  ::setenv("HOME", home.c_str(), 1);
  ASSERT_FALSE(fs::MkdirAll(home + "/.korvid", 0700));
  // Valid JSON but not an object, so the program exits with a message, and so with status 1,
  // before it creates a temporary file.
  ASSERT_FALSE(fs::WriteFileAtomic(home + "/.korvid/config.json", "[1]", 0600));
  common::LogCapture logs;
  std::ostringstream out;
  EXPECT_EQ(rotateToken("", out), 0);
  ::setenv("HOME", old.c_str(), 1);
  // The test made neither this file nor its folder; both must exist once the command has run.
  auto gw = json::ParseObject(fs::ReadFile(home + "/.korvane/config.json").value_or(""));
  ASSERT_TRUE(gw.ok());
  std::string token = json::GetString(*gw, "token");
  // 16 random bytes at two hexadecimal digits each.
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(out.str().find(token), std::string::npos);
  // rfind with position 0 matches only at the start. The blank line directly after the gateway's
  // line shows that no daemon was reported as updated.
  EXPECT_EQ(out.str().rfind("Generated new token\nUpdated korvane config\n\nToken rotated.", 0), 0u) << out.str();
  // A daemon configuration that is not an object is left alone with a warning.
  EXPECT_TRUE(logs.Contains("warn: failed to update local korvid token: exit status 1")) << joined(logs.lines());
  EXPECT_EQ(fs::ReadFile(home + "/.korvid/config.json").value_or(""), "[1]");
  std::system(("rm -rf " + home).c_str());
}

// ssh's arguments per node, from a fake ssh first on PATH that records them.
TEST(RotateToken, EachRemoteNodeGetsItsPortAndKey) {
  char tmpl[] = "/tmp/korvane-rotate-XXXXXX";
  std::string home = ::mkdtemp(tmpl);
  ASSERT_FALSE(fs::MkdirAll(home + "/bin", 0700));
  ASSERT_FALSE(fs::MkdirAll(home + "/.korvane", 0700));
  const std::string record = home + "/ssh-args";
  // Reading standard input to its end lets the caller deliver the whole request. The slice drops
  // the script's own name and the last argument, the long remote command, and each call appends
  // one line.
  ASSERT_FALSE(fs::WriteFileAtomic(home + "/bin/ssh",
                                   "#!/usr/bin/python3\nimport json, sys\nsys.stdin.read()\n"
                                   "open(" + json::Quote(record) + ", 'a').write(json.dumps(sys.argv[1:-1]) + '\\n')\n",
                                   0700));
  // Node a has only an alias and no port, b brings its own port and key, and c has a port but no
  // key.
  ASSERT_FALSE(fs::WriteFileAtomic(home + "/.korvane/config.json", R"({"token": "old", "nodes": [
  {"id": "a", "host": "", "ssh_alias": "box", "ssh_port": 0},
  {"id": "b", "host": "10.0.0.5", "ssh_port": 2222, "ssh_key_path": "/k/id"},
  {"id": "c", "host": "10.0.0.6", "ssh_port": 22}
 ]})", 0600));
  std::string oldHome = std::getenv("HOME"), oldPath = std::getenv("PATH");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("PATH", (home + "/bin:" + oldPath).c_str(), 1);
  // There is no .korvid folder in this home, so the local update fails and its warning lands here;
  // the remote nodes are visited all the same.
  common::LogCapture logs;
  std::ostringstream out;
  EXPECT_EQ(rotateToken("tok", out), 0);
  ::setenv("HOME", oldHome.c_str(), 1);
  ::setenv("PATH", oldPath.c_str(), 1);
  const std::string head = R"("-o", "ConnectTimeout=5", "-o", "BatchMode=yes", "-o", "ControlMaster=no", "-o", "ControlPath=none", )";
  // The lines stand in the order of the node list. The alias replaces the empty host, port 0
  // becomes 22, and "-i" appears only for the node with a key.
  EXPECT_EQ(fs::ReadFile(record).value_or(""),
            "[" + head + R"("-p", "22", "--", "box"])" "\n"
            "[" + head + R"("-p", "2222", "-i", "/k/id", "--", "10.0.0.5"])" "\n"
            "[" + head + R"("-p", "22", "--", "10.0.0.6"])" "\n");
  EXPECT_NE(out.str().find("Updated remote korvid config for box\n"), std::string::npos) << out.str();
  std::system(("rm -rf " + home).c_str());
}

}  // namespace
}  // namespace korvane::cmd
