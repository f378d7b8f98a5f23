// system.info, system.suggest_dirs, system.mkdir and system.skills.
#include "korvid/internal/ws/system_methods.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <thread>

#include "common/fsutil.h"
#include "common/thread.h"
#include "korvid/internal/ws/launch.h"
#include "korvid/internal/ws/methods.h"

namespace korvid::ws {

namespace fs = common::fs;

namespace {

// The home directory first; a root that is missing is skipped.
constexpr const char* kSuggestRoots[] = {"",          "Documents", "Documents/project", "Repo",     "Projects",
                                         "workspace", "code",      "src",               "Downloads"};

// Threads sharing the repository lookups of a long listing, the caller's included.
constexpr size_t kGitProbeThreads = 4;

// What a folder's record holds besides its path and display, in bytes of JSON.
constexpr size_t kDirJSONBytes = 64;

constexpr std::string_view kNoHome = "cannot get home dir: $HOME is not defined";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

Outcome systemInfo(handler&, const RPCRequest& req) {
  std::string home = fs::HomeDir();
  if (home.empty()) return failOutcome(req, kServerError, std::string(kNoHome));
  json::Object result;
  result["homeDir"] = home;
  return okOutcome(req, std::move(result));
}

Outcome systemSuggestDirs(handler&, const RPCRequest& req) {
  std::string home = fs::HomeDir();
  if (home.empty()) return failOutcome(req, kServerError, std::string(kNoHome));
  // With kParallelGitProbeFrom as the default threshold, short listings are probed on this thread
  // alone.
  dirListing dirs = suggestDirs(home);
  // Written straight out: ten thousand folders as a document tree would cost more than the walk.
  json::Writer w;
  // An estimate that spares regrowth: a name counts twice because it stands in both path and
  // display, and the fixed keys, punctuation, flags and joining slash take about 60 bytes, within
  // kDirJSONBytes. Names that need JSON escapes can take more.
  size_t room = home.size() + 64;
  for (const auto& it : dirs.items) {
    const auto& r = dirs.roots[it.root];
    room += r.path.size() + r.display.size() + 2 * dirs.name(it).size() + kDirJSONBytes;
  }
  w.Reserve(room);
  w.BeginObject().Key("dirs");
  // No folders is written as null, not as an empty array, so a client has to accept both forms.
  if (dirs.size() == 0) {
    w.Null();
  } else {
    w.BeginArray();
    std::string text;
    for (const auto& it : dirs.items) {
      dirs.path(it, text);
      w.BeginObject().Key("path").String(text);
      text.assign(dirs.roots[it.root].display).append(dirs.name(it));
      w.Key("display").String(text).Key("hasGit").Bool(it.hasGit).Key("isDirectory").Bool(true).EndObject();
    }
    w.EndArray();
  }
  w.Key("homeDir").String(home).EndObject();
  return encodedOutcome(req, std::move(w).str());
}

Outcome systemMkdir(handler&, const RPCRequest& req) {
  const json::Value* v = json::Get(req.params, "path");
  if (!v || !v->is_string() || v->as_string().empty()) return failOutcome(req, kInvalidParams, "path is required");
  const auto& path = v->as_string();
  // The view is built with an explicit length so that an embedded NUL stays visible to the check;
  // the C string later given to mkdir would end at it and name another folder.
  if (auto refused = checkNoNUL("path", std::string_view(path.data(), path.size()))) {
    return failOutcome(req, kInvalidParams, *refused);
  }
  auto made = makeOneDir(std::string(v->as_string()));
  if (!made.ok()) return failOutcome(req, kServerError, made.error().Message());
  json::Object result;
  result["ok"] = true;
  result[made->existed ? "existed" : "created"] = true;
  return okOutcome(req, std::move(result));
}

Outcome systemSkills(handler& h, const RPCRequest& req) {
  json::Array skills;
  // An empty home directory is no error here, unlike in the methods above: listSkills then goes
  // straight to the other homes.
  for (const skillEntry& s : listSkills(fs::HomeDir(), h.server->homeRoot(), h.server->us())) {
    json::Object o;
    o["name"] = s.name;
    o["description"] = s.description;
    o["command"] = "/" + s.name;
    skills.push_back(std::move(o));
  }
  json::Object result;
  result["skills"] = std::move(skills);
  return okOutcome(req, std::move(result), nullptr, json::KeyOrder::AsInserted);
}

}  // namespace

// The slash is added only when the root lacks one: "/home/u" and "app" give "/home/u/app", while a
// root of "/" gives "/app" and not "//app".
void dirListing::path(const item& it, std::string& out) const {
  out.assign(roots[it.root].path);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name(it));
}

