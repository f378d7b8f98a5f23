#pragma once
// Giving memory that was freed in bulk back to the system.

namespace common {

// Asks for freed heap memory to be returned to the system. Cheap to call after every large
// free: the trim itself runs on a background thread, at most once per second, and requests
// that come while one is waiting are served by it.
void ReleaseFreedMemorySoon();

// Every connection has a thread, and the allocator would give each of up to eight arenas per
// core its own free memory to keep after the connections are gone.
inline constexpr int kMallocArenas = 4;
// Call first thing in main, before threads start.
void LimitAllocatorArenas();

}  // namespace common
