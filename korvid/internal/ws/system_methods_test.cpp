/*
 * Checks folder suggestions, folder creation and the skill listing against real temporary
 * directory trees. Some tests call the functions directly, others dispatch a request through a
 * handler that has no server and read back the encoded reply. Expected lists are written in answer
 * order, so a change in sorting fails as surely as a missing entry. The ownership test hands files
 * to another user and is skipped unless it runs as root.
 */
#include "korvid/internal/ws/system_methods.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "korvid/internal/ws/handler.h"
#include "korvid/internal/ws/ws_testutil.h"

namespace korvid::ws {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;
namespace stdfs = std::filesystem;

// Calls a method that needs no server, returning the response as the wire carries it.
json::Object callDirect(const std::string& method, const json::Object& params = {}) {
  // Both pointers are null, so this helper suits only methods that leave h.server alone;
  // system.skills would dereference it.
  handler h(nullptr, nullptr);
  RPCRequest req;
  req.id = 1.0;
  req.method = method;
  req.params = params;
  Outcome out = h.dispatch(req);
  // Encoding and parsing again lets results built as a tree and results written straight as JSON
  // text be checked in the same way.
  auto parsed = json::ParseObject(encodeResponse(out.response));
  EXPECT_TRUE(parsed.ok());
  return parsed.ok() ? *parsed : json::Object{};
}

// Gives an empty string for a reply without an error, so an unexpected success shows up as a
// failed comparison.
std::string errorText(const json::Object& resp) {
  const json::Object* e = json::GetObject(resp, "error");
  return e ? json::GetString(*e, "message") : "";
}

TEST(SuggestDirs, RepositoriesFirstThenByDisplayOverTheNineRoots) {
  TempDir home;
  // "Projects" and "projects" must be two folders, so this needs a case-sensitive file system.
  // Only the first is a suggestion root, which is why projects/sub is missing from the expected
  // list.
  for (const char* d : {"Projects/app/.git", "Downloads/zip", ".cache/inner", "projects/sub", "Documents/project/api",
                        "Repo/wt", "code", "src/repo2", "elsewhere/.gitdir", "workspace/.hidden"}) {
    stdfs::create_directories(home.file(d));
  }
  home.write("Repo/wt/.git", "gitdir: /elsewhere\n");  // a worktree: not a repository folder
  home.write("plainfile", "x");
  // A link inside a root is not offered as a folder: no "~/code/linked" is expected below.
  stdfs::create_directory_symlink(home.file("Downloads"), home.file("code/linked"));
  // Unlike a listed folder, .git itself may be a link, as long as it leads to a directory.
  stdfs::create_directory_symlink(home.file("elsewhere/.gitdir"), home.file("src/repo2/.git"));

  std::vector<std::string> got;
  dirListing dirs = suggestDirs(home.path());
  for (size_t i = 0; i < dirs.size(); ++i) {
    dirEntry d = dirs.entry(i);
    got.push_back(d.display + (d.hasGit ? " git" : ""));
    // substr(2) drops the "~/", so each display has to match its real path below the home
    // directory.
    EXPECT_EQ(d.path, home.path() + "/" + d.display.substr(2));
  }
  // Byte order puts upper case before lower case, hence "~/Repo/wt" before "~/code", and a parent
  // comes before its children. "~/workspace" stands alone because its one subfolder starts with a
  // dot.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "~/Projects/app git", "~/src/repo2 git", "~/Documents", "~/Documents/project",
                     "~/Documents/project/api", "~/Downloads", "~/Downloads/zip", "~/Projects", "~/Repo",
                     "~/Repo/wt", "~/code", "~/elsewhere", "~/projects", "~/src", "~/workspace"}));
}

