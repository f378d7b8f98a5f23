#include "korvid/internal/watcher/refresh_pass.h"

#include "korvid/internal/scanner/env.h"

namespace korvid::watcher {

std::shared_ptr<RefreshPass> RefreshPass::Current() {
  using Clock = std::chrono::steady_clock;
  static std::mutex mu;
  // Never destroyed, like the other caches polls read: polls may run while the process exits.
  static auto& pass = *new std::shared_ptr<RefreshPass>;
  static Clock::time_point begun;
  static auto& env = *new std::weak_ptr<const scanner::Environment>;  // a pass reads one environment
  auto current = scanner::CurrentEnvironment();
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(mu);
  if (!pass || env.lock() != current || now - begun >= kRefreshPassReuse) {
    pass = std::make_shared<RefreshPass>();
    begun = now;
    env = current;
  }
  return pass;
}

}  // namespace korvid::watcher
