#include "common/error.h"

namespace common {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr}));
}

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
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

}  // namespace common
