// gateway.restart and the package upgrade methods.
#include <thread>

#include "common/log.h"
#include "korvane/internal/ws/handler.h"

namespace korvane::ws {

using common::jsonrpc::kServerError;

namespace {

Outcome handleRestart(handler& h, const RPCRequest& req) {
  RestartFunc fn = h.server->GatewayRestartFunc();
  if (!fn) return fail(req, kServerError, "gateway restart not configured");
  json::Object result;
  result["ok"] = true;
  result["message"] = "restarting gateway";
  Outcome out = ok(req, std::move(result));
  out.followUp = [fn, delay = h.server->options().restartDelay] {
    std::this_thread::sleep_for(delay);
    if (common::Error e = fn()) common::Logf("gateway restart failed: {}", e);
  };
  return out;
}

// The upgrade service comes with the release manifest support; until then there is none.
Outcome handleUpgrade(handler&, const RPCRequest& req) {
  return fail(req, kServerError, "package upgrade not configured");
}

}  // namespace

MethodList restartMethods() {
  return {
      {"gateway.restart", handleRestart},
      {"package.upgrade.check", handleUpgrade},
      {"package.upgrade.apply", handleUpgrade},
  };
}

}  // namespace korvane::ws
