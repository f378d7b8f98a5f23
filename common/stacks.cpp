/*
 * Counts the process's threads through /proc/self/task and writes out their call stacks.
 * CaptureAllStacks walks the thread ids, takes its own frames directly, and for another thread
 * fills in gSlot, sends a signal and polls until onDumpSignal has copied the frames back.
 * ProgramSymbols and symbolize then turn addresses into names. gDumpMutex keeps dumps one after
 * another, while the spin lock in gSlot guards the exchange between dumper and handler.
 */
#include "common/stacks.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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
  // Zero means no request is open; gNextRequest is raised before use, so real numbers start at 1.
  std::atomic<uint64_t> want{0};
  std::atomic<uint64_t> done{0};
  void* frames[kMaxFrames];
  int count = 0;
};
Slot gSlot;  // under gDumpMutex on the dumper's side
std::mutex gDumpMutex;
uint64_t gNextRequest = 0;

// Spins instead of using a mutex because the signal handler takes it too, and locking a std::mutex
// there is not async-signal-safe. The handler holds it just for a short copy.
void lockSlot() {
  while (gSlot.busy.exchange(true, std::memory_order_acquire)) {
  }
}
void unlockSlot() { gSlot.busy.store(false, std::memory_order_release); }

int dumpSignal() { return SIGRTMIN + 3; }

void onDumpSignal(int) {
  int saved = errno;
  uint64_t want = gSlot.want.load();
  // A thread that the slot does not name leaves at once. This also keeps a late signal from making
  // the dumper spin on a lock its own thread holds, since the dumper never names itself.
  if (want != 0 && gSlot.tid.load() == static_cast<pid_t>(::syscall(SYS_gettid))) {
    void* local[kMaxFrames];
    int n = ::backtrace(local, kMaxFrames);
    lockSlot();
    // Checked again under the lock, as the dumper may have given up meanwhile: if request 7 timed
    // out and 8 is open, the frames taken for 7 are dropped.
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

// The program's own functions by address, from the symbol table in its file. The program does
// not export its symbols (a large dynamic symbol table slows every start), so dladdr names only
// the shared libraries' frames.
class ProgramSymbols {
 public:
  ProgramSymbols() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* self) {
          auto* me = static_cast<ProgramSymbols*>(self);
          me->bias_ = info->dlpi_addr;  // the first object listed is the program itself
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const auto& ph = info->dlpi_phdr[i];
            if (ph.p_type != PT_LOAD) continue;
            // low_ and high_ end up spanning the loaded segments at their run-time addresses;
            // symbol values in the file lack the bias, which Find subtracts.
            me->low_ = std::min(me->low_, info->dlpi_addr + ph.p_vaddr);
            me->high_ = std::max(me->high_, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
          }
          return 1;
        },
        this);
    int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        map_ = static_cast<const char*>(p);
        mapSize_ = static_cast<size_t>(st.st_size);
      }
    }
    ::close(fd);
    if (map_ != nullptr) index();
  }
  ~ProgramSymbols() {
    if (map_ != nullptr) ::munmap(const_cast<char*>(map_), mapSize_);
  }
  ProgramSymbols(const ProgramSymbols&) = delete;
  ProgramSymbols& operator=(const ProgramSymbols&) = delete;

  // The function holding addr and the offset into it; false when addr is not the program's.
  bool Find(uintptr_t addr, const char*& name, uintptr_t& offset) const {
    if (addr < low_ || addr >= high_) return false;
    uintptr_t at = addr - bias_;
    // Finds the first symbol starting above the address, then steps back one. With a function at
    // 0x1000 of size 0x40 and the next at 0x1100, 0x1010 gives offset 0x10, while 0x1050 lies in
    // the gap and is refused.
    auto it = std::upper_bound(syms_.begin(), syms_.end(), at, [](uintptr_t a, const Sym& s) { return a < s.start; });
    if (it == syms_.begin()) return false;
    --it;
    if (at >= it->start + it->size) return false;
    name = it->name;
    offset = at - it->start;
    return true;
  }

 private:
  struct Sym {
    uintptr_t start;
    uintptr_t size;
    const char* name;
  };

  template <typename T>
  const T* at(uint64_t off, uint64_t count = 1) const {
    // Dividing the remaining bytes avoids the overflow that count * sizeof(T) could hit. With 100
    // bytes mapped, offset 84 and an 8-byte T, 16 bytes remain, so a count of 2 passes and 3 does
    // not.
    if (off > mapSize_ || count > (mapSize_ - off) / sizeof(T)) return nullptr;
    return reinterpret_cast<const T*>(map_ + off);
  }

  void index() {
    const auto* eh = at<Elf64_Ehdr>(0);
    if (eh == nullptr || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
        eh->e_shentsize != sizeof(Elf64_Shdr)) {
      return;
    }
    const auto* sh = at<Elf64_Shdr>(eh->e_shoff, eh->e_shnum);
    if (sh == nullptr) return;
    for (int i = 0; i < eh->e_shnum; ++i) {
      if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= eh->e_shnum) continue;
      const Elf64_Shdr& strs = sh[sh[i].sh_link];
      const auto* sym = at<Elf64_Sym>(sh[i].sh_offset, sh[i].sh_size / sizeof(Elf64_Sym));
      const char* str = at<char>(strs.sh_offset, strs.sh_size);
      // The final NUL guarantees that a name starting inside the string table also ends inside it.
      if (sym == nullptr || str == nullptr || strs.sh_size == 0 || str[strs.sh_size - 1] != '\0') continue;
      for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); ++k) {
        if (ELF64_ST_TYPE(sym[k].st_info) != STT_FUNC || sym[k].st_shndx == SHN_UNDEF || sym[k].st_size == 0 ||
            sym[k].st_name >= strs.sh_size) {
          continue;
        }
        syms_.push_back({sym[k].st_value, sym[k].st_size, str + sym[k].st_name});
      }
    }
    std::sort(syms_.begin(), syms_.end(), [](const Sym& a, const Sym& b) { return a.start < b.start; });
  }

  // Names in syms_ point into this mapping, so it stays until the destructor and copying is
  // disabled.
  const char* map_ = nullptr;
  size_t mapSize_ = 0;
  uintptr_t bias_ = 0;
  uintptr_t low_ = UINTPTR_MAX;
  uintptr_t high_ = 0;
  std::vector<Sym> syms_;
};

