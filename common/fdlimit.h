#pragma once
// The process's limit on open descriptors.
#include "common/error.h"

namespace common {

// Raises the soft limit on open descriptors to the hard limit. The inherited soft limit (often
// 1024) lets a few idle connections lock a server out.
Error RaiseOpenFileLimit();

}  // namespace common
