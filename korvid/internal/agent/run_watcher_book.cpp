/*
 * Records, under one mutex, which side a message id belongs to: the first side to ask about an id
 * gets it, and both queries record that through ownLocked.
 */
#include "korvid/internal/agent/run_watcher_book.h"

#include "korvid/internal/agent/events.h"

namespace korvid::agent {

void RunWatcherBook::ExpectUserEcho(std::string text) {
  std::lock_guard lock(mu_);
  echoes_.push_back(std::move(text));
  if (echoes_.size() > kRunWatcherBookEchoes) echoes_.pop_front();
}

// The caller holds mu_. A known id keeps its owner and its place, so order_ and owners_ hold the
// same ids; the 4097th evicts the oldest.
void RunWatcherBook::ownLocked(const std::string& id, owner o) {
  auto [it, added] = owners_.try_emplace(id, o);
  if (!added) return;
  order_.push_back(id);
  if (order_.size() > kRunWatcherBookIDs) {
    owners_.erase(order_.front());
    order_.pop_front();
  }
}

bool RunWatcherBook::WatcherShows(std::string_view msgID, const std::string* userText) {
  // Without an id there is nothing to remember, so the event is shown.
  if (msgID.empty()) return true;
  std::string id(msgID);
  std::lock_guard lock(mu_);
  if (auto it = owners_.find(id); it != owners_.end()) return it->second == owner::watcher;
  if (userText) {
    for (auto it = echoes_.begin(); it != echoes_.end(); ++it) {
      if (!sameUserText(*it, *userText)) continue;
      // An echo is used up by one message id; later parts of that message are found in owners_.
      echoes_.erase(it);
      ownLocked(id, owner::run);
      return false;
    }
  }
  ownLocked(id, owner::watcher);
  return true;
}

std::set<std::string> RunWatcherBook::RunShows(const std::vector<std::string>& msgIDs) {
  std::set<std::string> shown;
  std::lock_guard lock(mu_);
  for (const auto& id : msgIDs) {
    if (id.empty()) continue;
    auto it = owners_.find(id);
    if (it != owners_.end() && it->second == owner::watcher) {
      shown.insert(id);
      continue;
    }
    ownLocked(id, owner::run);
  }
  return shown;
}

std::string_view OpenCodeMessageOf(std::string_view eventMsgID) {
  return eventMsgID.substr(0, eventMsgID.find(':'));
}

}  // namespace korvid::agent
