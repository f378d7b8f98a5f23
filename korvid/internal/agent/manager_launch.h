#pragma once
// The manager's bookkeeping of the children it spawned and of its background tasks; shared by
// its source files only.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "korvid/internal/agent/manager.h"
#include "korvid/internal/watcher/claude_lines.h"
#include "korvid/internal/pty/process.h"

namespace korvid::agent {

// One spawned child and the tasks that follow it. A later launch of the same agent replaces
// the record, which ends this child's session search.
struct Manager::launchRecord {
  std::shared_ptr<pty::Process> child;
  // Requested (under the manager's launchMu_) when the agent was stopped, removed or given a
  // new child: the session search ends without installing a watcher, and the child's end is
  // one the daemon caused.
  std::stop_source search;
  // Set before the cancel when the cancel is the agent's stop, so the search can tell it
  // from a restart even when it wakes before the status says so.
  std::atomic<bool> stopping{false};
  // The session search of a CLI in a tmux pane has ended; until then the process scan leaves
  // the pane to it.
  std::atomic<bool> searchDone{false};
  // A print-mode run reading stream-JSON input (it may ask for permission): its input stays
  // open for the answers until the turn's result. Set before its reader starts.
  bool streamInput = false;
  // The user's messages this run stands for: what was written to it, or what a restart that
  // wrote nothing took over from the run it ended. Guarded by the agent's launch lock.
  std::string prompt;
  bool promptWritten = false;

  void readerStarted() {
    std::lock_guard l(mu);
    readerThread = std::this_thread::get_id();
  }
  void readerDone() {
    {
      std::lock_guard l(mu);
      done = true;
    }
    cv.notify_all();
  }
  // Until the output reader has finished with the child (returns at once on the reader's own
  // task, or when no reader was started).
  void waitReader() {
    std::unique_lock l(mu);
    if (readerThread == std::this_thread::get_id()) return;
    cv.wait(l, [&] { return done || !hasReader; });
  }

  std::mutex mu;
  std::condition_variable cv;
  bool hasReader = false;
  bool done = false;
  std::thread::id readerThread;
};

// Counts the background tasks, so tests can wait for all of them to end.
struct Manager::taskGroup {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};

// Imported history events: role, text and raw false (Claude, Codex and Hermes history), or the
// normalised maps (OpenCode, and what a switch reloads).
// Taken over: each event's text is let go once copied, so the history is not held twice.
std::vector<EventPtr> historyEvents(std::vector<watcher::ConversationEvent>&& events);
std::vector<EventPtr> normalizedHistoryEvents(const std::vector<watcher::ConversationEvent>& events);

// A transcript's history, read on from the agent's stored mark where that still holds (the
// events before it are then only counted), else whole.
watcher::HistoryLoad loadTranscriptHistory(store::Store& s, const std::string& agentID, const std::string& path);
// Keeps where a read of the agent's transcript ended, for the next start. A mark that is not
// kept costs that start a whole read, nothing else.
void saveTranscriptMark(store::Store& s, const std::string& agentID, const std::string& path,
                        const watcher::HistoryLoad& h);

template <typename F>
bool Manager::whileRegistered(const std::string& agentID, const Agent& agent, F&& f) const {
  std::shared_lock lock(mu_);
  auto it = agents_.find(agentID);
  if (it == agents_.end() || it->second.get() != &agent) return false;
  f();
  return true;
}

}  // namespace korvid::agent