// A listing long enough to have its repository lookups shared among threads must answer exactly
// what one thread does, whatever each folder's .git is.
TEST(SuggestDirs, SharedLookupsAnswerAsOneThread) {
  TempDir home;
  stdfs::create_directories(home.file("elsewhere/gitdir"));
  int repos = 0;
  for (int i = 0; i < 300; ++i) {
    // Multiples of three go to Projects and the rest to code, giving 100 and 200 folders, so a
    // share can span two roots.
    std::string dir = home.file(fmt::format("{}/p{:03}", i % 3 ? "code" : "Projects", i));
    stdfs::create_directories(dir);
    // Five kinds of .git in turn: a directory, a file, a link to a directory, a dangling link and
    // none. The first and third count as repositories, 60 of each, so 120 are expected.
    switch (i % 5) {
      case 0: stdfs::create_directory(dir + "/.git"), ++repos; break;
      // home.write takes a path relative to the home directory, so the prefix and its slash are
      // cut off.
      case 1: home.write(dir.substr(home.path().size() + 1) + "/.git", "gitdir: x\n"); break;
      case 2: stdfs::create_directory_symlink(home.file("elsewhere/gitdir"), dir + "/.git"), ++repos; break;
      case 3: stdfs::create_directory_symlink(home.file("missing"), dir + "/.git"); break;
      default: break;
    }
  }
  // A threshold of 8 allows sharing among threads and SIZE_MAX rules it out. On a machine with one
  // core both runs use a single thread.
  dirListing shared = suggestDirs(home.path(), 8);
  dirListing alone = suggestDirs(home.path(), SIZE_MAX);
  ASSERT_EQ(shared.size(), alone.size());
  ASSERT_EQ(shared.size(), 303u);  // the three roots are folders of the home directory too
  int found = 0;
  for (size_t i = 0; i < shared.size(); ++i) {
    dirEntry a = shared.entry(i), b = alone.entry(i);
    EXPECT_EQ(a.path, b.path);
    EXPECT_EQ(a.hasGit, b.hasGit) << a.path;
    found += a.hasGit;
  }
  EXPECT_EQ(found, repos);
  // Number 0 falls in Projects and has a real .git directory, so it leads the repositories. Index
  // found is the first entry after them, where the order by display starts again with
  // "~/Projects".
  EXPECT_EQ(shared.entry(0).display, "~/Projects/p000");
  EXPECT_EQ(shared.entry(found).display, "~/Projects");
}

TEST(SuggestDirs, WireFormAndErrors) {
  TempDir home;
  {
    // HOME points at an empty directory at first, so the first call covers the null form of dirs;
    // the second call sees the project created in between.
    ScopedEnv h("HOME", home.path());
    json::Object r = callDirect("system.suggest_dirs");
    EXPECT_EQ(json::Marshal(r), fmt::format(R"({{"id":1,"jsonrpc":"2.0","result":{{"dirs":null,"homeDir":"{}"}}}})", home.path()));
    stdfs::create_directories(home.file("Projects/app/.git"));
    r = callDirect("system.suggest_dirs");
    const json::Object* res = json::GetObject(r, "result");
    ASSERT_TRUE(res);
    // Entries keep their record order on the wire.
    EXPECT_NE(json::Marshal(r, json::KeyOrder::AsInserted).find(fmt::format(
                  R"({{"path":"{}/Projects","display":"~/Projects","hasGit":false,"isDirectory":true}})", home.path())),
              std::string::npos);
    json::Object info = callDirect("system.info");
    ASSERT_TRUE(json::GetObject(info, "result"));
    EXPECT_EQ(json::GetString(*json::GetObject(info, "result"), "homeDir"), home.path());
  }
  // HOME is set but empty here, and both methods must report that as having no home directory.
  ScopedEnv unset("HOME", "");
  for (const char* m : {"system.suggest_dirs", "system.info"}) {
    json::Object r = callDirect(m);
    EXPECT_EQ(errorText(r), "cannot get home dir: $HOME is not defined") << m;
    EXPECT_EQ(json::GetInt(*json::GetObject(r, "error"), "code"), -32000) << m;
  }
}

