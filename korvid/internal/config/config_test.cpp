/*
 * Runs Load against real files and checks three things: the values it returns, the exact error
 * texts, and what is left on disk afterwards. The fixture gives each test its own folder and
 * points HOME at it, since the default data folder is built from HOME. Tests that need a body
 * write it first and load it by path; the creation tests start from a path with no file behind it
 * and load twice, because only a second load shows that the token was stored. Blocking opens,
 * refused system calls and races are made for real, with a FIFO, a forked child and threads.
 */
#include "korvid/internal/config/config.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/config_file.h"
#include "common/exec.h"
#include "common/fsutil.h"
#include "common/json.h"

namespace korvid::config {
namespace {

namespace fs = common::fs;
using namespace std::chrono_literals;

// HOME belongs to the whole process, so these tests can run one after another but not side by side
// in threads of one process.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/korvid-config-XXXXXX";
    dir_ = mkdtemp(tmpl);
    const char* h = std::getenv("HOME");
    oldHome_ = h ? h : "";
    setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    // Runs after Failures too, which unsets HOME. A HOME that was unset at the start comes back as
    // an empty string, which homeDir answers in the same way.
    setenv("HOME", oldHome_.c_str(), 1);
    std::system(("rm -rf " + dir_).c_str());
  }
  // Reuses one path, so a second call replaces the body of the first. The expectation is inverted
  // because the write returns an error that tests false on success.
  std::string write(const std::string& body) {
    std::string p = dir_ + "/cfg.json";
    EXPECT_FALSE(fs::WriteFileAtomic(p, body, 0600));
    return p;
  }
  std::string dir_, oldHome_;
};

TEST_F(ConfigTest, CreatesMissingFileWithDefaults) {
  std::string path = dir_ + "/.korvid/config.json";
  auto c = Load(path);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->Port, 7373);
  EXPECT_EQ(c->Token.size(), 32u);
  EXPECT_EQ(c->Token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(c->DataDir, dir_ + "/.korvid/data");
  EXPECT_EQ(c->NodeID, "local");

  std::string body = *fs::ReadFile(path);
  // Compared byte for byte: two-space indent, this key order, and no newline after the closing
  // brace.
  EXPECT_EQ(body, "{\n  \"port\": 7373,\n  \"token\": \"" + c->Token + "\",\n  \"data_dir\": \"" + dir_ +
                      "/.korvid/data\",\n  \"node_id\": \"local\"\n}");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file holds the access token, so it is open to its owner alone, and so is the folder made
  // for it. The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/.korvid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto again = Load(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Token, c->Token);
}

TEST_F(ConfigTest, ReadsOverDefaults) {
  struct Case {
    const char* body;
    int port;
    const char* nodeID;
    bool fixedToken;
  };
  // An existing file is not filled up like a new one: a missing node_id gives "" and not "local".
  // Keys match without regard to case ("Port" gives 9000), an explicit 0 is kept, a null port
  // leaves 7373, unknown keys are skipped, and a body of null acts like an empty object.
  for (const Case& c : std::vector<Case>{
           {R"({"port": 8000})", 8000, "", false},
           {R"({"Port": 9000, "token": "abc", "node_id": "n1"})", 9000, "n1", true},
           {R"({"port": 0, "token": "abc"})", 0, "", true},
           {R"({"port": null, "token": "", "extra": {"x": 1}})", 7373, "", false},
           {"null", 7373, "", false},
       }) {
    std::string p = write(c.body);
    auto a = Load(p);
    ASSERT_TRUE(a.ok()) << c.body << ": " << a.error().Message();
    EXPECT_EQ(a->Port, c.port) << c.body;
    EXPECT_EQ(a->NodeID, c.nodeID) << c.body;
    EXPECT_EQ(a->DataDir, dir_ + "/.korvid/data");
    // Loaded in both branches, so the byte comparison at the end covers two loads.
    auto b = Load(p);
    if (c.fixedToken) {
      EXPECT_EQ(a->Token, "abc");
    } else {
      EXPECT_EQ(a->Token.size(), 32u);
      EXPECT_NE(a->Token, b->Token) << "an empty token is made anew at every load";
    }
    EXPECT_EQ(*fs::ReadFile(p), c.body) << "an existing file is never rewritten";
  }
}

