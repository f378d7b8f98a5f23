/*
 * Adapts the release upgrade service to the interface the phone server calls, turning each result
 * into a JSON object and passing errors through. The factory function fills in the service's
 * settings and callbacks, then moves it into the adapter.
 */
#include "korvane/cmd/korvane/upgrade_hook.h"

#include "korvane/cmd/korvane/cli.h"

namespace korvane::cmd {

namespace {

class upgradeHook : public ws::UpgradeService {
 public:
  explicit upgradeHook(upgrade::Service svc) : svc_(std::move(svc)) {}
  common::Result<common::json::Object> Check() override {
    auto r = svc_.Check();
    if (!r.ok()) return r.error();
    return upgrade::ToJSON(*r);
  }
  common::Result<common::json::Object> ApplyWithoutRestart() override {
    auto r = svc_.ApplyWithoutRestart();
    if (!r.ok()) return r.error();
    return upgrade::ToJSON(*r);
  }

 private:
  // Const, so the settings stay as the constructor took them.
  const upgrade::Service svc_;
};

}  // namespace

std::shared_ptr<ws::UpgradeService> NewUpgradeHook(upgrade::Service svc) {
  return std::make_shared<upgradeHook>(std::move(svc));
}

std::shared_ptr<ws::UpgradeService> UpgradeHookFor(const std::string& manifestURL,
                                                   std::shared_ptr<node::Manager> manager, ws::RestartFunc restart,
                                                   const ProgramImage& image) {
  if (manifestURL.empty()) return nullptr;
  upgrade::Service svc;
  svc.ManifestURL = manifestURL;
  svc.Manager = std::move(manager);
  svc.RestartFn = std::move(restart);
  svc.NowVersion = [] { return std::string(kVersion); };
  // The path taken at start-up: once the file is replaced, /proc/self/exe names a deleted one.
  svc.Executable = [path = image.path, err = image.pathError]() -> common::Result<std::string> {
    // A failure to find the path at start-up surfaces when the service asks for it, not when the
    // hook is built. The lambda holds copies because `image` may be gone by then.
    if (err) return err;
    return path;
  };
  return NewUpgradeHook(std::move(svc));
}

}  // namespace korvane::cmd
