#pragma once
// File helpers with Go-like error texts ("open <path>: no such file or directory").
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace common::fs {

// Wrapped by every "does not exist" failure below, so callers can test Is(ErrNotExist).
extern const Error ErrNotExist;

// strerror text with a lower-case first letter, as Go prints errno values.
std::string ErrnoMessage(int err);
// "<op> <path>: <errno text>", wrapping ErrNotExist for ENOENT.
Error PathError(std::string_view op, std::string_view path, int err);

// A descriptor closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  void reset();

 private:
  int fd_ = -1;
};

Result<std::string> ReadFile(const std::string& path);
// At most the last `n` bytes of a file.
Result<std::string> ReadTail(const std::string& path, size_t n);

// What a file written by another program (or another user) must be before we read it.
struct ForeignFileRules {
  size_t maxBytes = 0;         // 0: any size; the caller streams it or reads a part
  std::optional<uid_t> owner;  // set: owned by this user or by us, writable by neither group nor others
};
struct OpenedFile {
  UniqueFd fd;
  struct stat st{};  // as opened
};
// Opens a file we did not write, for reading: never blocks (a FIFO or a device is refused, not
// waited on), regular files only, within the rules. The descriptor is close-on-exec.
Result<OpenedFile> OpenForeignFile(const std::string& path, const ForeignFileRules& rules = {});
// The same test by a status query alone, for a file that a library opens itself (SQLite: closing
// any descriptor of a database would drop the locks its connections in this process hold).
Error CheckForeignFile(const std::string& path, const ForeignFileRules& rules = {});
// The whole of such a file; rules.maxBytes also bounds a file that grows while it is read.
Result<std::string> ReadForeignFile(const std::string& path, const ForeignFileRules& rules);
// At most the last `n` bytes of an opened file, by its size when it was opened.
Result<std::string> ReadTail(const OpenedFile& f, size_t n, const std::string& path);
// Follows an absolute `path` from "/" one element at a time, links by hand (never by the
// system), and fails unless nobody but root or `us` could change what it names: every folder
// and link on the way owned by root or `us`, a folder writable by group or others only when
// sticky, and what it ends in (a regular file, or a folder with `Want::Dir`) owned by root or
// `us` and writable by neither group nor others. Returns the path with every link resolved.
enum class Want { File, Dir };
Result<std::string> ResolveTrustedPath(const std::string& path, uid_t us, Want want = Want::File);
// Creates the folder and missing parents with `mode`; existing folders keep theirs.
Error MkdirAll(const std::string& path, mode_t mode);
// Temporary file in the same folder, fsync, rename. An existing file keeps its mode and, where
// we may set it, its owner. A symbolic link at `path` (a dotfile manager's) stays: what it
// leads to is written, a missing target created with `mode`.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// Writes a new file whole, never replacing an existing one: returns ErrExist-wrapped error
// when `path` already exists (someone else created it first).
extern const Error ErrExist;
Error CreateFileExclusive(const std::string& path, std::string_view data, mode_t mode);

// Writes a new file at exactly `path` with exactly `mode`: never through a symbolic link and
// never over an existing file (ErrExist-wrapped error), for folders others may write in.
Error CreateNewFile(const std::string& path, std::string_view data, mode_t mode);

bool Exists(const std::string& path);
bool IsDir(const std::string& path);
// A name safe to use as one path element: non-empty, no '/', no NUL, not "." or "..".
bool SafePathElement(std::string_view name);
std::string Join(std::string_view a, std::string_view b);
std::string Dir(std::string_view path);
// The shortest equivalent path by lexical rules only: no "." elements, ".." folded into its
// parent, repeated slashes merged, no trailing slash; "" gives ".".
std::string Clean(std::string_view path);
// The non-empty elements joined by "/" and cleaned; all empty gives "".
std::string CleanJoin(std::string_view a, std::string_view b);
std::string Base(std::string_view path);
// The absolute path with every symlink, "." and ".." resolved; nothing when it does not exist.
std::optional<std::string> RealPath(const std::string& path);

// $HOME; an empty result means it is unset or empty.
std::string HomeDir();

}  // namespace common::fs
