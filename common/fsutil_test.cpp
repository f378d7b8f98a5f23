/*
 * Exercises the file helpers on real files, folders, links and a FIFO under fresh folders in /tmp,
 * and compares complete error texts, so a change of wording in the helpers fails here too. The
 * larger tests lay out their files first and then walk a table of cases in which an empty error
 * text means that the call must succeed. Fixture files mostly come from WriteFileAtomic, itself
 * under test here, so a fault in it can show up in several tests at once. Tests that give files to
 * other users skip themselves unless run as root.
 */
#include "common/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/fifo_testing.h"

namespace common::fs {
namespace {

TEST(MkdirAll, EmptyPathIsAnErrorAndExistingFoldersKeepTheirMode) {
  Error e = MkdirAll("", 0700);
  ASSERT_TRUE(e);
  // The empty path keeps its place in "<op> <path>: <text>", hence the space before the colon.
  EXPECT_EQ(e.Message(), "mkdir : no such file or directory");
  EXPECT_TRUE(e.Is(ErrNotExist));

  // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/korv-mkdir-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  // mkdtemp makes the folder 0700, the very mode passed to MkdirAll below; with 0755 a mode
  // wrongly applied to an existing parent would show.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  // An Error tests true when it holds a failure, so EXPECT_FALSE here means success.
  EXPECT_FALSE(MkdirAll(dir + "/x/y", 0700));
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((dir + "/x/y").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  std::string file = dir + "/f";
  ASSERT_FALSE(WriteFileAtomic(file, "", 0600));
  // The error names the element that stands in the way, <dir>/f, not the longer path that was
  // asked for.
  EXPECT_EQ(MkdirAll(file + "/z", 0700).Message(), "mkdir " + file + ": not a directory");
  std::system(("rm -rf " + dir).c_str());
}

// A folder that lasts as long as the object and is then removed with its contents. The path
// reaches the shell unquoted, so the template must stay free of spaces and shell characters. Keep
// one object per folder: a copy would delete it as soon as either one goes.
class TempFolder {
 public:
  TempFolder() {
    char tmpl[] = "/tmp/korv-foreign-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~TempFolder() { std::system(("rm -rf " + dir_).c_str()); }
  // The 0664 and 0646 cases below need the mode to arrive whole: cut by a umask of 022 both would
  // be 0644, and nothing would be refused.
  std::string file(const std::string& name, const std::string& data, mode_t mode) const {
    std::string p = dir_ + "/" + name;
    EXPECT_FALSE(WriteFileAtomic(p, data, mode));
    return p;
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// Whatever another program left at a path: only a regular file within the rules is read, and
// nothing there can make the reader wait or reserve memory by the file's claimed size.
TEST(ForeignFile, OnlyRegularFilesWithinTheRules) {
  TempFolder tmp;
  const uid_t me = ::geteuid();
  const std::string sparse = tmp.dir() + "/sparse.json";
  {
    UniqueFd fd(::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_GE(fd.get(), 0);
    // off_t{1} makes the shift 64 bits wide; a plain int cannot be shifted by 40.
    ASSERT_EQ(::ftruncate(fd.get(), off_t{1} << 40), 0);  // 1 TiB, nothing written
  }
  // A blocking open of a FIFO for reading waits for a writer, which is the wait the helpers must
  // not fall into.
  testutil::PlantedFifo fifo(tmp.dir() + "/fifo.json");
  ASSERT_TRUE(fifo.made());
  struct Case {
    std::string name, path;
    // The cap is inclusive: ten bytes pass with maxBytes 10 and fail with 9. The check on write
    // bits belongs to the owner rule, so the same 0664 file is refused with an owner set and read
    // without one.
    ForeignFileRules rules;
    std::string wantErr;  // empty: read whole
  } cases[] = {
      {"plain file", tmp.file("plain.json", "{}", 0644), {}, ""},
      {"at the cap", tmp.file("cap.json", "0123456789", 0644), {10, std::nullopt}, ""},
      {"past the cap", tmp.file("big.json", "0123456789", 0644), {9, std::nullopt}, ": 10 bytes, more than 9"},
      {"sparse 1 TiB", sparse, {4 << 20, std::nullopt}, ": 1099511627776 bytes, more than 4194304"},
      {"FIFO", fifo.path(), {}, ": not a regular file"},
      {"folder", tmp.dir(), {}, ": not a regular file"},
      {"device", "/dev/null", {}, ": not a regular file"},
      {"missing", tmp.dir() + "/none.json", {}, ": no such file or directory"},
      {"ours under an owner rule", tmp.file("mine.json", "{}", 0644), {0, me + 1}, ""},
      {"group may write", tmp.file("gw.json", "{}", 0664), {0, me}, ": writable by group or others"},
      {"others may write", tmp.file("ow.json", "{}", 0646), {0, me}, ": writable by group or others"},
      {"group may write, no owner rule", tmp.file("gw2.json", "{}", 0664), {}, ""},
  };
  for (const auto& c : cases) {
    auto got = ReadForeignFile(c.path, c.rules);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    } else {
      // ASSERT ends the whole test here, because the lines below ask for an error that a
      // successful result does not have.
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message(), "open " + c.path + c.wantErr) << c.name;
      // A missing file fails in the status query itself, hence "stat"; the other refusals are
      // worded as if the file had been opened.
      EXPECT_EQ(CheckForeignFile(c.path, c.rules).Message(), (c.name == "missing" ? "stat " : "open ") + c.path + c.wantErr)
          << c.name;
    }
  }

  // A tail of the sparse file is its last bytes, not a buffer of its size.
  auto opened = OpenForeignFile(sparse);
  // The default rules set no cap, so even 1 TiB opens, and it is up to the reader to bound what it
  // takes.
  ASSERT_TRUE(opened.ok());
  auto tail = ReadTail(*opened, 8, sparse);
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(*tail, std::string(8, '\0'));
  // Opening must not wait, yet the descriptor handed out has to be back in blocking mode for
  // ordinary reads.
  EXPECT_EQ(::fcntl(opened->fd.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(opened->fd.get(), F_GETFD) & FD_CLOEXEC, 0);
}

// Files of another user: that user's or ours only (needs root to hand a file to someone else).
TEST(ForeignFile, OwnerRule) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  TempFolder tmp;
  const std::string theirs = tmp.file("theirs.json", "{}", 0644);
  ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
  EXPECT_TRUE(ReadForeignFile(theirs, {0, 4242}).ok());
  // The file belongs to 4242, which is neither the named owner 4343 nor this process, running as
  // 0.
  auto stranger = ReadForeignFile(theirs, {0, 4343});
  ASSERT_FALSE(stranger.ok());
  EXPECT_EQ(stranger.error().Message(), "open " + theirs + ": owned by uid 4242, not by uid 4343");
  EXPECT_TRUE(ReadForeignFile(theirs, {}).ok());
}

// A path is trusted only when nobody but root or "us" could change what it names, checked one
// element at a time with links followed by hand: another user's folder, link, or file on the
// way, or a folder group or others may write (unless sticky), makes it untrusted.
TEST(TrustedPath, EveryElementOwnedByRootOrUs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  TempFolder tmp;
  // Results are compared with paths spelled from here, so the folder must not itself be reached
  // through a link.
  const std::string d = tmp.dir();
  constexpr uid_t kBob = 4242, kAlice = 4343;
  // Sets mode and owner of the last folder alone; parents that MkdirAll creates on the way, such
  // as "home", stay with root. Nested folders are therefore listed parent first and handed over
  // one by one.
  auto mk = [&](const std::string& rel, mode_t mode, uid_t owner = 0) {
    std::string p = d + "/" + rel;
    EXPECT_FALSE(MkdirAll(p, 0755));
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
    return p;
  };
  auto file = [&](const std::string& rel, mode_t mode, uid_t owner = 0) {
    std::string p = tmp.file(rel, "x", mode);
    EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  };
  auto link = [&](const std::string& target, const std::string& rel, uid_t owner = 0) {
    std::string p = d + "/" + rel;
    EXPECT_EQ(::symlink(target.c_str(), p.c_str()), 0);
    // lchown changes the link itself; chown would follow it and give root's program to the other
    // user.
    EXPECT_EQ(::lchown(p.c_str(), owner, owner), 0);
    return p;
  };
  mk("sys", 0755);
  const std::string rootFile = file("sys/claude", 0755);
  for (const char* dir : {"home/bob", "home/bob/.local", "home/bob/.local/bin"}) mk(dir, 0755, kBob);
  // Another user's link in their own bin, to a program of root's: the classic plant.
  link(rootFile, "home/bob/.local/bin/claude", kBob);
  for (const char* dir : {"home/alice", "home/alice/.local", "home/alice/.local/bin", "home/alice/.local/lib"}) {
    mk(dir, 0755, kAlice);
  }
  const std::string aliceReal = file("home/alice/.local/lib/cli.js", 0755, kAlice);
  link("../lib/cli.js", "home/alice/.local/bin/claude", kAlice);
  link(rootFile, "rootlink");
  link(rootFile, "theirlink", kBob);
  // In a sticky folder others may add files but not rename or remove those of someone else, so the
  // owner of the file decides.
  mk("sticky", 01777);
  const std::string stickyMine = file("sticky/mine", 0644);
  const std::string stickyTheirs = file("sticky/theirs", 0644, kBob);
  // Without the sticky bit a group member could swap root's file for another, so the file's own
  // good mode does not help.
  mk("shared", 0775);
  const std::string inShared = file("shared/f", 0644);
  const std::string groupWritable = file("gw", 0664);

  struct Case {
    std::string path;
    uid_t us;
    Want want;
    // The error names the first element that fails: for root, Bob's path stops at home/bob and
    // does not get as far as his link.
    std::string resolved, err;  // one of the two
  } cases[] = {
      {rootFile, 0, Want::File, rootFile, ""},
      {d + "/home/bob/.local/bin/claude", 0, Want::File, "", d + "/home/bob: owned by uid 4242"},
      {d + "/home/bob/.local/bin/claude", kBob, Want::File, rootFile, ""},
      // As the daemon of that user, its own links work; as root they do not.
      {d + "/home/alice/.local/bin/claude", kAlice, Want::File, aliceReal, ""},
      {d + "/home/alice/.local/bin/claude", 0, Want::File, "", d + "/home/alice: owned by uid 4343"},
      {d + "/home/alice/.local/bin/../lib/cli.js", kAlice, Want::File, aliceReal, ""},
      {d + "/rootlink", 0, Want::File, rootFile, ""},
      {d + "/theirlink", 0, Want::File, "", d + "/theirlink: a link owned by uid 4242"},
      {stickyMine, 0, Want::File, stickyMine, ""},
      {stickyTheirs, 0, Want::File, "", stickyTheirs + ": owned by uid 4242"},
      {d + "/sticky", 0, Want::Dir, "", d + "/sticky: writable by group or others"},
      {inShared, 0, Want::File, "", d + "/shared: writable by group or others"},
      {groupWritable, 0, Want::File, "", groupWritable + ": writable by group or others"},
      {d + "/sys", 0, Want::Dir, d + "/sys", ""},
      {d + "/sys", 0, Want::File, "", d + "/sys: not a regular file"},
      {"sys/claude", 0, Want::File, "", "sys/claude: not an absolute path"},
  };
  for (const auto& c : cases) {
    auto got = ResolveTrustedPath(c.path, c.us, c.want);
    if (c.err.empty()) {
      EXPECT_TRUE(got.ok()) << c.path << " as " << c.us << ": " << got.error().Message();
      // EXPECT does not stop the test, so the result is checked again before it is dereferenced.
      if (got.ok()) EXPECT_EQ(*got, c.resolved) << c.path;
    } else {
      ASSERT_FALSE(got.ok()) << c.path << " as " << c.us;
      EXPECT_EQ(got.error().Message(), "untrusted path " + c.err) << c.path << " as " << c.us;
    }
  }
  EXPECT_TRUE(ResolveTrustedPath(d + "/none", 0).error().Is(ErrNotExist));
}

// A dotfile manager's link stays a link: what it leads to is rewritten in place of it, keeping
// the target's mode, and a target not made yet is created with the mode asked for.
TEST(WriteFileAtomic, WritesThroughLinks) {
  TempFolder tmp;
  const std::string target = tmp.file("dotfile.json", "old", 0644);
  const std::string viaLink = tmp.dir() + "/settings.json";
  // A relative target counts from the folder of the link, not from the working directory.
  ASSERT_EQ(::symlink("dotfile.json", viaLink.c_str()), 0);
  const std::string chained = tmp.dir() + "/chained.json";
  ASSERT_EQ(::symlink(viaLink.c_str(), chained.c_str()), 0);
  const std::string dangling = tmp.dir() + "/new.json";
  // Neither the file nor its folder "later" exists yet, so the write has to create both.
  ASSERT_EQ(::symlink("later/made.json", dangling.c_str()), 0);
  struct stat st{};
  for (const std::string& path : {viaLink, chained}) {
    // The text contains the path, so the second round cannot pass on what the first one wrote. The
    // 0600 asked for must lose to the target's 0644.
    ASSERT_FALSE(WriteFileAtomic(path, "token " + path, 0600));
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << path;
    EXPECT_EQ(ReadFile(target).value_or(""), "token " + path);
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
  ASSERT_FALSE(WriteFileAtomic(dangling, "token", 0600));
  ASSERT_EQ(::lstat(dangling.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(dangling.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(tmp.dir() + "/later/made.json").value_or(""), "token");
}

TEST(Clean, LexicalRules) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},           {"/", "/"},           {"a//b/./c/", "a/b/c"}, {"/opt/korvid/../x", "/opt/x"},
      {"/../a", "/a"},     {"../../a", "../../a"}, {"a/..", "."},        {"~/agents/", "~/agents"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
  EXPECT_EQ(CleanJoin("/opt/korvid", "korvid"), "/opt/korvid/korvid");
  EXPECT_EQ(CleanJoin("~/agents/", "korvid"), "~/agents/korvid");
  // A leading slash in the second part does not start again from the root.
  EXPECT_EQ(CleanJoin("/home/u", "/keys/a"), "/home/u/keys/a");
  // An empty first part is left out; joined as it is, it would give "/x".
  EXPECT_EQ(CleanJoin("", "x/"), "x");
  EXPECT_EQ(CleanJoin("", ""), "");
}

}  // namespace
}  // namespace common::fs
