/*
 * Builds errors as constant nodes shared by reference count, each holding a whole message and a
 * pointer to the node it wraps. Identity is the node's address, so two errors with equal text stay
 * different.
 */
#include "common/error.h"

#include <mutex>
#include <vector>

namespace common {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr}));
}

Error Error::Sentinel(std::string message) {
  Error e = New(std::move(message));
  static auto* mu = new std::mutex;
  static auto* kept = new std::vector<std::shared_ptr<const Node>>;
  std::lock_guard lock(*mu);
  kept->push_back(e.node_);
  return e;
}

// A no-error cause still yields an error, with the message "context: " and no cause.
Error Error::Wrap(const Error& cause, std::string_view context) {
  std::string msg(context);
  msg += ": ";
  msg += cause.Message();
  return Error(std::make_shared<const Node>(Node{std::move(msg), cause.node_}));
}

Error Error::WithCause(const Error& cause, std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), cause.node_}));
}

const std::string& Error::Message() const {
  static const std::string empty;
  return node_ ? node_->message : empty;
}

bool Error::Is(const Error& target) const {
  // A no-error target matches only a no-error value, never the end of a chain.
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

}  // namespace common