TEST_F(ConfigTest, Failures) {
  struct Case {
    std::string body;
    std::string prefix;
  };
  // Only the start of the message is fixed here; the rest is the JSON parser's detail. A
  // fractional port such as 7373.5 is an error and is not cut down to 7373.
  for (const Case& c : std::vector<Case>{{"", "parse config: "},
                                         {R"({"port": "7373"})", "parse config: json: cannot unmarshal string"},
                                         {R"({"port": 7373.5})", "parse config: json: cannot unmarshal number"},
                                         {"[1]", "parse config: json: cannot unmarshal array"},
                                         {"{", "parse config: "}}) {
    auto r = Load(write(c.body));
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().Message().rfind(c.prefix, 0), 0u) << r.error().Message();
  }
  // The body names its own data folder, yet the load still fails without HOME: the home folder is
  // required even when its value would not be used.
  std::string p = write(R"({"data_dir": "/x"})");
  unsetenv("HOME");
  EXPECT_EQ(Load(p).error().Message(), "get home dir: $HOME is not defined");
  EXPECT_EQ(Load(dir_ + "/missing.json").error().Message(), "get home dir: $HOME is not defined");
}

// A dotfile manager links the configuration path to a file in its own tree before that file
// exists: the file is made where the link points, and the link stays.
TEST_F(ConfigTest, DanglingLinkGetsItsTargetCreated) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> links;  // link path, what it points to
    std::string target;
  } cases[] = {
      {"absolute", {{".korvid/config.json", dir_ + "/dots/korvid.json"}}, "dots/korvid.json"},
      {"relative", {{".korvid/config.json", "../dots/korvid.json"}}, "dots/korvid.json"},
      {"missing folder", {{".korvid/config.json", "../dots/new/deeper/korvid.json"}}, "dots/new/deeper/korvid.json"},
      {"chain", {{".korvid/config.json", "../dots/hop"}, {"dots/hop", "korvid.json"}}, "dots/korvid.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leftovers would spoil the next case: an old link makes symlink fail, and an old target would
    // be read instead of created.
    std::system(("rm -rf " + dir_ + "/.korvid " + dir_ + "/dots && mkdir -p " + dir_ + "/.korvid " + dir_ + "/dots").c_str());
    // A relative target counts from the folder of its link: "../dots/hop" starts in .korvid, and
    // the second hop, "korvid.json", starts in dots.
    for (const auto& [at, to] : c.links) ASSERT_EQ(::symlink(to.c_str(), (dir_ + "/" + at).c_str()), 0);
    std::string path = dir_ + "/.korvid/config.json";
    auto cfg = Load(path);
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    struct stat st{};
    // lstat looks at the link itself, where stat would follow it. Creating the file by renaming
    // over the path would replace the link and fail here.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::stat((dir_ + "/" + c.target).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Load(path)->Token, cfg->Token);
  }
}

#if defined(__x86_64__)
// Makes link(2) and linkat(2) fail with `err` in this process, as a file system without hard
// links (FAT, some FUSE and network mounts) answers them.
bool refuseHardLinks(int err) {
  // A jump count is how many instructions to skip after the next one. The link test at index 4
  // skips 2 and the linkat test at index 5 skips 1, so both land on the errno return at index 7;
  // other calls fall through to the allow at 6. The architecture is tested first because call
  // numbers differ between architectures.
  struct sock_filter f[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_link, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof f / sizeof f[0]), f};
  // The order matters: without no_new_privs an unprivileged process may not install a filter. Once
  // installed it cannot be taken off, so call this only in a process that is about to end.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST_F(ConfigTest, CreatedWhereHardLinksAreRefused) {
  for (int err : {EPERM, EOPNOTSUPP, ENOSYS}) {
    SCOPED_TRACE(err);
    std::string folder = dir_ + "/nolinks-" + std::to_string(err);
    std::string path = folder + "/config.json";
    // The filter lasts as long as its process, so it goes into a child and the test runner keeps
    // its hard links.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A failed expectation in the child would not reach the parent, so results travel as exit
      // codes. _exit also skips the exit handlers inherited from the test runner.
      if (!refuseHardLinks(err)) ::_exit(2);
      auto cfg = Load(path);
      if (!cfg.ok()) ::_exit(3);
      auto again = Load(path);
      ::_exit(again.ok() && again->Token == cfg->Token ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no filter, 3: create failed, 4: read back differs";
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // With -A the listing includes dot files, so a hidden temporary file would show up as well.
    std::string listing = common::exec::Run({"ls", "-A", folder}).output.out;
    EXPECT_EQ(listing, "config.json\n") << "no temporary file is left";
  }
}
#endif

