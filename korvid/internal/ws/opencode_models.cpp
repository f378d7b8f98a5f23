/*
 * Answers opencode.models by finding a configuration file, reading and parsing it, and flattening
 * the models of its providers into one list. The lookup only tests that a file exists; whether it
 * can be read and parsed is settled afterwards, and a failure there becomes a server error. Parts
 * of the wrong type inside a valid document are skipped or count as empty.
 */
#include "korvid/internal/ws/opencode_models.h"

#include <unistd.h>

#include "common/fsutil.h"
#include "korvid/internal/ws/launch.h"
#include "korvid/internal/ws/methods.h"

namespace korvid::ws {

namespace fs = common::fs;

namespace {

constexpr const char* kOpenCodeConfigRel = "/.config/opencode/opencode.json";

Outcome opencodeModels(handler& h, const RPCRequest& req) {
  auto result = openCodeModels(findOpenCodeConfig(fs::HomeDir(), h.server->homeRoot(), ::getuid()));
  if (!result.ok()) return failOutcome(req, kServerError, result.error().Message());
  return okOutcome(req, std::move(*result));
}

}  // namespace

std::string findOpenCodeConfig(const std::string& home, const std::string& homeRoot, uid_t uid) {
  if (!home.empty() && fs::Exists(home + kOpenCodeConfigRel)) return home + kOpenCodeConfigRel;
  // Only root looks into other homes; for another uid a missing own file already means none.
  if (uid != 0) return "";
  for (const std::string& dir : otherHomes(homeRoot)) {
    if (fs::Exists(dir + kOpenCodeConfigRel)) return dir + kOpenCodeConfigRel;
  }
  return "";
}

common::Result<json::Object> openCodeModels(const std::string& path) {
  json::Object result;
  if (path.empty()) {
    result["models"] = json::Array{};
    result["current"] = "";
    return result;
  }
  auto text = fs::ReadForeignFile(path, {.maxBytes = kMaxOpenCodeConfigBytes});
  if (!text.ok()) return common::Errorf("read opencode.json: {}", text.error().Message());
  auto doc = json::Parse(*text);
  if (!doc.ok()) return common::Errorf("parse opencode.json: {}", doc.error().Message());
  // A bare null passes as a document that configures nothing; an array or text is an error.
  if (!doc->is_null() && !doc->is_object()) {
    return common::Errorf("parse opencode.json: the file holds {}, not an object", json::TypeName(*doc));
  }
  json::Array models;
  std::string current;
  if (doc->is_object()) {
    const json::Object& cfg = doc->as_object();
    current = json::GetString(cfg, "model");
    if (const json::Object* providers = json::GetObject(cfg, "provider")) {
      for (const auto& [providerID, pv] : *providers) {
        if (!pv.is_object()) continue;
        const json::Object* ms = json::GetObject(pv.as_object(), "models");
        if (!ms) continue;
        for (const auto& [modelID, mv] : *ms) {
          std::string name;
          if (mv.is_object()) name = json::GetString(mv.as_object(), "name");
          // A missing, empty or non-text name falls back to the model's key, so m3 with an empty
          // name is shown as m3.
          if (name.empty()) name = modelID;
          json::Object e;
          // Provider p and key m1 join to p/m1, so equal keys under two providers stay apart.
          e["id"] = std::string(providerID) + "/" + std::string(modelID);
          e["name"] = name;
          e["provider"] = providerID;
          models.push_back(std::move(e));
        }
      }
    }
  }
  // A file that names no model answers null, unlike a missing file.
  if (models.empty()) result["models"] = nullptr;
  else result["models"] = std::move(models);
  result["current"] = current;
  return result;
}

void registerOpenCodeMethods(MethodMap& t) { t["opencode.models"] = opencodeModels; }

}  // namespace korvid::ws
