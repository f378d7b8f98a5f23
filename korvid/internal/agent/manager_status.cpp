/*
 * Delivers posted status changes one after another from a single thread, each stream in the order
 * of its numbers. A post files the change in its stream and queues the stream once the number it
 * waits for is there; the thread then drains that stream. One mutex guards streams and queue and
 * is let go during a delivery, so a listener may itself post.
 */
#include "korvid/internal/agent/manager_status.h"

#include "common/thread.h"

namespace korvid::agent {

statusDispatcher::statusDispatcher(Deliver deliver) : state_(std::make_shared<state>()) {
  state_->deliver = std::move(deliver);
  thread_ = std::thread(run, state_);
}

statusDispatcher::~statusDispatcher() {
  {
    std::lock_guard l(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  // A thread cannot join itself. Detached, it still holds its own reference to the state, sees
  // stopping and returns.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

statusDispatcher::Post statusDispatcher::NewStream() {
  auto s = std::make_shared<stream>();
  std::weak_ptr<state> weak = state_;
  return [weak, s](const std::string& agentID, uint64_t seq, Status status) {
    if (auto st = weak.lock()) post(st, s, agentID, seq, status);
  };
}

void statusDispatcher::post(const std::shared_ptr<state>& st, const std::shared_ptr<stream>& s,
                            const std::string& agentID, uint64_t seq, Status status) {
  {
    std::lock_guard l(st->mu);
    if (st->stopping || seq < s->next_) return;
    s->agentID_ = agentID;
    s->pending_[seq] = status;
    // With next_ at 3, a post of 4 only waits in the map; the post of 3 queues the stream, and
    // both go out.
    if (s->queued_ || !s->pending_.count(s->next_)) return;
    s->queued_ = true;
    st->ready.push_back(s);
  }
  st->cv.notify_one();
}

void statusDispatcher::run(std::shared_ptr<state> st) {
  common::SetThreadName("status-dispatch");
  std::unique_lock l(st->mu);
  for (;;) {
    st->cv.wait(l, [&] { return st->stopping || !st->ready.empty(); });
    if (st->stopping) return;
    std::shared_ptr<stream> s = std::move(st->ready.front());
    st->ready.pop_front();
    // Everything of this stream that is next in line; a later number waits for its turn.
    for (auto it = s->pending_.find(s->next_); it != s->pending_.end(); it = s->pending_.find(s->next_)) {
      const Status status = it->second;
      std::string agentID = s->agentID_;
      s->pending_.erase(it);
      ++s->next_;
      l.unlock();
      st->deliver(agentID, status);
      l.lock();
      if (st->stopping) return;
    }
    s->queued_ = false;
  }
}

}  // namespace korvid::agent