dirEntry dirListing::entry(size_t i) const {
  const item& it = items[i];
  dirEntry e{.hasGit = it.hasGit};
  path(it, e.path);
  e.display = roots[it.root].display;
  e.display.append(name(it));
  return e;
}

// Works in three stages: list each root's folders as index pairs, look for .git in each, then
// sort. The names stay in their root until the end, so sorting moves small items, not strings.
dirListing suggestDirs(const std::string& home, size_t parallelFrom) {
  dirListing out;
  // Runs parallel to out.roots: one index serves both, so a root that fails to open must add to
  // neither.
  std::vector<int> fds;
  for (const char* rel : kSuggestRoots) {
    std::string root = *rel ? fs::Join(home, rel) : home;
    // A name holds no '/', so two folders share a path only when their roots are one string.
    if (std::any_of(out.roots.begin(), out.roots.end(), [&](const auto& r) { return r.path == root; })) continue;
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    std::vector<std::string> names = subdirectoryNamesAt(fd);
    // Dot folders go before the items are made, because an item holds an index into names and a
    // later erase would shift it.
    std::erase_if(names, [](const std::string& n) { return n.starts_with("."); });
    auto r = static_cast<uint32_t>(out.roots.size());
    // Must come before names is moved into the root below, which would leave nothing to count.
    for (uint32_t i = 0; i < names.size(); ++i) out.items.push_back({r, i});
    out.roots.push_back({std::move(root), *rel ? std::string("~/") + rel + "/" : std::string("~/"), std::move(names)});
    fds.push_back(fd);
  }

  // One lookup per folder, relative to its root's descriptor so the kernel walks two names
  // instead of the whole path; a flag per folder, never vector<bool>'s shared bits.
  std::vector<uint8_t> hasGit(out.items.size());
  // Helpers run this at the same time without a lock: each writes only the flags of its own range,
  // and the items, roots and descriptors are only read meanwhile.
  auto probe = [&](size_t from, size_t to) {
    std::string rel;
    for (size_t i = from; i < to; ++i) {
      const auto& it = out.items[i];
      rel.assign(out.name(it)).append("/.git");
      struct stat st{};
      // With flag 0 the lookup follows links, so a link to a directory counts as a repository,
      // while a .git file or a dangling link does not.
      hasGit[i] = ::fstatat(fds[it.root], rel.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
  };
  size_t n = out.items.size();
  // hardware_concurrency may return 0 when unknown, which the clamp raises to 1.
  size_t shares = n < parallelFrom ? 1 : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kGitProbeThreads);
  // Rounded up so that the shares cover everything: 1000 folders over 4 shares give 250 each. With
  // 9 folders it gives 3, and the loop below stops before a fourth share, which would start at 9.
  size_t per = (n + shares - 1) / std::max<size_t>(shares, 1);
  {
    // The closing brace joins these threads. That has to happen before the descriptors are closed
    // and the flags are copied back.
    std::vector<std::jthread> helpers;
    for (size_t k = 1; k < shares && k * per < n; ++k) {
      size_t from = k * per, to = std::min(n, from + per);
      try {
        helpers.emplace_back([&probe, from, to] {
          common::SetThreadName("suggest-dirs");
          probe(from, to);
        });
      } catch (const std::system_error&) {
        probe(from, to);  // no thread to be had: this one does the share
      }
    }
    // The first share runs here once the helpers are started, so the caller works instead of
    // waiting; with no folders the range is empty.
    probe(0, std::min(n, per));
  }
  for (int fd : fds) ::close(fd);
  for (size_t i = 0; i < n; ++i) out.items[i].hasGit = hasGit[i];

  // Repositories first, then by display; every display of a root begins with the root's own.
  auto displayLess = [&](const dirListing::item& a, const dirListing::item& b) {
    // Both displays begin with the same text, so the names alone decide.
    if (a.root == b.root) return out.name(a) < out.name(b);
    const std::string& ra = out.roots[a.root].display;
    const std::string& rb = out.roots[b.root].display;
    std::string_view na = out.name(a), nb = out.name(b);
    size_t la = ra.size() + na.size(), lb = rb.size() + nb.size();
    // Compares the two joined displays byte by byte without building them: past the end of the
    // root's display the index moves on into the name. "~/" with "Documents" equals the start of
    // "~/Documents/" with "zip" for 11 bytes, so the shorter one comes first. Bytes are compared
    // unsigned, as string_view does, to keep both branches in one order.
    for (size_t i = 0; i < std::min(la, lb); ++i) {
      auto ca = static_cast<unsigned char>(i < ra.size() ? ra[i] : na[i - ra.size()]);
      auto cb = static_cast<unsigned char>(i < rb.size() ? rb[i] : nb[i - rb.size()]);
      if (ca != cb) return ca < cb;
    }
    return la < lb;
  };
  std::stable_sort(out.items.begin(), out.items.end(), [&](const auto& a, const auto& b) {
    if (a.hasGit != b.hasGit) return a.hasGit;
    return displayLess(a, b);
  });
  return out;
}

common::Result<mkdirOutcome> makeOneDir(const std::string& path) {
  std::string parent = fs::Dir(path);
  struct stat st{};
  // The parent is examined first to give these two cases their own messages; mkdir still decides
  // the outcome if the tree changes in between.
  if (::stat(parent.c_str(), &st) != 0) return common::Errorf("parent directory does not exist: {}", parent);
  if (!S_ISDIR(st.st_mode)) return common::Errorf("parent is not a directory: {}", parent);
  if (::mkdir(path.c_str(), 0755) == 0) return mkdirOutcome{};
  // Saved at once, since later calls may overwrite errno. EEXIST also covers a plain file at the
  // path, which is reported as existing too.
  int err = errno;
  if (err == EEXIST) return mkdirOutcome{.existed = true};
  return common::Errorf("mkdir failed: {}", fs::PathError("mkdir", path, err).Message());
}

std::string skillDescription(std::string_view text) {
  // Each pass cuts off one line, and a last line without a newline empties the text, which ends
  // the loop. Only the fence lines are skipped, not what stands between them: "---\nname: x\n---"
  // gives "name: x". Trimming also drops the "\r" of CRLF files.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trimSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.starts_with("#") || line.starts_with("---")) continue;
    return std::string(line);
  }
  return "";
}

