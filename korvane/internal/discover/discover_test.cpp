#include "korvane/internal/discover/discover.h"

#include "korvane/internal/discover/listener_testing.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/exec.h"
#include "common/fsutil.h"
#include "common/json.h"
#include "common/temp_dir_testing.h"
#include "common/wait_testing.h"
#include "korvane/internal/node/manager.h"
#include "korvane/internal/proxy/daemon_testing.h"
#include "korvane/internal/tunnel/sshd_testing.h"
#include "korvane/internal/ws/gateway_testing.h"
#include "korvane/internal/ws/phone_testing.h"

namespace korvane::discover {
namespace {

namespace fs = common::fs;
namespace json = common::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::Listener;
using testutil::Sshd;

// Registered during static initialisation, before any test runs. The framework owns the
// environment and deletes it; the variable is there only so that its initialiser runs.
[[maybe_unused]] auto* const kSSHHome = ::testing::AddGlobalTestEnvironment(new testutil::PrivateSSHHome);

// For probes whose limits are not what a test is about: a loaded machine never runs into it.
constexpr auto kPatient = 30s;

std::string loginName() { return ::getpwuid(::getuid())->pw_name; }

// A host that logs in by key file and is found when the daemon port answers. `name` is only the
// label that NodeID is made from; what gets dialled is the address and port, so tests vary one
// field and leave the rest valid.
nodecfg::SSHHost hostOf(const Sshd& sshd, const std::string& name = "box") {
  nodecfg::SSHHost h;
  h.Name = name;
  h.HostName = sshd.Addr();
  h.Port = sshd.Port();
  h.User = loginName();
  h.IdentityFile = testutil::UserKey();
  return h;
}

// A prober for the daemon port `port` whose limits no loaded machine runs into, without an agent.
std::unique_ptr<Prober> patientProber(int port) {
  auto p = std::make_unique<Prober>(kPatient, port);
  p->overall = kPatient;
  // The constructor picked up SSH_AUTH_SOCK. Emptied, it keeps an agent of the account that runs
  // the tests from logging in where a key file should have to.
  p->agentSocket = "";
  return p;
}

// Counts the entries of /proc/self/fd without "." and "..". The descriptor that reads the
// directory is counted too, but in every call, so a comparison of two calls is not skewed. Gives 0
// if the directory cannot be opened.
int openDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (auto* e = d ? ::readdir(d) : nullptr) n += e->d_name[0] != '.';
  if (d) ::closedir(d);
  return n;
}
// What the open descriptors are, for a failure message.
std::string descriptorList() {
  std::string out;
  DIR* d = ::opendir("/proc/self/fd");
  while (auto* e = d ? ::readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    char target[256] = {};
    // readlink writes no terminating zero, so the length comes from its result. A descriptor that
    // cannot be resolved is listed as "?".
    ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", e->d_name).c_str(), target, sizeof target - 1);
    out += fmt::format("{}={} ", e->d_name, n > 0 ? std::string(target, static_cast<size_t>(n)) : "?");
  }
  if (d) ::closedir(d);
  return out;
}

// A byte relay to host:port, as `ssh -W` would be; the proxy command of the tests.
std::string relayScript() {
  // Written on the first call and reused for the rest of the process. In the script only the
  // upward copy runs in a daemon thread, so the relay exits as soon as the server closes, even
  // while its standard input is still open.
  static const std::string path = [] {
    std::string p = testutil::SSHHome() + "/relay.py";
    fs::WriteFileAtomic(p,
                        "import os, socket, sys, threading\n"
                        "s = socket.create_connection((sys.argv[1], int(sys.argv[2])))\n"
                        "def up():\n"
                        "    while True:\n"
                        "        d = os.read(0, 65536)\n"
                        "        if not d:\n"
                        "            break\n"
                        "        s.sendall(d)\n"
                        "    s.shutdown(socket.SHUT_WR)\n"
                        "threading.Thread(target=up, daemon=True).start()\n"
                        "while True:\n"
                        "    d = s.recv(65536)\n"
                        "    if not d:\n"
                        "        break\n"
                        "    os.write(1, d)\n",
                        0644);
    return p;
  }();
  return path;
}
// %h and %p are left for the prober to fill in. The command is split at white space without
// quoting, so the script's path must contain none.
std::string relayCommand() { return "/usr/bin/python3 " + relayScript() + " %h %p"; }

// A zombie no longer shows its arguments, so any child in state Z counts as a relay. False
// therefore means that the relay has ended and has also been reaped.
bool relayRunning() {
  for (const auto& c : testutil::OurChildren()) {
    if (testutil::ProcessArgs(c.pid).find("relay.py") != std::string::npos || c.state == 'Z') return true;
  }
  return false;
}

// An ssh-agent of the test's own holding the given keys.
class Agent {
 public:
  explicit Agent(const std::vector<std::string>& keys) {
    // Numbered, because one test may run several agents side by side, each needing a socket of its
    // own.
    sock_ = testutil::SSHHome() + fmt::format("/agent-{}.sock", counter()++);
    // With -D the agent stays in the foreground instead of forking, so the pid returned here is
    // the agent's own and the destructor can stop and reap it.
    auto pid = common::exec::Spawn({.path = common::exec::LookPath("ssh-agent"),
                                    .argv = {"ssh-agent", "-D", "-a", sock_},
                                    .env = common::exec::CurrentEnv(),
                                    .fds = {-1, -1, -1}});
    EXPECT_TRUE(pid.ok()) << pid.error().Message();
    pid_ = pid.ok() ? *pid : -1;
    // ssh-add would fail if it ran before the agent had created its socket.
    EXPECT_TRUE(common::testutil::WaitFor([&] { return fs::Exists(sock_); }));
    for (const auto& k : keys) {
      auto r = common::exec::Run({"ssh-add", "-q", k}, {.env = {"SSH_AUTH_SOCK=" + sock_}});
      EXPECT_FALSE(r.error) << r.error.Message() << r.output.err;
    }
  }
  ~Agent() {
    // The check matters: kill with pid -1, the value after a failed start, would signal every
    // process this account may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& Socket() const { return sock_; }

 private:
  static std::atomic<int>& counter() {
    static std::atomic<int> n{0};
    return n;
  }
  std::string sock_;
  pid_t pid_ = -1;
};

// node.discover through a gateway whose nodes are `known`: the result's JSON text, or the
// whole reply when it has none.
std::string discoverOverGateway(const std::shared_ptr<Prober>& prober, const std::vector<nodecfg::NodeEntry>& known) {
  common::testing::TempDir dir("korvane-discover");
  // Every tunnel the manager asks for is refused, so no forward to a known node is opened while
  // the reply is made. The node list lives in the temporary directory.
  auto manager = node::Manager::NewManager(
      std::make_shared<nodecfg::Store>(dir.path() + "/nodes.json"), "",
      [](const tunnel::Config&) -> common::Result<std::shared_ptr<tunnel::Tunnel>> {
        return common::Error::New("no forwards in this test");
      });
  for (const auto& n : known) manager->Add(n);
  ws::ServerOptions so;
  so.prober = prober;
  testutil::ServedGateway gw(manager, "gw-token", so);
  if (gw.listenError) return "listen: " + gw.listenError.Message();
  auto phone = testutil::Phone::Dial(gw.Port(), "gw-token");
  if (!phone) return "no phone connection";
  std::string reply = phone->Call(R"({"jsonrpc":"2.0","id":1,"method":"node.discover","params":{}})");
  auto parsed = json::ParseObject(reply);
  const json::Value* result = parsed.ok() ? json::Get(*parsed, "result") : nullptr;
  return result ? json::Marshal(*result, json::KeyOrder::AsInserted) : reply;
}

// The check stands in SetUp so that a skip there keeps the test body from running; suites derived
// from this one inherit it. The tests of plain text functions do without the fixture.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { KORV_SKIP_WITHOUT_SSH_HOME(); }
};

// One SSH server serves all cases; only the loopback port that is asked differs. The login
// therefore succeeds each time, and the errors listed come from the steps after it.
TEST_F(ProbeTest, WhatTheDaemonPortAnswers) {
  Sshd sshd;
  testutil::KorvidDaemon korvid;
  ASSERT_EQ(korvid.Start(), "");
  Listener closes(Listener::Kind::Closes), mute(Listener::Kind::Mute), http(Listener::Kind::HTTP);
  const int closedPort = testutil::FreePortOn("127.0.0.1");
  struct Case {
    std::string alias;
    int port;
    bool found;
    std::string id, error;  // error: its beginning
    // Only the mute case has to run into its limit, so it alone gets the short one; the others
    // could fail on a busy machine if they had it.
    std::chrono::milliseconds timeout = kPatient;
  } cases[] = {
      {"GPU_Server.1", http.Port(), true, "gpu-server-1", ""},
      {"korvid", korvid.Port(), true, "korvid", ""},  // its 401 to a request without a token
      {"closed", closedPort, false, "", "korvid not reachable: "},
      {"closes", closes.Port(), false, "", "read response: EOF"},
      {"mute", mute.Port(), false, "", "read response: ", kProbeTimeout},
  };
  // The server must be unknown at the start, or the check at the end would not show that a probe
  // recorded it.
  ASSERT_THAT(testutil::KnownHosts(), ::testing::Not(HasSubstr(sshd.KnownHostsName())));
  for (const auto& c : cases) {
    Prober p(c.timeout, c.port);
    p.overall = kPatient;
    p.agentSocket = "";
    auto start = Clock::now();
    auto r = p.probe(hostOf(sshd, c.alias));
    if (c.alias == "mute") {
      // The limit for write and read starts after the login, so the whole probe can take longer
      // than 3 s but not less.
      EXPECT_GE(Clock::now() - start, kProbeTimeout);  // the answer is waited for that long
    }
    EXPECT_EQ(r.Found, c.found) << c.alias << ": " << r.Error;
    EXPECT_EQ(r.NodeID, c.id) << c.alias;
    EXPECT_EQ(r.Host.Name, c.alias);
    if (c.error.empty()) {
      EXPECT_EQ(r.Error, "") << c.alias;
    } else {
      EXPECT_THAT(r.Error, StartsWith(c.error)) << c.alias;
      // A closed connection has one exact text. For the mute port only the prefix is fixed, along
      // with the rule that a timeout must not be reported as the far end closing.
      if (c.alias == "closes") {
        EXPECT_EQ(r.Error, c.error);
      }
      if (c.alias == "mute") {
        EXPECT_NE(r.Error, "read response: EOF");
      }
    }
  }
  // The new host was recorded as OpenSSH lists a non-standard port, once.
  std::string line = sshd.KnownHostsName() + " " + sshd.HostKey();
  EXPECT_EQ(sshd.KnownHostsName(), fmt::format("[127.0.0.2]:{}", sshd.Port()));
  EXPECT_THAT(testutil::KnownHosts(), HasSubstr(line + "\n"));
  // The first and the last occurrence are the same one, so five logins left a single entry.
  EXPECT_EQ(testutil::KnownHosts().find(sshd.KnownHostsName()), testutil::KnownHosts().rfind(sshd.KnownHostsName()));
}

// The first probe records the key. The second meets another key at the same address and port,
// which must end the login and leave the recorded line as it was.
TEST_F(ProbeTest, ChangedHostKeyIsRefusedAndNotRecorded) {
  Sshd sshd;
  Listener http(Listener::Kind::HTTP);
  auto p = patientProber(http.Port());
  ASSERT_TRUE(p->probe(hostOf(sshd)).Found);
  std::string before = testutil::KnownHosts();
  sshd.NewHostKey();
  auto r = p->probe(hostOf(sshd));
  EXPECT_FALSE(r.Found);
  EXPECT_THAT(r.Error, StartsWith("ssh dial: knownhosts: key mismatch"));
  EXPECT_EQ(testutil::KnownHosts(), before);
}

// As ssh reads known_hosts: a revoked key is refused, also when a plain line trusts it, and
// never recorded; a certificate authority's line is no key of the host's own.
TEST_F(ProbeTest, RevokedHostKeysAreRefused) {
  Sshd sshd;
  Listener http(Listener::Kind::HTTP);
  auto p = patientProber(http.Port());
  const std::string path = testutil::SSHHome() + "/.ssh/known_hosts";
  const std::string name = sshd.KnownHostsName();
  const std::string plain = name + " " + sshd.HostKey() + "\n";
  const std::string authority = "@cert-authority " + name + " " + sshd.HostKey() + "\n";
  const std::string revoked = "@revoked " + name + " " + sshd.HostKey() + "\n";
  // Names the host that was looked up and not the pattern that matched, so the line for "*" gives
  // the same text as the line for this host.
  const std::string refused = "ssh dial: knownhosts: the host key of " + name + " is marked revoked in " + path;
  struct Case {
    std::string what, file, error;
    // Only the accepted case adds a line, behind what was there; the refused ones must leave the
    // file byte for byte the same.
    std::string after;  // known_hosts afterwards
  } cases[] = {
      {"a certificate authority's key only: a new host", authority, "", authority + plain},
      {"revoked", revoked, refused, revoked},
      {"revoked for every host", "@revoked * " + sshd.HostKey() + "\n", refused, "@revoked * " + sshd.HostKey() + "\n"},
      {"revoked and recorded", plain + revoked, refused, plain + revoked},
  };
  for (const auto& c : cases) {
    // Written afresh for each case, since the line recorded by the first would otherwise make the
    // server known to those after it.
    ASSERT_FALSE(fs::WriteFileAtomic(path, c.file, 0600));
    auto r = p->probe(hostOf(sshd));
    EXPECT_EQ(r.Found, c.error.empty()) << c.what << ": " << r.Error;
    EXPECT_EQ(r.Error, c.error) << c.what;
    EXPECT_EQ(testutil::KnownHosts(), c.after) << c.what;
  }
  ::unlink(path.c_str());
}

// A port ssh would refuse makes the block unusable: it is reported, and never dialled cut to
// 16 bits (where this sshd listens and the probe would find the daemon).
TEST_F(ProbeTest, AnUnusablePortIsNeverDialled) {
  Sshd sshd;
  Listener http(Listener::Kind::HTTP);
  const std::string home = testutil::SSHHome();
  const std::string config = home + "/unusable_port_config";
  // Adding 65536 leaves the low 16 bits alone: for a server on port 40000 the file says 105536,
  // which cut to 16 bits is 40000 again. A probe that dialled it would succeed, so not being found
  // shows that none was made.
  ASSERT_FALSE(fs::WriteFileAtomic(config,
                                   fmt::format("Host wrapped\n  HostName {}\n  User {}\n  IdentityFile {}\n  Port {}\n",
                                               sshd.Addr(), loginName(), testutil::UserKey(), sshd.Port() + 65536),
                                   0600));
  auto hosts = nodecfg::parseSSHConfigFile(home, config);
  ASSERT_TRUE(hosts.ok()) << hosts.error().Message();
  // The block is not dropped by the parser; it comes back as a host that carries its error, which
  // the probe then hands on.
  ASSERT_EQ(hosts->size(), 1u);
  auto r = patientProber(http.Port())->probe(hosts->front());
  EXPECT_FALSE(r.Found);
  EXPECT_EQ(r.Error, fmt::format("ssh config: bad port \"{}\": outside 1-65535", sshd.Port() + 65536));
}

// Each case removes or spoils one way to log in. Those with a bad key file and a working agent
// show that a key which is missing, locked or not accepted does not end the attempt.
TEST_F(ProbeTest, LogsInWithTheKeyFileThenTheAgent) {
  Sshd sshd;
  Listener http(Listener::Kind::HTTP);
  std::string locked = testutil::SSHHome() + "/locked_key";
  // Kept in the shared home, so a repeated run in the same process finds the file; ssh-keygen
  // would ask before overwriting it.
  if (!fs::Exists(locked)) testutil::RunOrDie({"ssh-keygen", "-q", "-t", "ed25519", "-N", "pass phrase", "-f", locked});
  std::string stranger = testutil::SSHHome() + "/stranger_key";
  if (!fs::Exists(stranger)) testutil::RunOrDie({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", stranger});
  // One agent holds the key the server accepts, the other holds none; the second tells an agent
  // with nothing to offer from one that cannot be reached.
  Agent withKey({testutil::UserKey()}), empty({});
  struct Case {
    std::string what, identityFile, user, agent;
    bool found;
  } cases[] = {
      {"key file", testutil::UserKey(), loginName(), "", true},
      {"agent only", "", loginName(), withKey.Socket(), true},
      {"pass-phrase key file, then the agent", locked, loginName(), withKey.Socket(), true},
      {"unauthorised key file, then the agent", stranger, loginName(), withKey.Socket(), true},
      {"no User line: the local login", testutil::UserKey(), "", "", true},
      {"missing key file, then the agent", "/nonexistent/key", "", withKey.Socket(), true},
      {"pass-phrase key file alone", locked, loginName(), "", false},
      {"agent without keys", "", loginName(), empty.Socket(), false},
      {"agent socket gone", "", loginName(), testutil::SSHHome() + "/no-agent.sock", false},
      {"another user", testutil::UserKey(), "nosuchuser", withKey.Socket(), false},
  };
  for (const auto& c : cases) {
    Prober p(kPatient, http.Port());
    p.overall = kPatient;
    p.agentSocket = c.agent;
    auto h = hostOf(sshd);
    h.IdentityFile = c.identityFile;
    h.User = c.user;
    auto r = p.probe(h);
    EXPECT_EQ(r.Found, c.found) << c.what << ": " << r.Error;
    // An agent that is empty or gone is reported as failed authentication, like a wrong user, and
    // not as a failure to connect.
    if (!c.found) {
      EXPECT_THAT(r.Error, StartsWith("ssh dial: ssh: handshake failed: unable to authenticate")) << c.what;
    }
  }
}

// Goes through three outcomes on one host entry: a relay to a live server, a relay to a silent
// one, and a command that cannot be started.
TEST_F(ProbeTest, ThroughAProxyCommand) {
  Sshd sshd;
  // The silent listener sits on the SSH server's address, because %h stays the same below and only
  // the port is changed.
  Listener http(Listener::Kind::HTTP), silent(Listener::Kind::Mute, Sshd::kAddr);
  Prober p(kPatient, http.Port());
  p.overall = kPatient;
  p.agentSocket = "";
  auto h = hostOf(sshd);
  h.ProxyCommand = relayCommand();
  auto r = p.probe(h);
  EXPECT_TRUE(r.Found) << r.Error;
  // Checked without waiting: by the time probe returns, its proxy command must have ended and been
  // reaped.
  EXPECT_FALSE(relayRunning());

  // A proxied server that never speaks.
  p.timeout = kProbeTimeout;
  h.Port = silent.Port();
  r = p.probe(h);
  // The relay itself starts and connects, so what fails is the handshake, bounded by the 3 s just
  // set and not by the overall 30 s.
  EXPECT_EQ(r.Error, "ssh dial: ssh handshake: timeout");
  EXPECT_FALSE(relayRunning());

  h.ProxyCommand = "/nonexistent/proxy %h";
  EXPECT_THAT(p.probe(h).Error, StartsWith("ssh dial: start proxy: "));
}

// Calls the splitting function directly, so no server is needed. White space at the ends or in
// runs yields no empty words: "  nc\t%h  %p \n" with host "h" and port 22 becomes nc, h and 22.
TEST(ProxyCommand, WordsAndSubstitutions) {
  struct Case {
    std::string command, hostName, user;
    int port;
    std::vector<std::string> want;
    std::string error;
  } cases[] = {
      {"ssh -W %h:%p jump", "10.0.0.5", "", 2222, {"ssh", "-W", "10.0.0.5:2222", "jump"}, ""},
      {"  nc\t%h  %p \n", "h", "", 22, {"nc", "h", "22"}, ""},
      {"ssh -l %r %h", "h", "ann", 22, {"ssh", "-l", "ann", "h"}, ""},
      // Quotes and shell syntax stay literal: no shell runs.
      {"sh -c 'echo $((1+1))' \"a b\"", "h", "", 22, {"sh", "-c", "'echo", "$((1+1))'", "\"a", "b\""}, ""},
      // %h first: a host name holding "%p" gets the port.
      {"x %h", "a%pb", "", 7, {"x", "a7b"}, ""},
      {"", "h", "", 22, {}, "empty proxy command"},
      {" \t ", "h", "", 22, {}, "empty proxy command"},
  };
  for (const auto& c : cases) {
    nodecfg::SSHHost h;
    h.HostName = c.hostName;
    h.Port = c.port;
    h.User = c.user;
    h.ProxyCommand = c.command;
    auto argv = proxyCommandArgv(h);
    // A case with an error has no words to compare, so the loop moves on after checking the
    // message.
    if (!c.error.empty()) {
      ASSERT_FALSE(argv.ok()) << c.command;
      EXPECT_EQ(argv.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(argv.ok()) << c.command << ": " << argv.error().Message();
    EXPECT_EQ(*argv, c.want) << c.command;
  }
}

// The spawner only records its arguments and then fails, so no process starts and no address is
// dialled. Capturing by reference is enough here, as probe calls it on this thread.
TEST(ProxyCommand, RunsTheWordsAsAProgram) {
  std::vector<std::vector<std::string>> started;
  Prober p;
  p.agentSocket = "";
  p.spawner = [&](const std::vector<std::string>& argv, int, int) -> common::Result<pid_t> {
    started.push_back(argv);
    return common::Error::New("recorded");
  };
  nodecfg::SSHHost h{.Name = "jumped", .HostName = "10.0.0.5", .Port = 2222, .ProxyCommand = "ssh -W %h:%p jump"};
  auto r = p.probe(h);
  EXPECT_EQ(r.Error, "ssh dial: start proxy: recorded");
  EXPECT_EQ(started, (std::vector<std::vector<std::string>>{{"ssh", "-W", "10.0.0.5:2222", "jump"}}));
  h.ProxyCommand = "   ";
  EXPECT_EQ(p.probe(h).Error, "ssh dial: empty proxy command");
  // Still one entry: the blank command was turned down before the spawner was reached.
  EXPECT_EQ(started.size(), 1u);
}

// The dash count shows that whole code points are replaced: two bytes of "\xC3\xA9" and four of
// "\xF0\x9F\x98\x80" give one dash each, and so does the stray byte "\xFF".
TEST(SanitizeNodeID, PerCodePoint) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"GPU_Server.1", "gpu-server-1"}, {"Build_Box.lan", "build-box-lan"}, {"", ""},
      {"a-B-9", "a-b-9"},               {"h\xC3\xA9llo", "h-llo"},           {"x\xF0\x9F\x98\x80y", "x-y"},
      {"bad\xFFz", "bad-z"},            {"ÄB", "-b"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeNodeID(c.in), c.want) << c.in;
}

// Adds nothing to the fixture but a suite name of its own for the tests of whole discoveries.
class DiscoverTest : public ProbeTest {};

// Of 25 hosts the last five must be left out. Hosts 1, 4, 7 and so on up to 19 point at a closed
// port; they fail at their own pace among the others, so a result stored under the wrong index
// would show.
TEST_F(DiscoverTest, FirstTwentyInHostOrder) {
  Sshd sshd;
  Listener http(Listener::Kind::HTTP);
  const int closedSSH = testutil::FreePortOn(Sshd::kAddr);
  std::vector<nodecfg::SSHHost> hosts;
  for (int i = 0; i < 25; ++i) {
    auto h = hostOf(sshd, fmt::format("h{:02}", i));
    if (i % 3 == 1) h.Port = closedSSH;
    hosts.push_back(h);
  }
  Prober p(kPatient, http.Port());
  p.overall = kPatient;
  p.agentSocket = "";
  auto results = p.Discover(hosts);
  ASSERT_EQ(results.size(), kMaxHosts);
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].Host.Name, hosts[i].Name);
    EXPECT_EQ(results[i].Found, i % 3 != 1) << i << ": " << results[i].Error;
    EXPECT_EQ(results[i].NodeID, i % 3 != 1 ? hosts[i].Name : "");
    if (i % 3 == 1) {
      EXPECT_THAT(results[i].Error, StartsWith("ssh dial: dial tcp 127.0.0.2:")) << i;
    }
  }
  // Returns at once although 30 s are allowed, because there is nothing to wait for.
  EXPECT_TRUE(p.Discover({}).empty());
}

