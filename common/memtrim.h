#pragma once
// Giving memory that was freed in bulk back to the system.
#include <cstddef>

namespace common {

// Asks for freed heap memory to be returned to the system. Cheap to call after every large
// free: the trim itself runs on a background thread, at most once per second, and requests
// that come while one is waiting are served by it.
void ReleaseFreedMemorySoon();

// Every connection has a thread, and the allocator would give each of up to eight arenas per
// core its own free memory to keep after the connections are gone.
inline constexpr int kMallocArenas = 4;
// Blocks at least this large get a mapping of their own, unmapped when freed. Left to itself
// the allocator raises this bound to the size of each large block freed (up to 32 MiB) and
// then keeps message-sized buffers in its arenas, where the free end of a thread's arena is
// never handed back: 8-32 MiB messages would leave tens of MiB resident for good.
inline constexpr size_t kMallocMmapThreshold = size_t{1} << 20;
// Free memory above this at the end of an arena goes back at once.
inline constexpr size_t kMallocTrimThreshold = size_t{1} << 20;
// Sets the allocator up for long-lived servers whose messages may be large: the arena count
// and the two bounds above. Call first thing in main, before threads start.
void ConfigureAllocator();

}  // namespace common
