#pragma once
// Counting and dumping the process's threads for the runtime monitor and the stack page.
#include <cstddef>
#include <cstdint>
#include <string>

namespace common {

// Threads alive in this process now (at least 1).
int LiveThreadCount();
// Threads this process has started so far, as far as it knows: every named thread counts
// (see SetThreadName), and never fewer than are alive.
uint64_t ThreadsCreated();
// Called once per new thread; SetThreadName does it.
void NoteThreadStarted();

// The stacks of every thread, each headed by its id and name, cut at maxBytes.
std::string CaptureAllStacks(size_t maxBytes);

}  // namespace common