// Five silent hosts are enough to fill all five slots. Each gives up after its 3 s handshake
// limit, which leaves about 5 s of the 8 s for the three live hosts.
TEST_F(DiscoverTest, SilentServersDoNotStarveTheHostsAfterThem) {
  Sshd sshd;
  Listener http(Listener::Kind::HTTP);
  std::vector<std::unique_ptr<Listener>> silent;
  std::vector<nodecfg::SSHHost> hosts;
  for (int i = 0; i < 5; ++i) {
    silent.push_back(std::make_unique<Listener>(Listener::Kind::Mute, Sshd::kAddr));
    auto h = hostOf(sshd, fmt::format("silent{}", i));
    h.Port = silent.back()->Port();
    // One silent and one live host go through the relay, so both transports are covered.
    if (i == 0) h.ProxyCommand = relayCommand();
    hosts.push_back(h);
  }
  for (int i = 0; i < 3; ++i) hosts.push_back(hostOf(sshd, fmt::format("up{}", i)));
  hosts.back().ProxyCommand = relayCommand();
  // Taken with the silent listeners already open. They are closed before the later count, which is
  // why that check asks for no more than this number and not for the same one.
  const int fdsBefore = openDescriptors();
  Prober p(kProbeTimeout, http.Port());
  p.agentSocket = "";
  auto start = Clock::now();
  auto results = p.Discover(hosts);
  // The 8 s of the whole discovery plus half a second of slack.
  EXPECT_LT(Clock::now() - start, 8500ms);
  ASSERT_EQ(results.size(), hosts.size());
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_FALSE(results[i].Found);
    EXPECT_EQ(results[i].Error, "ssh dial: ssh handshake: timeout") << i;
  }
  for (size_t i = 5; i < hosts.size(); ++i) EXPECT_TRUE(results[i].Found) << i << ": " << results[i].Error;
  EXPECT_FALSE(relayRunning());
  silent.clear();  // with the connections they hold
  // The proxies' error output is read to its end by a task of its own, which closes the pipe.
  EXPECT_TRUE(common::testutil::WaitFor([&] { return openDescriptors() <= fdsBefore; }))
      << openDescriptors() << " open, " << fdsBefore << " before: " << descriptorList();
}

