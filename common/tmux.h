#pragma once
// tmux command lines shared by every caller that drives a tmux server.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace common::tmux {

// "tmux", "-S <socket>" when the pane lives on a server other than the default one, and "-u":
// its output reads the same whatever our locale.
std::vector<std::string> Argv(const std::string& socket);

// An argument as tmux takes it as text: tmux reads one that ends in ";" as the end of a command
// and drops the ";", unless a backslash stands before it (which tmux then drops instead). Every
// argument that is not one of our own separators goes through this.
std::string Arg(std::string_view arg);

// The form of a stored target that tmux resolves exactly. tmux takes "work:0.0" as a prefix
// when no session "work" exists, so a stale target would reach "workspace:0.0", another
// agent's pane; "=work:0.0" names session "work" or nothing. Pane, window and session ids
// ("%3", "@1", "$0"), targets already exact and "window.pane" without a session stay as they
// are; a bare name is a session.
std::string ExactTarget(std::string_view target);

// The server did not answer a call within its bound (stopped, or wedged).
extern const Error ErrNoAnswer;
// A run's error as the caller tells it: a run that ended at its bound is ErrNoAnswer
// ("tmux did not answer within <bound>"), any other stays as it is.
Error RunError(const Error& err, std::chrono::milliseconds bound);

// One bound for all the tmux calls of one request: while it lives, every tmux call this
// thread makes ends by its deadline, instead of taking a bound of its own each. An inner one
// keeps the earlier deadline.
class Deadline {
 public:
  explicit Deadline(std::chrono::steady_clock::time_point at);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> prev_;
};

// The bound of one call: `perCall`, or what is left of this thread's deadline when that is less.
std::chrono::milliseconds CallTimeout(std::chrono::milliseconds perCall);

}  // namespace common::tmux
