#include "common/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/random.h"

namespace common::fs {

namespace {

constexpr int kMaxLinkHops = 40;  // as the kernel allows in one lookup

}  // namespace

const Error ErrNotExist = Error::Sentinel("file does not exist");
const Error ErrExist = Error::Sentinel("file already exists");

std::string ErrnoMessage(int err) {
  std::string m = std::strerror(err);
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) m[0] = static_cast<char>(m[0] + 32);
  return m;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string msg = std::string(op) + " " + std::string(path) + ": " + ErrnoMessage(err);
  if (err == ENOENT) return Error::WithCause(ErrNotExist, msg);
  if (err == EEXIST) return Error::WithCause(ErrExist, msg);
  return Error::New(msg);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Reads to the end; more than `limit` bytes (0: no limit) is an error.
Result<std::string> readAll(int fd, const std::string& path, size_t reserve, size_t limit) {
  std::string out;
  out.reserve(reserve);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (limit > 0 && out.size() > limit) return Errorf("read {}: more than {} bytes", path, limit);
  }
  return out;
}

Result<std::string> readTail(int fd, off_t size, size_t n, const std::string& path) {
  off_t start = size > static_cast<off_t>(n) ? size - static_cast<off_t>(n) : 0;
  std::string out(static_cast<size_t>(size - start), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t r = ::pread(fd, out.data() + got, out.size() - got, start + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) return PathError("open", path, errno);
  struct stat st{};
  size_t reserve = ::fstat(f.get(), &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  return readAll(f.get(), path, reserve, 0);
}

Result<std::string> ReadTail(const std::string& path, size_t n) {
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) return PathError("open", path, errno);
  struct stat st{};
  if (::fstat(f.get(), &st) != 0) return PathError("stat", path, errno);
  return readTail(f.get(), st.st_size, n, path);
}

namespace {

Error checkForeign(const struct stat& st, const std::string& path, const ForeignFileRules& rules) {
  if (!S_ISREG(st.st_mode)) return Errorf("open {}: not a regular file", path);
  if (rules.owner && st.st_uid != *rules.owner && st.st_uid != ::geteuid()) {
    return Errorf("open {}: owned by uid {}, not by uid {}", path, st.st_uid, *rules.owner);
  }
  if (rules.owner && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Errorf("open {}: writable by group or others", path);
  }
  if (rules.maxBytes > 0 && static_cast<uint64_t>(st.st_size) > rules.maxBytes) {
    return Errorf("open {}: {} bytes, more than {}", path, static_cast<long long>(st.st_size), rules.maxBytes);
  }
  return {};
}

}  // namespace

Error CheckForeignFile(const std::string& path, const ForeignFileRules& rules) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  return checkForeign(st, path, rules);
}

Result<OpenedFile> OpenForeignFile(const std::string& path, const ForeignFileRules& rules) {
  OpenedFile f;
  // Non-blocking so that a FIFO without a writer (or a device) cannot hold the open.
  f.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (f.fd.get() < 0) return PathError("open", path, errno);
  if (::fstat(f.fd.get(), &f.st) != 0) return PathError("stat", path, errno);
  if (Error e = checkForeign(f.st, path, rules)) return e;
  int flags = ::fcntl(f.fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(f.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return f;
}

Result<std::string> ReadForeignFile(const std::string& path, const ForeignFileRules& rules) {
  auto f = OpenForeignFile(path, rules);
  if (!f.ok()) return f.error();
  return readAll(f->fd.get(), path, static_cast<size_t>(f->st.st_size), rules.maxBytes);
}

Result<std::string> ReadTail(const OpenedFile& f, size_t n, const std::string& path) {
  return readTail(f.fd.get(), f.st.st_size, n, path);
}

namespace {

bool trustedOwner(uid_t uid, uid_t us) { return uid == 0 || uid == us; }

// The elements of a path other than empty ones and ".", in order.
std::vector<std::string_view> elementsOf(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (!el.empty() && el != ".") out.push_back(el);
  }
  return out;
}

// Pushed so that the first element is on top.
void pushElements(std::vector<std::string>& todo, std::string_view p) {
  std::vector<std::string_view> els = elementsOf(p);
  todo.insert(todo.end(), els.rbegin(), els.rend());
}

Error untrusted(const std::string& path, const std::string& why) { return Errorf("untrusted path {}: {}", path, why); }

Error checkTrusted(const struct stat& st, const std::string& at, uid_t us, bool last) {
  if (!trustedOwner(st.st_uid, us)) return untrusted(at, fmt::format("owned by uid {}", st.st_uid));
  // Others may add to a sticky folder but not rename or remove what root or we put there.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (last || !S_ISDIR(st.st_mode) || !(st.st_mode & S_ISVTX))) {
    return untrusted(at, "writable by group or others");
  }
  return {};
}

}  // namespace

