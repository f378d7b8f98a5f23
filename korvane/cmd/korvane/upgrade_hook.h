#pragma once
// The phone server's upgrade service: the release manifest upgrade of the running gateway.
#include <memory>

#include "korvane/cmd/korvane/restart.h"
#include "korvane/internal/upgrade/service.h"
#include "korvane/internal/ws/server.h"

namespace korvane::cmd {

std::shared_ptr<ws::UpgradeService> NewUpgradeHook(upgrade::Service svc);

// The upgrade service of a gateway started as `image`, or none when `manifestURL` is empty.
std::shared_ptr<ws::UpgradeService> UpgradeHookFor(const std::string& manifestURL,
                                                   std::shared_ptr<node::Manager> manager, ws::RestartFunc restart,
                                                   const ProgramImage& image);

}  // namespace korvane::cmd
