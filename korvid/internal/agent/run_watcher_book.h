#pragma once
// An OpenCode agent's answers reach the daemon twice: from the `opencode run` that took the
// message (its JSON lines) and from the database watcher that follows the same session. Both
// name OpenCode's own message ids, so whichever side shows a message first keeps it and the
// other one leaves it out: every message is shown once and none is dropped by both.
#include <cstddef>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvid::agent {

inline constexpr size_t kRunWatcherBookIDs = 4096;    // message ids remembered per agent
inline constexpr size_t kRunWatcherBookEchoes = 64;   // user messages a run took and the watcher has not seen yet

class RunWatcherBook {
 public:
  // A run took this user message, which the daemon recorded already: the watcher's copy of it
  // is the CLI's echo.
  void ExpectUserEcho(std::string text);

  // Whether the watcher shows (a part of) the message `msgID`; `userText` is set for a user
  // message. False when a run showed it, or when it is the echo of a message a run took
  // (that message id is then left out for good, whatever the watcher gives of it later).
  bool WatcherShows(std::string_view msgID, const std::string* userText = nullptr);

  // A run has ended having read the messages `msgIDs`: returns those the watcher showed
  // first; the others are the run's from now on.
  std::set<std::string> RunShows(const std::vector<std::string>& msgIDs);

 private:
  enum class owner { run, watcher };
  void ownLocked(const std::string& id, owner o);

  std::mutex mu_;
  std::unordered_map<std::string, owner> owners_;
  std::deque<std::string> order_;  // oldest first, to bound owners_
  std::deque<std::string> echoes_;
};

// The OpenCode message a watcher event belongs to: its ids are "<message>" for a message and
// "<message>:<part>..." for one of its parts.
std::string_view OpenCodeMessageOf(std::string_view eventMsgID);

}  // namespace korvid::agent
