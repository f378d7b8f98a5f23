// gateway.restart and the package upgrade methods.
#include <thread>

#include "common/log.h"
#include "korvane/internal/ws/handler.h"

namespace korvane::ws {

using common::jsonrpc::kServerError;

namespace {

// Restarts the gateway once the answer is out; a failure only makes a log line, the phone has
// been told already.
FollowUp restartLater(handler& h, RestartFunc fn) {
  return [fn = std::move(fn), delay = h.server->options().restartDelay] {
    std::this_thread::sleep_for(delay);
    if (common::Error e = fn()) common::Logf("gateway restart failed: {}", e);
  };
}

Outcome handleRestart(handler& h, const RPCRequest& req) {
  RestartFunc fn = h.server->GatewayRestartFunc();
  if (!fn) return fail(req, kServerError, "gateway restart not configured");
  json::Object result;
  result["ok"] = true;
  result["message"] = "restarting gateway";
  Outcome out = ok(req, std::move(result));
  out.followUp = restartLater(h, std::move(fn));
  return out;
}

Outcome handleUpgradeCheck(handler& h, const RPCRequest& req) {
  auto svc = h.server->GetUpgradeService();
  if (!svc) return fail(req, kServerError, "package upgrade not configured");
  auto r = svc->Check();
  if (!r.ok()) return fail(req, kServerError, r.error().Message());
  return ok(req, std::move(*r));
}

// Runs in the phone's own task for as long as the downloads and node restarts take.
Outcome handleUpgradeApply(handler& h, const RPCRequest& req) {
  auto svc = h.server->GetUpgradeService();
  if (!svc) return fail(req, kServerError, "package upgrade not configured");
  auto r = svc->ApplyWithoutRestart();
  if (!r.ok()) return fail(req, kServerError, r.error().Message());
  // The upgrade stays on disk; without a hook the new program runs from the next start.
  RestartFunc fn = h.server->GatewayRestartFunc();
  if (!fn) return fail(req, kServerError, "gateway restart not configured");
  Outcome out = ok(req, std::move(*r));
  out.followUp = restartLater(h, std::move(fn));
  return out;
}

}  // namespace

MethodList restartMethods() {
  return {
      {"gateway.restart", handleRestart},
      {"package.upgrade.check", handleUpgradeCheck},
      {"package.upgrade.apply", handleUpgradeApply},
  };
}

}  // namespace korvane::ws
