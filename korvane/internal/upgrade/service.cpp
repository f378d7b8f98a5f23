#include "korvane/internal/upgrade/service.h"

#include <mutex>
#include <set>

#include "korvane/internal/node/manager.h"
#include "korvane/internal/upgrade/download.h"

namespace korvane::upgrade {

using common::Error;
using common::Result;

namespace {

// The temporary file, the backup and the program are never written by two upgrades at once.
std::mutex& upgradeMutex() {
  static std::mutex mu;
  return mu;
}

// The program files this process has replaced (under upgradeMutex): what such a file holds is
// not the program that runs any more, which its backup still is.
std::set<std::string>& replacedPrograms() {
  static std::set<std::string> paths;
  return paths;
}

}  // namespace

Result<CheckResult> Service::Check() const {
  auto m = Client(ManifestURL, IdleTimeout).FetchManifest();
  if (!m.ok()) return m.error();
  CheckResult r;
  r.currentVersion = NowVersion ? NowVersion() : std::string();
  r.targetVersion = m->Version;
  // No ordering of versions: any other text is an update, an older one included.
  r.hasUpdate = !m->Version.empty() && m->Version != r.currentVersion;
  r.manifestUrl = ManifestURL;
  r.includesApp = m->Components.Korvimo.APK.has_value() || m->Components.Korvimo.IPA.has_value();
  return r;
}

Result<ApplyResult> Service::apply(bool restartNow) const {
  std::lock_guard lock(upgradeMutex());
  if (!Manager) return Error::New("node manager is required");
  if (restartNow && !RestartFn) return Error::New("gateway restart is not configured");
  auto m = Client(ManifestURL, IdleTimeout).FetchManifest();
  if (!m.ok()) return m.error();
  const std::string base = manifestBaseURL(ManifestURL);
  auto gateway = FindAsset(m->Components.Korvane);
  if (!gateway) return common::Errorf("korvane asset not found for {}/{}", kAssetOS, kAssetArch);
  auto daemon = FindAsset(m->Components.Korvid);
  if (!daemon) return common::Errorf("korvid asset not found for {}/{}", kAssetOS, kAssetArch);
  auto path = Executable ? Executable() : Result<std::string>(Error::New("executable path unknown"));
  if (!path.ok()) return common::Wrapf(path.error(), "resolve executable path");
  const std::string& p = *path;
  // Both programs are fetched and checked before the gateway's file or its backup is touched.
  auto staged = DownloadAndStage(base, p, *gateway, IdleTimeout);
  if (!staged.ok()) return common::Wrapf(staged.error(), "upgrade gateway binary");
  auto daemonBytes = DownloadBytesAndVerify(base, *daemon, kMaxAssetBytes, IdleTimeout);
  if (!daemonBytes.ok()) return common::Wrapf(daemonBytes.error(), "download korvid binary");
  // The backup is the program that runs: an earlier upgrade of this process made it already.
  if (!replacedPrograms().contains(p)) {
    if (Error e = copyFile(p, p + ".bak")) return common::Wrapf(e, "backup gateway binary");
  }
  if (Error e = (*staged)->Place()) return common::Wrapf(e, "upgrade gateway binary");
  replacedPrograms().insert(p);
  Manager->SetKorvidBinary(std::move(*daemonBytes));
  ApplyResult r;
  // One node after another; a node that fails keeps its own status and error and is left out.
  for (const auto& n : Manager->GetRegistry().List()) {
    if (n->IsLocal()) continue;
    if (Manager->Deploy(n->ID, kRemoteInstallDir)) continue;
    if (Manager->Restart(n->ID, kRemoteInstallDir)) continue;
    r.upgradedNodes.push_back(n->ID);
  }
  r.previousVersion = NowVersion ? NowVersion() : std::string();
  r.targetVersion = m->Version;
  if (restartNow) {
    if (Error e = RestartFn()) return common::Wrapf(e, "restart gateway");
  }
  return r;
}

common::json::Object ToJSON(const CheckResult& r) {
  common::json::Object o;
  o["currentVersion"] = r.currentVersion;
  o["targetVersion"] = r.targetVersion;
  o["hasUpdate"] = r.hasUpdate;
  o["manifestUrl"] = r.manifestUrl;
  o["includesApp"] = r.includesApp;
  return o;
}

common::json::Object ToJSON(const ApplyResult& r) {
  common::json::Object o;
  o["previousVersion"] = r.previousVersion;
  o["targetVersion"] = r.targetVersion;
  o["upgradedGateway"] = r.upgradedGateway;
  common::json::Array nodes;
  for (const auto& id : r.upgradedNodes) nodes.emplace_back(id);
  o["upgradedNodes"] = std::move(nodes);
  o["skippedApk"] = r.skippedApk;
  return o;
}

}  // namespace korvane::upgrade
