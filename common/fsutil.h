#pragma once
// File helpers with Go-like error texts ("open <path>: no such file or directory").
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common::fs {

// Wrapped by every "does not exist" failure below, so callers can test Is(ErrNotExist).
extern const Error ErrNotExist;

// strerror text with a lower-case first letter, as Go prints errno values.
std::string ErrnoMessage(int err);
// "<op> <path>: <errno text>", wrapping ErrNotExist for ENOENT.
Error PathError(std::string_view op, std::string_view path, int err);

Result<std::string> ReadFile(const std::string& path);
// At most the last `n` bytes of a file.
Result<std::string> ReadTail(const std::string& path, size_t n);
// Creates the folder and missing parents with `mode`; existing folders keep theirs.
Error MkdirAll(const std::string& path, mode_t mode);
// Temporary file in the same folder, fsync, rename. An existing file keeps its mode.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// Writes a new file whole, never replacing an existing one: returns ErrExist-wrapped error
// when `path` already exists (someone else created it first).
extern const Error ErrExist;
Error CreateFileExclusive(const std::string& path, std::string_view data, mode_t mode);

bool Exists(const std::string& path);
bool IsDir(const std::string& path);
// A name safe to use as one path element: non-empty, no '/', no NUL, not "." or "..".
bool SafePathElement(std::string_view name);
std::string Join(std::string_view a, std::string_view b);
std::string Dir(std::string_view path);
std::string Base(std::string_view path);

// $HOME; an empty result means it is unset or empty.
std::string HomeDir();

}  // namespace common::fs