TEST_F(ConfigTest, CreateFailureNamesTheConfigurationPath) {
  std::string folder = dir_ + "/locked";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // Root passes any mode, so the folder is made immutable for it instead.
  bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_FALSE(common::exec::Run({"chattr", "+i", folder}).error);
  } else {
    ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
  }
  std::string path = folder + "/config.json";
  auto cfg = Load(path);
  // Lifted before the assertions: a failing one leaves the test at once, and TearDown could not
  // delete an immutable folder.
  if (root) common::exec::Run({"chattr", "-i", folder});
  ASSERT_FALSE(cfg.ok());
  // An immutable folder answers EPERM and one without write permission EACCES, hence the two
  // endings. The path is the one passed in, not that of some temporary file.
  EXPECT_EQ(cfg.error().Message(),
            "write default config: open " + path + ": " + (root ? "operation not permitted" : "permission denied"));
}

// Start-up reads the configuration before anything else: a path that names a FIFO (which
// would block the open for ever), a device that never ends or a huge file fails at once.
TEST_F(ConfigTest, OnlyARegularFileOfSensibleSizeIsRead) {
  constexpr size_t kMax = common::kMaxConfigFileBytes;
  std::string fifo = dir_ + "/fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string huge = dir_ + "/huge.json";
  ASSERT_FALSE(fs::WriteFileAtomic(huge, "{}", 0600));
  ASSERT_EQ(::truncate(huge.c_str(), off_t{1} << 40), 0);  // sparse: 1 TiB of nothing
  std::string big = dir_ + "/big.json";
  // The JSON text is 11 bytes long, so with kMax spaces the file has kMax + 11 bytes, the figure
  // in the expected message.
  ASSERT_FALSE(fs::WriteFileAtomic(big, R"({"port": 1})" + std::string(kMax, ' '), 0600));
  struct Case {
    std::string path, want;
  } cases[] = {
      {fifo, "read config: open " + fifo + ": not a regular file"},
      {"/dev/zero", "read config: open /dev/zero: not a regular file"},
      {dir_, "read config: open " + dir_ + ": not a regular file"},
      {huge, fmt::format("read config: open {}: 1099511627776 bytes, more than {}", huge, kMax)},
      {big, fmt::format("read config: open {}: {} bytes, more than {}", big, kMax + 11, kMax)},
  };
  for (const Case& c : cases) {
    // Loads on another thread, so that an open that blocks becomes a failure after a minute and
    // not a hung run.
    auto pending = std::async(std::launch::async, [&] { return Load(c.path); });
    // The future of std::async waits for its task when destroyed, so a stuck Load would hang the
    // failure too. Opening the FIFO for reading and writing gives the blocked reader its other
    // end.
    if (pending.wait_for(60s) != std::future_status::ready) {
      // Let a reader stuck on the FIFO go before failing.
      ::close(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
      FAIL() << c.path << ": Load did not return";
    }
    auto r = pending.get();
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // 11 bytes of JSON and kMax - 11 spaces make exactly kMax bytes: the limit itself is still
  // accepted.
  auto atTheCap = Load(write(R"({"port": 1})" + std::string(kMax - 11, ' ')));
  ASSERT_TRUE(atTheCap.ok()) << atTheCap.error().Message();
  EXPECT_EQ(atTheCap->Port, 1);
}

// Eight loads find neither folder nor file. One creation has to win, and the losers must return
// the winner's token instead of their own.
TEST_F(ConfigTest, RacingCreatorsAgreeOnOneToken) {
  std::string path = dir_ + "/race/config.json";
  std::vector<std::string> tokens(8);
  std::vector<std::thread> ts;
  for (auto& t : tokens) ts.emplace_back([&] { t = Load(path)->Token; });
  for (auto& t : ts) t.join();
  EXPECT_EQ(std::set<std::string>(tokens.begin(), tokens.end()).size(), 1u);
  // Agreement among the threads is not enough; the token must also be the one on disk.
  EXPECT_EQ(tokens[0], Load(path)->Token);
}

}  // namespace
}  // namespace korvid::config
