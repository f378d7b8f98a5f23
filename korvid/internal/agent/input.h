#pragma once
// Input for an agent CLI's terminal, through one seam with two verbs: text (a message, never
// anything but text) and key (a named key, pressed as asked). The route is chosen once, when
// the seam is taken from the agent: its own terminal, a tmux pane, or none (read-only).
// Every tmux call is time-limited, so a wedged tmux server cannot hold up a caller.
#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace korvid::pty {
class Process;
}

namespace korvid::agent {

using namespace std::chrono_literals;

constexpr size_t kTmuxLiteralChunkBytes = 1024;  // at most this many bytes per send-keys -l
// Bytes of chained send-keys commands per tmux call, as tmux packs them (each argument and its
// NUL); tmux refuses a command line over 16 KiB.
constexpr size_t kTmuxChainBytes = 15360;
constexpr auto kTmuxCallTimeout = 10s;
// Codex reads keys that come fast as typing inside a paste: its Enter waits this long after
// the text.
constexpr auto kCodexEnterGap = 35ms;

// Where a pane lives: its target and, for a non-default tmux server, that server's socket.
struct TmuxPane {
  std::string target;
  std::string socket;  // empty: the default server
};

// Runs `tmux [-S socket] <args...>` with `input` on its standard input (a paste's buffer);
// returns the combined output and the run's error. Every tmux call of this seam goes through
// one of these, so a test can put its own in place of tmux.
using TmuxRunner = std::function<std::pair<std::string, common::Error>(
    const std::string& socket, const std::vector<std::string>& args, std::string_view input)>;

// The runner of every call that is given none: tmux, each call ended at kTmuxCallTimeout.
std::pair<std::string, common::Error> runTmux(const std::string& socket, const std::vector<std::string>& args,
                                              std::string_view input);
// tmux with each call ended at `bound` (sooner when the thread's request deadline comes first).
TmuxRunner TmuxRunnerWithin(std::chrono::milliseconds bound);
// `tmux [-S socket] display-message -p -t <target> <format>`; the trimmed output.
std::pair<std::string, common::Error> runTmuxDisplayMessage(const std::string& socket, const std::string& target,
                                                            const std::string& format,
                                                            const TmuxRunner& run = runTmux);

// The keys the daemon presses, by their tmux names ("Enter", "Escape", "Up", "BTab", "C-c",
// ...), and the bytes a terminal sends for each; nothing for a name outside the table.
std::optional<std::string_view> KeyBytes(std::string_view key);

// A message as a terminal gets it: the bracketed-paste markers and every control byte but LF
// and Tab removed (ESC, DEL and C-a..C-z would act as keys), CR and CR LF made line breaks.
std::string MessageText(std::string_view text);

// Whether Claude's terminal UI leaves the character out of what it takes (as seen of Claude Code
// 2.1): the default-ignorable characters (zero widths, joiners, bidirectional marks, embeddings
// and isolates, variation selectors, tags, the soft hyphen, ...) and the format characters
// U+FFF9-U+FFFB and U+13430-U+1343F. A bidirectional control in its input box makes it take the
// next Enter for removing it instead of for submitting the text.
bool LeftOutByClaude(char32_t c);

// Said by Text when a message holds nothing a terminal would take as text.
extern const common::Error ErrNoText;

class TerminalInput {
 public:
  enum class Route { OwnTerminal, Tmux, None };

  // Types `text` as text and nothing else (MessageText). Anything holding a line break or a
  // tab goes as one paste, bracketed where the program asked for it, so that a terminal UI
  // takes it whole as one turn; a single plain line is typed literally. With `submit`, the
  // line ends that end it are left off and one Enter follows, alone.
  common::Error Text(std::string_view text, bool submit) const;
  // Why Text would type nothing of `text` (ErrNoText) or refuse it (longer than the CLI takes);
  // no error when it would type it.
  common::Error CheckText(std::string_view text, bool submit) const;
  // Presses keys of the table (KeyBytes), in order; an unknown name fails before any is pressed.
  common::Error Keys(const std::vector<std::string>& keys) const;
  common::Error Key(const std::string& key, int count = 1) const;

  Route route() const { return route_; }
  const TmuxPane& pane() const { return pane_; }
  // The pane's visible screen (`capture-pane -p`); an error on any other route.
  common::Result<std::string> Screen() const;
  // The pane's terminal device and the pid of its first process; an error on any other route.
  common::Result<std::pair<std::string, int>> PaneTerminal() const;

 private:
  friend class Agent;
  Route route_ = Route::None;
  std::shared_ptr<pty::Process> process_;
  TmuxPane pane_;
  TmuxRunner run_;
  common::Error refusal_;  // why the route is None
  // The text as typed: MessageText, without what the CLI would leave out, and without the line
  // ends that end it when an Enter follows. Most messages need none of it: the result is then
  // `text` itself, else it is held in `store`.
  std::string_view typed(std::string_view text, bool submit, std::string& store) const;
  // The typed text, or why it is not typed.
  common::Result<std::string_view> checked(std::string_view text, bool submit, std::string& store) const;
  // Writes the parts to the CLI's own terminal: as one write when they are small, so that a
  // program reading them gets them in one read, each as it stands when they are not.
  common::Error writeOwnTerminal(std::initializer_list<std::string_view> parts) const;

  std::string provider_;
  // The text goes as a paste even as one line, when an Enter follows (Codex).
  bool pasteBeforeEnter_ = false;
  // Claude: the characters it leaves out are not typed (LeftOutByClaude).
  bool leaveOutClaudeMarks_ = false;
  size_t maxChars_ = 0;  // characters the CLI takes in one message; 0: no limit
  std::chrono::milliseconds enterGap_{0};
};

// The pane's visible screen as text (`capture-pane -p`).
common::Result<std::string> CapturePane(const TmuxPane& pane, const TmuxRunner& run = runTmux);

// No error when the pane's foreground program is not a shell.
common::Error ValidateNonShellPane(const TmuxPane& pane, const TmuxRunner& run = runTmux);

}  // namespace korvid::agent