Result<std::string> ResolveTrustedPath(const std::string& path, uid_t us, Want want) {
  if (path.empty() || path.front() != '/') return untrusted(path, "not an absolute path");
  std::vector<std::string> todo;
  pushElements(todo, path);
  std::string cur = "/";
  struct stat st{};
  if (::lstat("/", &st) != 0) return PathError("lstat", "/", errno);
  if (Error e = checkTrusted(st, "/", us, todo.empty())) return e;
  int hops = 0;
  while (!todo.empty()) {
    std::string el = std::move(todo.back());
    todo.pop_back();
    if (el == "..") {
      cur = Dir(cur);  // `cur` holds no link: its parent is the real one
      continue;
    }
    std::string at = Join(cur, el);
    if (::lstat(at.c_str(), &st) != 0) return PathError("lstat", at, errno);
    if (S_ISLNK(st.st_mode)) {
      if (!trustedOwner(st.st_uid, us)) return untrusted(at, fmt::format("a link owned by uid {}", st.st_uid));
      if (++hops > kMaxLinkHops) return PathError("open", path, ELOOP);
      std::string link(PATH_MAX, '\0');
      ssize_t n = ::readlink(at.c_str(), link.data(), link.size());
      if (n < 0) return PathError("readlink", at, errno);
      link.resize(static_cast<size_t>(n));
      if (!link.empty() && link.front() == '/') cur = "/";
      pushElements(todo, link);
      continue;
    }
    const bool last = todo.empty();
    if (Error e = checkTrusted(st, at, us, last)) return e;
    if (!last && !S_ISDIR(st.st_mode)) return PathError("open", at, ENOTDIR);
    cur = std::move(at);
  }
  if (::lstat(cur.c_str(), &st) != 0) return PathError("lstat", cur, errno);
  if (want == Want::Dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return untrusted(path, want == Want::Dir ? "not a folder" : "not a regular file");
  }
  return cur;
}

Error MkdirAll(const std::string& path, mode_t mode) {
  // No folder at all is an error, not the working folder in disguise.
  if (path.empty()) return PathError("mkdir", path, ENOENT);
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  std::string parent = Dir(path);
  if (parent != path && !parent.empty() && parent != "/" && parent != ".") {
    if (Error e = MkdirAll(parent, mode)) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return PathError("mkdir", path, errno);
  return {};
}

namespace {

// Writes data into a new file at `file` (which must not exist), fsynced, with exactly `mode`;
// a failure removes it and is reported under `reportAs`, the name the caller knows.
Error writeNew(const std::string& file, std::string_view data, mode_t mode, const std::string& reportAs) {
  UniqueFd f(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (f.get() < 0) return PathError("open", reportAs, errno);
  // The mode passed to open is masked by umask; the caller asked for exactly this one.
  ::fchmod(f.get(), mode);
  Error e = writeAll(f.get(), data, reportAs);
  if (!e && ::fsync(f.get()) != 0) e = PathError("sync", reportAs, errno);
  if (e) ::unlink(file.c_str());
  return e;
}

// Writes data into a new temporary file beside `path`; returns its name.
Result<std::string> writeTemp(const std::string& path, std::string_view data, mode_t mode,
                              const std::string& reportAs) {
  std::string tmp = Join(Dir(path), "." + Base(path) + ".tmp-" + RandomHex(6));
  if (Error e = writeNew(tmp, data, mode, reportAs)) return e;
  return tmp;
}

// Where a chain of symbolic links at `path` ends (a dotfile manager's link, maybe to a file not
// made yet); `path` itself when it is no link.
Result<std::string> finalTarget(const std::string& path) {
  std::string cur = path;
  for (int hops = 0; hops < kMaxLinkHops; ++hops) {
    struct stat st{};
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
    std::string link(PATH_MAX, '\0');
    ssize_t n = ::readlink(cur.c_str(), link.data(), link.size());
    if (n < 0) return PathError("readlink", path, errno);
    link.resize(static_cast<size_t>(n));
    cur = !link.empty() && link.front() == '/' ? link : Join(Dir(cur), link);
  }
  return PathError("open", path, ELOOP);
}

bool linkUnsupported(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EXDEV; }

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // Renaming over a link would put a plain file in its place: the link's target is written.
  auto target = finalTarget(path);
  if (!target.ok()) return target.error();
  const std::string& file = *target;
  struct stat st{};
  bool existed = ::stat(file.c_str(), &st) == 0;
  if (existed) mode = st.st_mode & 07777;
  if (!existed && file != path) {
    if (Error e = MkdirAll(Dir(file), 0700)) return e;
  }
  auto tmp = writeTemp(file, data, mode, path);
  if (!tmp.ok()) return tmp.error();
  // A root daemon rewriting a user's file must not leave it owned by root. Where we may not
  // change the owner, the file can only have been ours to begin with.
  if (existed && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    (void)::chown(tmp->c_str(), st.st_uid, st.st_gid);
    // chown clears set-id bits; put the kept mode back.
    (void)::chmod(tmp->c_str(), mode);
  }
  if (::rename(tmp->c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp->c_str());
    return PathError("rename", path, err);
  }
  return {};
}

Error CreateFileExclusive(const std::string& path, std::string_view data, mode_t mode) {
  auto target = finalTarget(path);
  if (!target.ok()) return target.error();
  const std::string& file = *target;
  if (file != path && !Exists(file)) {
    if (Error e = MkdirAll(Dir(file), 0700)) return e;
  }
  auto tmp = writeTemp(file, data, mode, path);
  if (!tmp.ok()) return tmp.error();
  // link() fails with EEXIST instead of replacing, so two racing creators agree on one file
  // and a reader never sees it half written.
  int rc = ::link(tmp->c_str(), file.c_str());
  int err = errno;
  ::unlink(tmp->c_str());
  if (rc == 0) return {};
  // Without hard links (FAT, some network and FUSE file systems) an exclusive create keeps
  // the one-creator rule; only its write is no longer atomic.
  if (linkUnsupported(err)) return writeNew(file, data, mode, path);
  return PathError("link", path, err);
}

Error CreateNewFile(const std::string& path, std::string_view data, mode_t mode) {
  // O_EXCL never follows a link at the last element, and refuses any existing entry.
  return writeNew(path, data, mode, path);
}

bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool SafePathElement(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out.append(b);
  return out;
}

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  for (std::string_view el : elementsOf(path)) {
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string CleanJoin(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string both(a);
  both.push_back('/');
  both.append(b);
  return Clean(both);
}

std::string Dir(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string Base(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::string> RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

std::string HomeDir() {
  const char* h = std::getenv("HOME");
  return h ? std::string(h) : std::string();
}

}  // namespace common::fs