// Seven hosts compete for five slots, so at 500 ms some probes are in their handshake and others
// still wait for a slot. Odd-numbered hosts use the relay and even ones plain TCP, since a stop
// has to end both.
TEST_F(DiscoverTest, ProbesUnfinishedAtTheDeadlineAreCutShort) {
  Sshd sshd;
  Listener http(Listener::Kind::HTTP);
  auto silent = std::make_unique<Listener>(Listener::Kind::Mute, Sshd::kAddr);
  std::vector<nodecfg::SSHHost> hosts;
  for (int i = 0; i < 7; ++i) {
    auto h = hostOf(sshd, fmt::format("s{}", i));
    h.Port = silent->Port();
    if (i % 2) h.ProxyCommand = relayCommand();
    hosts.push_back(h);
  }
  const int fdsBefore = openDescriptors();
  Prober p(kPatient, http.Port());
  p.agentSocket = "";
  p.overall = 500ms;
  auto start = Clock::now();
  auto results = p.Discover(hosts);
  // Far from the 30 s that each handshake could take by its own limit.
  EXPECT_LT(Clock::now() - start, kPatient / 3);
  ASSERT_EQ(results.size(), hosts.size());
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_FALSE(results[i].Found);
    EXPECT_EQ(results[i].Host.Name, hosts[i].Name);
    // Cut at the deadline: left empty, or ended by running out of the time left, which the
    // steps share with the whole discovery.
    EXPECT_THAT(results[i].Error, ::testing::AnyOf("", ::testing::EndsWith("timeout"))) << i;
  }
  // Stopped at the deadline, the probes unwind after the call.
  EXPECT_TRUE(common::testutil::WaitFor([&] { return !relayRunning(); }));
  // Closed only after the relays are gone. Closing it earlier would end their connections from the
  // far side, and the wait above would no longer show that the stop did it.
  silent.reset();
  EXPECT_TRUE(common::testutil::WaitFor([&] { return openDescriptors() <= fdsBefore; }))
      << openDescriptors() << " open, " << fdsBefore << " before: " << descriptorList();
}

