#pragma once
// tmux command lines shared by every caller that drives a tmux server.
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace common::tmux
