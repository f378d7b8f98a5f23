#pragma once
// The process's limit on open descriptors.
#include <cstddef>
#include <optional>

#include "common/error.h"

namespace common {

// Raises the soft limit on open descriptors to the hard limit. The inherited soft limit (often
// 1024) lets a few idle connections lock a server out.
Error RaiseOpenFileLimit();

// Descriptors the process may still open before it reaches its soft limit; nothing when the
// limit or the open ones cannot be told.
std::optional<size_t> FreeDescriptors();

}  // namespace common
