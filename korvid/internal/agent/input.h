#pragma once
// Typing into an attached CLI's tmux pane, and telling whether the pane still runs the CLI.
// Every tmux call is time-limited, so a wedged tmux server cannot hold up a caller.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace korvid::agent {

using namespace std::chrono_literals;

constexpr size_t kTmuxLiteralChunkBytes = 1024;  // at most this many bytes per send-keys -l
// Bytes of chained send-keys commands per tmux call, as tmux packs them (each argument and its
// NUL); tmux refuses a command line over 16 KiB.
constexpr size_t kTmuxChainBytes = 15360;
constexpr auto kTmuxCallTimeout = 10s;

// Where a pane lives: its target and, for a non-default tmux server, that server's socket.
struct TmuxPane {
  std::string target;
  std::string socket;  // empty: the default server
};

// Runs `tmux [-S socket] send-keys <args...>`; returns the combined output and the run's error.
using SendKeysRunner = std::function<std::pair<std::string, common::Error>(const std::string& socket,
                                                                           const std::vector<std::string>& args)>;
// Runs `tmux [-S socket] <args...>` with `input` on its standard input (a paste's buffer).
using TmuxRunner = std::function<std::pair<std::string, common::Error>(
    const std::string& socket, const std::vector<std::string>& args, const std::string& input)>;
// Runs `tmux [-S socket] display-message -p -t <target> <format>`; returns the trimmed output.
using DisplayMessageRunner = std::function<std::pair<std::string, common::Error>(
    const std::string& socket, const std::string& target, const std::string& format)>;

std::pair<std::string, common::Error> runTmuxSendKeys(const std::string& socket, const std::vector<std::string>& args);
std::pair<std::string, common::Error> runTmux(const std::string& socket, const std::vector<std::string>& args,
                                              const std::string& input);
std::pair<std::string, common::Error> runTmuxDisplayMessage(const std::string& socket, const std::string& target,
                                                            const std::string& format);

// The limit of every tmux call; returns the previous one (tests shorten it).
std::chrono::milliseconds SetTmuxCallTimeout(std::chrono::milliseconds d);
std::chrono::milliseconds TmuxCallTimeout();

// Process-wide hooks; each setter returns the previous runner (tests put it back).
SendKeysRunner SetSendKeysRunner(SendKeysRunner r);
DisplayMessageRunner SetDisplayMessageRunner(DisplayMessageRunner r);
TmuxRunner SetTmuxRunner(TmuxRunner r);

// Text (bytes >= 0x80 included) with its line breaks and tabs is one message: a single plain
// line is typed as literal text, anything holding a line break or tab is one bracketed paste,
// so that a terminal UI takes it whole as one turn (no Enter submits its first line, no Tab
// completes); the line ends that end it are one Enter. Arrow sequences, ESC, DEL, other
// control bytes, and CR, LF or Tab that come without text are keys. Commands go chained,
// several to a tmux call, and the keys after the last text in a call of their own. The first
// failing command ends the walk.
// Targets are addressed exactly (a stale "work:0.0" never reaches "workspace:0.0").
common::Error sendTmuxInput(const TmuxPane& pane, std::string_view text);
common::Error sendTmuxKey(const TmuxPane& pane, const std::string& key);
// The text as one paste into the pane, bracketed when the program asked for that.
common::Error sendTmuxPaste(const TmuxPane& pane, std::string_view text);
// `send-keys -t <target> -l -- <chunk>` per chunk of at most kTmuxLiteralChunkBytes.
common::Error sendTmuxLiteral(const TmuxPane& pane, std::string_view text);

// The pane's visible screen as text (`capture-pane -p`).
common::Result<std::string> CapturePane(const TmuxPane& pane);

// No error when the pane's foreground program is not a shell.
common::Error ValidateNonShellPane(const std::string& target, const std::string& socket = {});

}  // namespace korvid::agent