// A probe blocked where no stop reaches it (here: starting its proxy command) is left behind at
// the deadline; it cleans up once it ends.
TEST_F(DiscoverTest, AProbeThatCannotBeStoppedIsAbandonedAtTheDeadline) {
  Sshd sshd;
  // Holds the spawner until the test lets it go. `entered` tells that a probe got that far; `open`
  // releases it. Both are guarded by `mu`, as the probe runs on another thread.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, open = false;
  };
  // Shared with the spawner, which holds a copy of the pointer: an abandoned probe may still be
  // using the gate after this function has ended.
  auto gate = std::make_shared<Gate>();
  Prober p(kPatient, 1);
  p.agentSocket = "";
  p.overall = 300ms;
  // The wait takes no stop token, so request_stop cannot wake it. Once released, it goes on to
  // start the real relay, which gives the cleanup something to clean up.
  p.spawner = [gate, spawn = DefaultProxySpawner()](const std::vector<std::string>& argv, int stdio, int err) {
    std::unique_lock lock(gate->mu);
    gate->entered = true;
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return gate->open; });
    return spawn(argv, stdio, err);
  };
  auto h = hostOf(sshd, "stuck");
  h.ProxyCommand = relayCommand();
  const int fdsBefore = openDescriptors();
  // Also handed to CallWithin, and called again below; setting `open` a second time changes
  // nothing.
  auto release = [&] {
    std::lock_guard lock(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
  };
  bool inTime = false;
  auto results = common::testutil::CallWithin([&] { return p.Discover({h}); }, release, inTime);
  EXPECT_TRUE(inTime) << "Discover waited for a probe past its deadline";
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Host.Name, "stuck");
  EXPECT_FALSE(results[0].Found);
  // The entry is the one prepared before the probes started: it has the host's name and neither an
  // answer nor an error.
  EXPECT_EQ(results[0].Error, "");
  {
    std::lock_guard lock(gate->mu);
    // Rules out that the result is empty merely because the probe had not reached the spawner.
    EXPECT_TRUE(gate->entered);
  }
  release();
  // Let go, the probe starts its proxy command, finds itself stopped and takes it down again.
  EXPECT_TRUE(common::testutil::WaitFor([&] { return !relayRunning() && openDescriptors() <= fdsBefore; }))
      << openDescriptors() << " open, " << fdsBefore << " before: " << descriptorList();
}

