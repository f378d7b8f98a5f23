#pragma once
// The one task that hands agents' status changes to the manager's status listener. Changes
// arrive from whichever task made them, numbered under the agent's lock; the dispatcher puts
// each agent's changes back in that order before delivering them, so a listener never sees an
// older status after a newer one. No task is started per change.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "korvid/internal/agent/status.h"

namespace korvid::agent {

class statusDispatcher {
 public:
  // Runs on the dispatcher's task, one change at a time.
  using Deliver = std::function<void(const std::string& agentID, Status status)>;

  // The changes of one status callback, numbered from 1.
  class stream {
   private:
    friend class statusDispatcher;
    // Guarded by the dispatcher's mutex.
    std::string agentID_;
    uint64_t next_ = 1;
    std::map<uint64_t, Status> pending_;
    bool queued_ = false;
  };

  explicit statusDispatcher(Deliver deliver);
  // Drops what is still pending. From the dispatcher's own task (a listener releasing the last
  // reference to the manager) it leaves the task to end by itself.
  ~statusDispatcher();
  statusDispatcher(const statusDispatcher&) = delete;
  statusDispatcher& operator=(const statusDispatcher&) = delete;

  using Post = std::function<void(const std::string& agentID, uint64_t seq, Status status)>;
  // A post function for one status callback. It stays safe to call after the dispatcher is
  // gone; it then does nothing.
  Post NewStream();

 private:
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::shared_ptr<stream>> ready;
    bool stopping = false;
    Deliver deliver;
  };
  static void post(const std::shared_ptr<state>& st, const std::shared_ptr<stream>& s, const std::string& agentID,
                   uint64_t seq, Status status);
  static void run(std::shared_ptr<state> st);

  std::shared_ptr<state> state_;
  std::thread thread_;
};

}  // namespace korvid::agent
