// A release manifest as the self-upgrade reads it from a release server. A manifest that decodes
// is written back in the manifest's own form and must decode to the same records.
#include "common/json.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/json_compare.h"
#include "korvane/internal/upgrade/manifest.h"

namespace json = common::json;
namespace upgrade = korvane::upgrade;
using korv::fuzz::Check;

namespace {

// Writes one asset object as the next value of w, so the caller must first have opened an array or
// written a key.
void asset(json::Writer& w, const upgrade::Asset& a) {
  w.BeginObject().Key("os").String(a.OS).Key("arch").String(a.Arch).Key("path").String(a.Path);
  w.Key("sha256").String(a.SHA256).Key("size").Int(a.Size).EndObject();
}

std::string encode(const upgrade::Manifest& m) {
  json::Writer w;
  w.BeginObject().Key("package").String(m.Package).Key("version").String(m.Version).Key("buildDate").String(m.BuildDate);
  w.Key("components").BeginObject();
  // The pairs hold pointers, so neither list is copied. An empty list is still written, as an
  // empty array under its key.
  for (auto [key, list] : {std::pair{"korvane", &m.Components.Korvane}, std::pair{"korvid", &m.Components.Korvid}}) {
    w.Key(key).BeginArray();
    for (const auto& a : *list) asset(w, a);
    w.EndArray();
  }
  w.Key("korvimo").BeginObject();
  // w.Key runs before the call and hands the writer on, so the object lands under "apk". An absent
  // asset leaves its key out, since same() compares presence too.
  if (m.Components.Korvimo.APK) asset(w.Key("apk"), *m.Components.Korvimo.APK);
  if (m.Components.Korvimo.IPA) asset(w.Key("ipa"), *m.Components.Korvimo.IPA);
  // Closes korvimo, components and the root, in that order.
  w.EndObject().EndObject().EndObject();
  return std::move(w).str();
}

using korv::fuzz::Written;

// b is a read back of a written out.
bool same(const upgrade::Asset& a, const upgrade::Asset& b) {
  // The order of arguments matters: only a goes through Written, because b has already been
  // through the writer. A stray 0xFF byte in a.OS is thus compared as U+FFFD. Size must match
  // exactly.
  return Written(a.OS) == b.OS && Written(a.Arch) == b.Arch && Written(a.Path) == b.Path &&
         Written(a.SHA256) == b.SHA256 && a.Size == b.Size;
}
// Two absent assets are equal. Presence is compared first, so *b is reached only when both hold a
// value.
bool same(const std::optional<upgrade::Asset>& a, const std::optional<upgrade::Asset>& b) {
  return a.has_value() == b.has_value() && (!a || same(*a, *b));
}
bool same(const std::vector<upgrade::Asset>& a, const std::vector<upgrade::Asset>& b) {
  // Equal sizes keep b[i] in range below; the order of the assets counts as well.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!same(a[i], b[i])) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = upgrade::DecodeManifest(korv::fuzz::AsText(data, size));
  if (!m.ok()) return 0;
  std::string text = encode(*m);
  auto back = upgrade::DecodeManifest(text);
  Check(back.ok(), "a manifest written back decodes", text);
  Check(back->Package == Written(m->Package) && back->Version == Written(m->Version) &&
            back->BuildDate == Written(m->BuildDate),
        "package, version and build date survive", text);
  const auto &c = m->Components, &bc = back->Components;
  Check(same(c.Korvane, bc.Korvane) && same(c.Korvid, bc.Korvid) && same(c.Korvimo.APK, bc.Korvimo.APK) &&
            same(c.Korvimo.IPA, bc.Korvimo.IPA),
        "every asset survives", text);
  // Finding no asset is fine; only one that is picked has its OS and architecture checked. The
  // korvimo files are not looked up here.
  for (const auto* list : {&c.Korvane, &c.Korvid}) {
    if (auto a = upgrade::FindAsset(*list)) {
      Check(a->OS == upgrade::kAssetOS && a->Arch == upgrade::kAssetArch, "only a linux/amd64 file is picked", text);
    }
  }
  return 0;
}