// Covers the way from the config file to the JSON reply, with four blocks: one already registered,
// one plain, one that is down and one behind a proxy command.
TEST_F(DiscoverTest, OverTheGatewayFindsTheHostsNotRegisteredYet) {
  Sshd sshd;
  testutil::KorvidDaemon korvid;
  ASSERT_EQ(korvid.Start(), "");
  const int closedSSH = testutil::FreePortOn(Sshd::kAddr);
  std::string config;
  auto block = [&](const std::string& name, int port, const std::string& extra = "") {
    // No User line, so these hosts log in under the local account's name.
    config += fmt::format("Host {}\n  HostName 127.0.0.2\n  Port {}\n  IdentityFile ~/.ssh/id_ed25519\n{}", name, port,
                          extra);
  };
  testutil::UserKey();
  block("registered", sshd.Port());
  block("Lab_One", sshd.Port());
  block("down", closedSSH);
  block("proxied", sshd.Port(), "  ProxyCommand " + relayCommand() + "\n");
  std::string configPath = testutil::SSHHome() + "/.ssh/config";
  ASSERT_FALSE(fs::WriteFileAtomic(configPath, config, 0600));

  nodecfg::NodeEntry known;
  known.Host = "10.1.1.1";
  known.SSHAlias = "registered";
  auto prober = std::make_shared<Prober>(kProbeTimeout, korvid.Port());
  prober->agentSocket = "";
  // Four blocks less the registered one make 3 scanned; the host that is down counts there but is
  // not listed. The id is the cleaned form "lab-one", while name and alias keep "Lab_One". Doubled
  // braces are fmt's escape for a single one, and {0} puts the same port in both entries.
  EXPECT_EQ(discoverOverGateway(prober, {known}),
            fmt::format(R"({{"scanned":3,"found":[{{"id":"lab-one","name":"Lab_One","host":"127.0.0.2",)"
                        R"("sshAlias":"Lab_One","sshPort":{0}}},{{"id":"proxied","name":"proxied",)"
                        R"("host":"127.0.0.2","sshAlias":"proxied","sshPort":{0}}}]}})",
                        sshd.Port()));
  ::unlink(configPath.c_str());
}

