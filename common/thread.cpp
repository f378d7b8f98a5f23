#include "common/thread.h"

#include <pthread.h>

#include <string>

#include "common/stacks.h"

namespace common {

void SetThreadName(std::string_view name) {
  NoteThreadStarted();
  std::string n(name.substr(0, 15));
  pthread_setname_np(pthread_self(), n.c_str());
}

}  // namespace common