TEST(SystemMkdir, OneLevelExistingEntriesAndErrors) {
  TempDir d;
  d.write("afile", "x");
  struct Case {
    json::Value path;
    std::string want;  // result as JSON, or the error text
  };
  const std::string base = d.path();
  // The order matters: the first case creates "new", and the two after it expect to find it there.
  const std::vector<Case> cases = {
      {json::Value(base + "/new"), R"({"created":true,"ok":true})"},
      {json::Value(base + "/new"), R"({"existed":true,"ok":true})"},
      {json::Value(base + "/new/"), R"({"existed":true,"ok":true})"},
      {json::Value(base + "/afile"), R"({"existed":true,"ok":true})"},
      {json::Value(base + "/missing/deeper"), "parent directory does not exist: " + base + "/missing"},
      {json::Value(base + "/afile/sub"), "parent is not a directory: " + base + "/afile"},
      {json::Value(""), "path is required"},
      {json::Value(7), "path is required"},
      {json::Value(nullptr), "path is required"},
      // Cut at the NUL it would make "nul" and say created.
      {json::Value(base + std::string("/nul\0evil", 9)), "path must not contain a NUL byte"},
  };
  // A result is compared as JSON and an error by its text, so the one want field serves both kinds
  // of case.
  for (const Case& c : cases) {
    json::Object params;
    params["path"] = c.path;
    json::Object r = callDirect("system.mkdir", params);
    if (const json::Object* res = json::GetObject(r, "result")) {
      EXPECT_EQ(json::Marshal(*res), c.want) << json::Marshal(c.path);
    } else {
      EXPECT_EQ(errorText(r), c.want) << json::Marshal(c.path);
      int64_t code = json::GetInt(*json::GetObject(r, "error"), "code").value_or(0);
      // Bad parameters and failures of the file system carry different codes; only these two texts
      // belong to the first group.
      bool invalid = c.want == "path is required" || c.want == "path must not contain a NUL byte";
      EXPECT_EQ(code, invalid ? -32602 : -32000);
    }
  }
  // A refused request must leave nothing behind: neither the missing parent nor a folder named by
  // the part before the NUL.
  EXPECT_FALSE(stdfs::exists(base + "/missing"));
  EXPECT_FALSE(stdfs::exists(base + "/nul"));
  struct stat st{};
  ASSERT_EQ(::stat((base + "/new").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(SystemSkills, HomesInOrderFirstNameWinsDescriptionRule) {
  TempDir root;
  const std::string bob = root.file("bob"), alice = root.file("alice");
  // The opening fence is skipped but the line after it is not, so the description is "name:
  // beta-skill" and not "body".
  root.write("bob/.claude/skills/beta/skill.md", "---\nname: beta-skill\n---\nbody\n");
  root.write("bob/.claude/skills/alpha/index.md", "# Alpha\n\n   Does alpha  \r\nmore\n");
  // This file can be read but holds only a heading and a fence. The search stops there with an
  // empty description, and index.md is not consulted.
  root.write("bob/.claude/skills/gamma/skill.md", "# only a heading\n---\n");
  root.write("bob/.claude/skills/gamma/index.md", "never read\n");
  root.write("bob/.claude/skills/notdir", "x");
  root.write("alice/.claude/skills/alpha/skill.md", "alice's alpha\n");
  stdfs::create_directories(root.file("alice/.claude/skills/zeta"));
  stdfs::create_directories(root.file("elsewhere/linked"));
  stdfs::create_directory_symlink(root.file("elsewhere/linked"), root.file("alice/.claude/skills/delta"));
  stdfs::create_directory_symlink(bob, root.file("carol"));  // a link is no home

  std::vector<std::string> got;
  // Bob's home is passed as the caller's own and also lies under the root; if it is visited again,
  // his names are already taken. Alice's alpha loses to his in the same way, while her zeta, which
  // has no file, is still listed.
  for (const skillEntry& s : listSkills(bob, root.path())) got.push_back(s.name + "=" + s.description);
  EXPECT_EQ(got, (std::vector<std::string>{"alpha=Does alpha", "beta=name: beta-skill", "gamma=", "zeta="}));
  EXPECT_TRUE(listSkills("", root.file("nohomes")).empty());
}

// Under other homes a skill is read and shown only when nobody but root or us could have put it
// there: another user's home, or a link of theirs into a skills folder, shows nothing of what
// it leads to.
TEST(SystemSkills, OtherUsersFilesAndLinksAreNotShown) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  constexpr uid_t kBob = 4242;
  TempDir root;
  const std::string secret = root.write("secret", "first line of a private file\n", 0600);
  root.write("bob/.claude/skills/bobs/skill.md", "bob's skill\n");
  // The home and each level below it change owner, so the whole chain belongs to the other user.
  for (const char* p : {"bob", "bob/.claude", "bob/.claude/skills", "bob/.claude/skills/bobs",
                        "bob/.claude/skills/bobs/skill.md"}) {
    ASSERT_EQ(::chown(root.file(p).c_str(), kBob, kBob), 0);
  }
  stdfs::create_directories(root.file("carol/.claude/skills/leak"));
  const std::string planted = root.file("carol/.claude/skills/leak/skill.md");
  ASSERT_EQ(::symlink(secret.c_str(), planted.c_str()), 0);
  // lchown changes the link itself; chown would follow it and hand over the secret file instead.
  ASSERT_EQ(::lchown(planted.c_str(), kBob, kBob), 0);
  root.write("carol/.claude/skills/leak/index.md", "carol's own words\n");

  // The home argument is empty, so no place counts as the caller's own and each one goes through
  // the ownership check.
  auto listed = [&](uid_t us) {
    std::vector<std::string> got;
    for (const skillEntry& s : listSkills("", root.path(), us)) got.push_back(s.name + "=" + s.description);
    return got;
  };
  // For root, Bob's home is left out whole. In Carol's, his link is passed over and the search
  // falls through to index.md.
  EXPECT_EQ(listed(0), (std::vector<std::string>{"leak=carol's own words"}));
  // The daemon of that user itself reads its own home (and its link, which is then its own).
  ASSERT_EQ(::lchown(planted.c_str(), 0, 0), 0);
  // For Bob's id, files of his own and of root are both accepted, so his home appears and the
  // link, now root's, is followed. The process still runs as root, which is why the 0600 file can
  // be read.
  EXPECT_EQ(listed(kBob), (std::vector<std::string>{"bobs=bob's skill", "leak=first line of a private file"}));
}

}  // namespace
}  // namespace korvid::ws
