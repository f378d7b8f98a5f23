#pragma once
// What the session refreshes of one pass read once for every watcher: one scanner context (our
// Codex app servers, tmux pane lists) serves all refreshes that start within kRefreshPassReuse
// of the first, instead of a walk of /proc per watcher.
#include <chrono>
#include <memory>
#include <mutex>

#include "korvid/internal/scanner/scan_context.h"

namespace korvid::watcher {

using namespace std::chrono_literals;

constexpr auto kRefreshPassReuse = 2s;  // one poll tick: the refreshes that fall into it share

class RefreshPass {
 public:
  // The pass under way, or a new one.
  static std::shared_ptr<RefreshPass> Current();

  // Runs fn(ScanContext&), one caller at a time.
  template <class F>
  auto With(F fn) {
    std::lock_guard lock(mu_);
    return fn(ctx_);
  }

 private:
  std::mutex mu_;
  scanner::ScanContext ctx_;
};

}  // namespace korvid::watcher
