#pragma once
// Giving memory that was freed in bulk back to the system.

namespace common {

// Asks for freed heap memory to be returned to the system. Cheap to call after every large
// free: the trim itself runs on a background thread, at most once per second, and requests
// that come while one is waiting are served by it.
void ReleaseFreedMemorySoon();

}  // namespace common