std::vector<skillEntry> listSkills(const std::string& home, const std::string& homeRoot, uid_t us) {
  struct place {
    std::string dir;
    bool own;
  };
  // Order decides who wins a name, so the caller's own home goes first. Its entries are read
  // without the ownership check that the others go through.
  std::vector<place> places;
  if (!home.empty()) places.push_back({home + "/.claude/skills", true});
  for (std::string& h : otherHomes(homeRoot)) places.push_back({h + "/.claude/skills", false});
  std::vector<skillEntry> out;
  std::set<std::string> seen;
  for (const place& p : places) {
    std::string dir = p.dir;
    if (!p.own) {
      // What another user could change or link to is neither read nor shown.
      auto trusted = fs::ResolveTrustedPath(dir, us, fs::Want::Dir);
      if (!trusted.ok()) continue;
      // From here on the resolved path is used, so what is listed is what was checked.
      dir = *trusted;
    }
    for (const std::string& name : subdirectoryNames(dir)) {
      // The name is claimed before any file is read, so a skill with no description still hides
      // one of the same name in a later home.
      if (!seen.insert(name).second) continue;
      std::string description;
      // The first file that can be read ends the search, even if it yields no description; a
      // refused or unreadable one passes on to the next. With neither, the skill is listed with an
      // empty description.
      for (const char* file : {"skill.md", "index.md"}) {
        std::string path = fs::Join(dir, name) + "/" + file;
        if (!p.own) {
          auto trusted = fs::ResolveTrustedPath(path, us);
          if (!trusted.ok()) continue;
          path = *trusted;
        }
        auto text = fs::ReadForeignFile(path, {.maxBytes = kMaxSkillFileBytes});
        if (!text.ok()) continue;
        description = skillDescription(*text);
        break;
      }
      out.push_back({name, std::move(description)});
    }
  }
  return out;
}

void registerSystemMethods(MethodMap& t) {
  t["system.info"] = systemInfo;
  t["system.suggest_dirs"] = systemSuggestDirs;
  t["system.mkdir"] = systemMkdir;
  t["system.skills"] = systemSkills;
}

}  // namespace korvid::ws