std::string symbolize(void* addr, const ProgramSymbols& program) {
  const char* sname = nullptr;
  uintptr_t off = 0;
  Dl_info info{};
  if (!program.Find(reinterpret_cast<uintptr_t>(addr), sname, off)) {
    if (::dladdr(addr, &info) == 0 || info.dli_sname == nullptr) {
      const char* obj = (info.dli_fname != nullptr) ? info.dli_fname : "?";
      return fmt::format("{} {}", addr, obj);
    }
    sname = info.dli_sname;
    off = static_cast<uintptr_t>(static_cast<const char*>(addr) - static_cast<const char*>(info.dli_saddr));
  }
  int status = 0;
  char* dem = abi::__cxa_demangle(sname, nullptr, nullptr, &status);
  // A name that is not mangled, such as main, fails to demangle and is kept as it is.
  std::string name = (status == 0 && dem != nullptr) ? dem : sname;
  std::free(dem);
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
  // Threads that never called NoteThreadStarted are missing from gStarted, so the live count
  // serves as the floor: 5 started and 7 alive gives 7.
  return started < live ? live : started;
}

std::string CaptureAllStacks(size_t maxBytes) {
  installHandler();
  std::lock_guard lock(gDumpMutex);
  std::string out;
  pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  pid_t pid = ::getpid();
  ProgramSymbols program;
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
      // tid goes first: the handler reads want and then tid without the lock, so seeing the new
      // number means the new tid is in place.
      gSlot.tid.store(tid);
      gSlot.want.store(req);
      unlockSlot();
      // Fails when the thread has exited since the listing; done then never matches and n stays
      // -1.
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
      // Closes the request even after a timeout, so a late handler finds nothing to answer.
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
      // Skips this function for the dumper, or the handler and the signal return frame for others;
      // a stack with no more frames than that is printed whole.
      for (int i = skip < n ? skip : 0; i < n; ++i) out += "\t" + symbolize(frames[i], program) + "\n";
    }
    out += "\n";
    if (out.size() >= maxBytes) break;
  }
  if (out.size() > maxBytes) out.resize(maxBytes);
  return out;
}

}  // namespace common
