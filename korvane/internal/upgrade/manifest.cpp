/*
 * Fetches a release manifest, decodes its JSON and picks the asset for the supported platform.
 * FetchManifest checks the URL's transport before any request, downloads within size and idle
 * limits, and passes the body to DecodeManifest. There, nested callbacks write straight into the
 * Manifest being built, which is returned only if no error was recorded.
 */
#include "korvane/internal/upgrade/manifest.h"

#include <arpa/inet.h>

#include <boost/url/parse.hpp>

#include "common/json.h"
#include "common/json_record.h"
#include "common/net/http_client.h"

namespace korvane::upgrade {

namespace json = common::json;
using common::Error;
using common::Result;

namespace {

// A value that is not an object is reported on the outer decoder under the caller's key; errors
// inside the object come from its own decoder.
Error decodeAsset(json::Decoder& outer, std::string_view key, const json::Value& v, Asset& a) {
  if (!v.is_object()) {
    outer.Fail(key, json::TypeName(v), "upgrade.Asset");
    return outer.error();
  }
  json::Decoder d(v.get_object());
  d.Field("os", a.OS).Field("arch", a.Arch).Field("path", a.Path).Field("sha256", a.SHA256).Field("size", a.Size);
  return d.error();
}

// The returned callback keeps references to `outer` and `out` and a view of `key`, so all three
// must outlive it.
auto assetList(json::Decoder& outer, std::string_view key, std::vector<Asset>& out) {
  return [&outer, key, &out](const json::Value& v) -> Error {
    if (!v.is_array()) {
      outer.Fail(key, json::TypeName(v), "[]upgrade.Asset");
      return outer.error();
    }
    out.clear();
    for (const auto& e : v.get_array()) {
      Asset a;
      // A null element still takes a place in the list, as a default Asset; its empty OS and Arch
      // keep FindAsset from choosing it.
      if (!e.is_null()) {
        if (Error err = decodeAsset(outer, key, e, a)) return err;
      }
      out.push_back(std::move(a));
    }
    return {};
  };
}

auto optionalAsset(json::Decoder& outer, std::string_view key, std::optional<Asset>& out) {
  return [&outer, key, &out](const json::Value& v) -> Error {
    Asset a;
    if (Error err = decodeAsset(outer, key, v, a)) return err;
    // Assigned only after a full decode, so a failed one leaves `out` as it was.
    out = std::move(a);
    return {};
  };
}


// Accepts literal addresses only and looks up no names, so "localhost" gives false.
bool isLoopbackHost(std::string_view host) {
  std::string h(host);
  in_addr a4{};
  if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

}  // namespace

Result<Manifest> DecodeManifest(std::string_view text) {
  auto obj = json::ParseObject(text);
  if (!obj.ok()) return obj.error();
  Manifest m;
  json::Decoder d(*obj);
  d.Field("package", m.Package).Field("version", m.Version).Field("buildDate", m.BuildDate);
  auto& c = m.Components;
  d.Custom("components", json::NestedRecord(d, "components", "upgrade.ManifestComponents", [&](json::Decoder& cd) {
    cd.Custom("korvane", assetList(cd, "korvane", c.Korvane));
    cd.Custom("korvid", assetList(cd, "korvid", c.Korvid));
    cd.Custom("korvimo", json::NestedRecord(cd, "korvimo", "upgrade.KorvimoAssets", [&](json::Decoder& kd) {
      kd.Custom("apk", optionalAsset(kd, "apk", c.Korvimo.APK));
      kd.Custom("ipa", optionalAsset(kd, "ipa", c.Korvimo.IPA));
    }));
  }));
  if (d.error()) return d.error();
  return m;
}

Error CheckTransport(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return {};  // the client reports a URL it cannot parse
  std::string scheme(u->scheme());
  for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme == "https") return {};
  // host_address gives an IPv6 host without its brackets, the form inet_pton needs.
  if (scheme == "http" && isLoopbackHost(u->host_address())) return {};
  return Error::New("manifest URL must use https");
}

Client NewClient(std::string manifestURL) { return Client(std::move(manifestURL)); }

Result<Manifest> Client::FetchManifest() const {
  // Tested first because CheckTransport lets text it cannot parse through, the empty string
  // included.
  if (url_.empty()) return Error::New("manifest URL is empty");
  if (Error e = CheckTransport(url_)) return e;
  common::net::GetOptions opts;
  opts.maxBodyBytes = kMaxManifestBytes;
  opts.idleTimeout = idle_;
  auto res = common::net::HttpGet(url_, opts);
  if (!res.ok()) return common::Wrapf(res.error(), "fetch manifest");
  if (res->status != 200) return common::Errorf("fetch manifest: http {}", res->status);
  auto m = DecodeManifest(res->body);
  if (!m.ok()) return common::Wrapf(m.error(), "decode manifest");
  return m;
}

std::string manifestBaseURL(std::string_view url) {
  auto slash = url.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::string(url);
  return std::string(url.substr(0, slash));
}

std::optional<Asset> FindAsset(const std::vector<Asset>& list) {
  for (const auto& a : list) {
    // The match is exact and case-sensitive: "Linux" is passed over.
    if (a.OS == kAssetOS && a.Arch == kAssetArch) return a;
  }
  return std::nullopt;
}

}  // namespace korvane::upgrade
