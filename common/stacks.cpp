#include "common/stacks.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/fsutil.h"

namespace common {
namespace {

std::atomic<uint64_t> gStarted{1};  // the main thread

constexpr int kMaxFrames = 64;
constexpr auto kThreadReplyWait = std::chrono::milliseconds(200);

// One request at a time: the dumper names a thread and a request number; the thread's signal
// handler answers only while that request is current, under `busy`, so a thread that answers
// too late can never have its frames filed under the next thread.
struct Slot {
  std::atomic<bool> busy{false};
  std::atomic<pid_t> tid{0};
  std::atomic<uint64_t> want{0};
  std::atomic<uint64_t> done{0};
  void* frames[kMaxFrames];
  int count = 0;
};
Slot gSlot;  // under gDumpMutex on the dumper's side
std::mutex gDumpMutex;
uint64_t gNextRequest = 0;

void lockSlot() {
  while (gSlot.busy.exchange(true, std::memory_order_acquire)) {
  }
}
void unlockSlot() { gSlot.busy.store(false, std::memory_order_release); }

int dumpSignal() { return SIGRTMIN + 3; }

void onDumpSignal(int) {
  int saved = errno;
  uint64_t want = gSlot.want.load();
  if (want != 0 && gSlot.tid.load() == static_cast<pid_t>(::syscall(SYS_gettid))) {
    void* local[kMaxFrames];
    int n = ::backtrace(local, kMaxFrames);
    lockSlot();
    if (gSlot.want.load() == want) {
      std::memcpy(gSlot.frames, local, sizeof(void*) * static_cast<size_t>(n));
      gSlot.count = n;
      gSlot.done.store(want);
    }
    unlockSlot();
  }
  errno = saved;
}

void installHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* prime[2];
    ::backtrace(prime, 2);  // loads the unwinder now, not inside a signal handler
    struct sigaction sa {};
    sa.sa_handler = onDumpSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(dumpSignal(), &sa, nullptr);
  });
}

std::vector<pid_t> threadIds() {
  std::vector<pid_t> ids;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return ids;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    ids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
  }
  ::closedir(d);
  return ids;
}

std::string symbolize(void* addr) {
  Dl_info info{};
  if (::dladdr(addr, &info) == 0 || info.dli_sname == nullptr) {
    const char* obj = (info.dli_fname != nullptr) ? info.dli_fname : "?";
    return fmt::format("{} {}", addr, obj);
  }
  int status = 0;
  char* dem = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  std::string name = (status == 0 && dem != nullptr) ? dem : info.dli_sname;
  std::free(dem);
  auto off = static_cast<const char*>(addr) - static_cast<const char*>(info.dli_saddr);
  return fmt::format("{}+0x{:x}", name, off);
}

}  // namespace

void NoteThreadStarted() { gStarted.fetch_add(1); }

int LiveThreadCount() {
  int n = static_cast<int>(threadIds().size());
  return n < 1 ? 1 : n;
}

uint64_t ThreadsCreated() {
  uint64_t live = static_cast<uint64_t>(LiveThreadCount());
  uint64_t started = gStarted.load();
  return started < live ? live : started;
}

std::string CaptureAllStacks(size_t maxBytes) {
  installHandler();
  std::lock_guard lock(gDumpMutex);
  std::string out;
  pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  pid_t pid = ::getpid();
  for (pid_t tid : threadIds()) {
    std::string name = "?";
    if (auto comm = fs::ReadFile(fmt::format("/proc/self/task/{}/comm", tid)); comm.ok()) {
      name = *comm;
      while (!name.empty() && name.back() == '\n') name.pop_back();
    }
    void* frames[kMaxFrames];
    int n = -1;
    if (tid == self) {
      n = ::backtrace(frames, kMaxFrames);
    } else {
      uint64_t req = ++gNextRequest;
      lockSlot();
      gSlot.tid.store(tid);
      gSlot.want.store(req);
      unlockSlot();
      if (::syscall(SYS_tgkill, pid, tid, dumpSignal()) == 0) {
        auto deadline = std::chrono::steady_clock::now() + kThreadReplyWait;
        while (gSlot.done.load() != req && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
      lockSlot();
      if (gSlot.done.load() == req) {
        n = gSlot.count;
        std::memcpy(frames, gSlot.frames, sizeof(void*) * static_cast<size_t>(n));
      }
      gSlot.want.store(0);
      gSlot.tid.store(0);
      unlockSlot();
    }
    out += fmt::format("thread {} [{}]:\n", tid, name);
    if (n <= 0) {
      out += "\t(no stack captured)\n";
    } else {
      // The first frames are the capture itself.
      int skip = tid == self ? 1 : 2;
      for (int i = skip < n ? skip : 0; i < n; ++i) out += "\t" + symbolize(frames[i]) + "\n";
    }
    out += "\n";
    if (out.size() >= maxBytes) break;
  }
  if (out.size() > maxBytes) out.resize(maxBytes);
  return out;
}

}  // namespace common
