#include "korvid/internal/agent/prompt_key.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <thread>

#include "common/fsutil.h"
#include "common/gofmt.h"
#include "common/tmux.h"
#include "korvid/internal/agent/input.h"
#include "korvid/internal/agent/prompt_block.h"

namespace korvid::agent {

using common::Error;

namespace {

using clock = std::chrono::steady_clock;

// Looks in a row at an idle UI that has read the key and kept the prompt: one look could fall
// between the key's handling and the redraw it scheduled, the next comes after that redraw.
constexpr int kIdleLooks = 2;

// The field `n` (1-based, as proc(5) counts) of a /proc/<pid>/stat text; the name (field 2)
// may hold spaces and parentheses of its own, so fields from 3 on are counted after its last ")".
std::optional<std::string_view> statField(std::string_view stat, int n) {
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos || n < 3) return std::nullopt;
  stat.remove_prefix(close + 1);
  for (int field = 3;; ++field) {
    while (!stat.empty() && stat.front() == ' ') stat.remove_prefix(1);
    size_t sp = stat.find(' ');
    if (field == n) return stat.substr(0, sp);
    if (sp == std::string_view::npos) return std::nullopt;
    stat.remove_prefix(sp);
  }
}

// Bytes written to the terminal that the program has not read yet.
common::Result<size_t> unreadInput(const std::string& tty) {
  int fd = ::open(tty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return common::Errorf("open {}: {}", tty, std::strerror(errno));
  struct stat st {};
  int n = 0;
  Error err;
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    err = common::Errorf("{} is not our own terminal", tty);
  } else if (::ioctl(fd, TIOCINQ, &n) != 0) {
    err = common::Errorf("read the input queue of {}: {}", tty, std::strerror(errno));
  }
  ::close(fd);
  if (err) return err;
  return static_cast<size_t>(n);
}

// Whether the terminal's foreground program is at work: a thread of it running, waiting for a
// processor or in disk wait. A key it read is handled by then, unless it still works on it.
common::Result<bool> foregroundBusy(int panePid) {
  auto stat = common::fs::ReadFile("/proc/" + std::to_string(panePid) + "/stat");
  if (!stat.ok()) return stat.error();
  std::optional<std::string_view> tpgid = statField(*stat, 8);
  int leader = 0;
  if (tpgid) std::from_chars(tpgid->data(), tpgid->data() + tpgid->size(), leader);
  if (leader <= 0) return common::Errorf("pane process {} has no foreground program", panePid);
  const std::string tasks = "/proc/" + std::to_string(leader) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return common::Errorf("open {}: {}", tasks, std::strerror(errno));
  bool busy = false, seen = false;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    auto t = common::fs::ReadFile(tasks + "/" + e->d_name + "/stat");
    if (!t.ok()) continue;  // a thread that just ended
    seen = true;
    std::optional<std::string_view> state = statField(*t, 3);
    if (state && (*state == "R" || *state == "D")) busy = true;
  }
  ::closedir(dir);
  if (!seen) return common::Errorf("foreground program {} has ended", leader);
  return busy;
}

}  // namespace

Error PressKeyForPrompt(const TerminalInput& in, const std::string& key, int count, const PromptKeyTiming& t,
                        const std::function<bool()>& left) {
  const auto deadline = clock::now() + t.bound;
  // The connection's next requests wait behind this one: no tmux call of it outlives the bound.
  common::tmux::Deadline tmuxBound(deadline);
  const std::string bound = common::gofmt::FormatDuration(t.bound);
  auto pause = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() > 0) std::this_thread::sleep_for(std::min(t.poll, left));
  };
  // A look that the bound cut short: the clock ran out, as for any other look.
  auto cutByBound = [&](const Error& e) { return e.Is(common::tmux::ErrNoAnswer) && clock::now() >= deadline; };
  auto noPrompt = [&] { return common::Errorf("no prompt on screen to take the key within {}", bound); };
  auto notTaken = [&] {
    return common::Errorf("the prompt did not take the key: it is still on screen after {}", bound);
  };

  std::optional<std::string> prompt;
  for (bool looked = false;; looked = true) {
    auto screen = in.Screen();
    if (!screen.ok()) {
      if (!cutByBound(screen.error())) return common::Errorf("look for the prompt: {}", screen.error().Message());
      // tmux that never answered says so in the bound's words, not in those of its own limit.
      if (!looked) return common::Errorf("look for the prompt: {} within {}", common::tmux::ErrNoAnswer.Message(), bound);
      return noPrompt();
    }
    prompt = PromptBlock(*screen);
    if (prompt) break;
    pause();
    if (clock::now() >= deadline) return noPrompt();
  }

  // Only a key that leaves the prompt, pressed alone, is ever pressed again: anything else the
  // UI read has done whatever it does.
  std::optional<std::pair<std::string, int>> terminal;
  if (count == 1 && (key == "Enter" || key == "Escape")) {
    if (auto pt = in.PaneTerminal(); pt.ok()) terminal = *pt;
  }
  for (;;) {
    if (Error e = in.Key(key, count)) {
      if (cutByBound(e)) return common::Errorf("press the key: {} within {}", common::tmux::ErrNoAnswer.Message(), bound);
      return e;
    }
    std::optional<clock::time_point> readAt;
    int idleLooks = 0;
    for (;;) {
      pause();
      if (clock::now() >= deadline) return notTaken();  // as it was at the last look
      // The capture also makes sure tmux has written the key to the pane: it handles the
      // calls of its clients in order.
      auto now = in.Screen();
      if (!now.ok()) {
        if (cutByBound(now.error())) return notTaken();  // as it was at the last look
        return common::Errorf("the key was pressed, but whether the prompt took it is unknown: {}",
                              now.error().Message());
      }
      if (PromptBlock(*now) != prompt || (left && left())) return Error();
      if (!terminal) continue;
      // Pressed again only on proof that the key was dropped: the UI has read it, and has sat
      // idle with the same prompt up ever since. A key still unread may yet take the prompt,
      // and a UI at work may be drawing what the key did.
      auto unread = unreadInput(terminal->first);
      auto busy = foregroundBusy(terminal->second);
      if (!unread.ok() || !busy.ok()) {
        terminal.reset();  // no telling: never pressed twice
        continue;
      }
      if (*unread > 0) {
        readAt.reset();
        idleLooks = 0;
        continue;
      }
      if (!readAt) readAt = clock::now();
      idleLooks = *busy ? 0 : idleLooks + 1;
      // Pressed again only with time left to see it taken.
      if (idleLooks >= kIdleLooks && clock::now() - *readAt >= t.retry && deadline - clock::now() >= t.retry) break;
    }
  }
}

}  // namespace korvid::agent
