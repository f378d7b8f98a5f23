/*
 * Reads the daemon's settings from a JSON file, or creates that file with a fresh token and
 * defaults when there is none. Load passes a generator to ReadOrCreateConfig; if the file was
 * created, the values just generated are returned, otherwise parse reads the existing text. The
 * keys in serialise and parse must stay the same, or a written setting would not be read back.
 */
#include "korvid/internal/config/config.h"

#include "common/config_file.h"
#include "common/fsutil.h"
#include "common/json.h"
#include "common/random.h"

namespace korvid::config {

namespace fs = common::fs;
namespace json = common::json;
using common::Error;
using common::Result;

std::string randomToken() { return common::RandomHex(16); }

Result<std::string> homeDir() {
  std::string h = fs::HomeDir();
  if (h.empty()) return Error::New("$HOME is not defined");
  return h;
}

namespace {

std::string defaultDataDir(const std::string& home) { return fs::Join(home, ".korvid/data"); }

// Defaults are set before decoding, so a missing key keeps its default: {"port": 9000} gives that
// port, the data folder under the home and a new token. A null document counts as one without
// keys; other non-objects are errors.
Result<Config> parse(const std::string& text) {
  auto home = homeDir();
  if (!home.ok()) return common::Wrapf(home.error(), "get home dir");
  Config cfg;
  cfg.DataDir = defaultDataDir(*home);
  auto doc = json::Parse(text);
  if (!doc.ok()) return common::Wrapf(doc.error(), "parse config");
  if (doc->is_object()) {
    json::Decoder d(doc->get_object());
    d.Field("port", cfg.Port).Field("token", cfg.Token).Field("data_dir", cfg.DataDir).Field("node_id", cfg.NodeID);
    if (d.error()) return common::Wrapf(d.error(), "parse config");
  } else if (!doc->is_null()) {
    return common::Errorf("parse config: json: cannot unmarshal {} into Go value of type config.Config",
                          json::TypeName(*doc));
  }
  // An empty token is never written back: such a file gives a new token at every start.
  if (cfg.Token.empty()) cfg.Token = randomToken();
  return cfg;
}

std::string serialise(const Config& c) {
  json::Object o;
  o["port"] = c.Port;
  o["token"] = c.Token;
  o["data_dir"] = c.DataDir;
  o["node_id"] = c.NodeID;
  return json::MarshalIndent(o, json::KeyOrder::AsInserted);
}

}  // namespace

Result<Config> Load(const std::string& path) {
  Config cfg;
  // Two daemons started at once agree on one token: the second reads the file of the first.
  auto file = common::ReadOrCreateConfig(
      path,
      [&]() -> Result<std::string> {
        auto home = homeDir();
        if (!home.ok()) return common::Wrapf(home.error(), "get home dir");
        // Fills the outer cfg as well as the text, so what Load returns matches the file it wrote.
        cfg.Token = randomToken();
        cfg.DataDir = defaultDataDir(*home);
        cfg.NodeID = kDefaultNodeID;
        return serialise(cfg);
      },
      0700, 0600);
  if (!file.ok()) return file.error();
  if (file->created) return cfg;
  return parse(file->data);
}

}  // namespace korvid::config
