/*
 * Loads the gateway's JSON configuration, creating it with defaults and a random token when it is
 * missing. A new file's values are returned from memory. An existing file is decoded over a
 * default Config, so absent keys keep their defaults, and a member of the wrong type fails the
 * whole load.
 */
#include "korvane/internal/config/config.h"

#include "common/config_file.h"
#include "common/json.h"
#include "common/json_record.h"
#include "common/random.h"

namespace korvane::config {

namespace json = common::json;
using common::Error;
using common::Result;

std::string randomToken() { return common::RandomHex(16); }

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;  // it holds the gateway token

Result<Config> parse(const std::string& text) {
  Config cfg;
  auto doc = json::Parse(text);
  if (!doc.ok()) return common::Wrapf(doc.error(), "parse config");
  if (doc->is_object()) {
    json::Decoder d(doc->get_object());
    d.Field("port", cfg.Port).Field("token", cfg.Token).Field("nodes_file", cfg.NodesFile).Field("ssh_key", cfg.SSHKey);
    d.Custom("tunnel", json::NestedRecord(d, "tunnel", "config.TunnelConfig", [&](json::Decoder& t) {
      t.Field("hub_url", cfg.Tunnel.HubURL).Field("app_url", cfg.Tunnel.AppURL).Field("reality_sni", cfg.Tunnel.RealitySNI);
    }));
    d.Custom("upgrade", json::NestedRecord(d, "upgrade", "config.UpgradeConfig",
                               [&](json::Decoder& u) { u.Field("manifest_url", cfg.Upgrade.ManifestURL); }));
    d.Custom("nodes", [&](const json::Value& v) -> Error {
      auto list = nodecfg::DecodeEntries(v);
      if (!list.ok()) return list.error();
      cfg.Nodes = std::move(*list);
      return {};
    });
    // The decoder keeps its error, so this one check covers the fields above.
    if (d.error()) return common::Wrapf(d.error(), "parse config");
  } else if (!doc->is_null()) {
    // A top-level null passes like an empty object, as in Go's encoding/json, whose wording this
    // message follows.
    return common::Errorf("parse config: json: cannot unmarshal {} into Go value of type config.Config",
                          json::TypeName(*doc));
  }
  // Never written back: such a file gives a new token at every start.
  if (cfg.Token.empty()) cfg.Token = randomToken();
  return cfg;
}

std::string serialise(const Config& c) {
  json::Object tunnel;
  tunnel["hub_url"] = c.Tunnel.HubURL;
  tunnel["app_url"] = c.Tunnel.AppURL;
  tunnel["reality_sni"] = c.Tunnel.RealitySNI;
  json::Object upgrade;
  upgrade["manifest_url"] = c.Upgrade.ManifestURL;
  // Members are written in the order they are set here, so moving a line changes the layout of a
  // new file.
  json::Object o;
  o["port"] = c.Port;
  o["token"] = c.Token;
  o["nodes_file"] = c.NodesFile;
  o["ssh_key"] = c.SSHKey;
  o["tunnel"] = std::move(tunnel);
  o["upgrade"] = std::move(upgrade);
  o["nodes"] = nullptr;  // only ever written for a new file, which has no nodes
  return json::MarshalIndent(o, json::KeyOrder::AsInserted);
}

}  // namespace

Result<Config> Load(const std::string& path) {
  Config cfg;
  auto file = common::ReadOrCreateConfig(
      path,
      [&]() -> Result<std::string> {
        // Set on the outer cfg, not on a local copy: Load returns that object for a new file, and
        // its token has to be the one just written.
        cfg.Token = randomToken();
        return serialise(cfg);
      },
      kDirMode, kFileMode);
  if (!file.ok()) return file.error();
  if (file->created) return cfg;
  return parse(file->data);
}

}  // namespace korvane::config
