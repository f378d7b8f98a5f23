#include "korvane/internal/upgrade/service.h"

#include "common/json.h"

namespace korvane::upgrade {

common::Result<CheckResult> Service::Check() const {
  auto m = NewClient(ManifestURL).FetchManifest();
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

std::string EncodeCheckResult(const CheckResult& r) {
  common::json::Writer w;
  w.BeginObject()
      .Key("currentVersion").String(r.currentVersion)
      .Key("targetVersion").String(r.targetVersion)
      .Key("hasUpdate").Bool(r.hasUpdate)
      .Key("manifestUrl").String(r.manifestUrl)
      .Key("includesApp").Bool(r.includesApp)
      .EndObject();
  return std::move(w).str();
}

}  // namespace korvane::upgrade