// An SSH agent that takes the connection and never answers holds up only the host that needed
// it: node.discover answers with the others.
TEST_F(DiscoverTest, AnAgentThatNeverAnswersHoldsUpNoAnswer) {
  Sshd sshd;
  Listener http(Listener::Kind::HTTP);
  const std::string agentSocket = testutil::SSHHome() + "/mute-agent.sock";
  auto agent = std::make_unique<Listener>(Listener::Kind::Mute, Listener::UnixPath{agentSocket});
  testutil::UserKey();
  // Without an IdentityFile the first host has only the agent to turn to. The second offers its
  // key file before any agent key and so logs in without waiting.
  std::string config = fmt::format(
      "Host keyless\n  HostName 127.0.0.2\n  Port {0}\n"
      "Host keyed\n  HostName 127.0.0.2\n  Port {0}\n  IdentityFile ~/.ssh/id_ed25519\n",
      sshd.Port());
  std::string configPath = testutil::SSHHome() + "/.ssh/config";
  ASSERT_FALSE(fs::WriteFileAtomic(configPath, config, 0600));
  auto prober = std::make_shared<Prober>(kProbeTimeout, http.Port());
  prober->agentSocket = agentSocket;
  EXPECT_EQ(discoverOverGateway(prober, {}),
            fmt::format(R"({{"scanned":2,"found":[{{"id":"keyed","name":"keyed","host":"127.0.0.2",)"
                        R"("sshAlias":"keyed","sshPort":{}}}]}})",
                        sshd.Port()));
  // The probe itself gives up on the agent at its login step's bound.
  Prober p(kProbeTimeout, http.Port());
  // With 30 s for the whole probe, only the 3 s limit of a login step can end it in time.
  p.overall = kPatient;
  p.agentSocket = agentSocket;
  auto h = hostOf(sshd, "keyless");
  h.IdentityFile = "";
  bool inTime = false;
  // If the login hangs, dropping the listener closes the agent's socket, so the test can fail with
  // a message instead of hanging as well.
  Result r = common::testutil::CallWithin([&] { return p.probe(h); }, [&] { agent.reset(); }, inTime);
  EXPECT_TRUE(inTime) << "the login waited on the agent past its bound";
  // The agent's own reason is passed on inside the login error, with the limit in milliseconds: 3
  // s reads "3000 ms".
  EXPECT_EQ(r.Error,
            fmt::format("ssh dial: ssh: handshake failed: unable to authenticate as {}: ssh agent: no answer within "
                        "{} ms",
                        loginName(), std::chrono::milliseconds(kProbeTimeout).count()));
  ::unlink(configPath.c_str());
}

}  // namespace
}  // namespace korvane::discover
