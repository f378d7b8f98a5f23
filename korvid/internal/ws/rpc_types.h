#pragma once
// JSON-RPC 2.0 wire records of the daemon's API and the params records of its methods.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/json_object.h"
#include "common/jsonrpc.h"

namespace korvid::ws {

namespace json = common::json;

using common::jsonrpc::errorResponse;
using common::jsonrpc::kInvalidParams;
using common::jsonrpc::kMethodNotFound;
using common::jsonrpc::kParseError;
using common::jsonrpc::kServerError;
using common::jsonrpc::parseRequest;
using common::jsonrpc::encodeResponse;
using common::jsonrpc::resultResponse;
using common::jsonrpc::RPCError;
using common::jsonrpc::RPCRequest;
using common::jsonrpc::RPCResponse;

// Fills a params record (one with `void fields(json::Decoder&)`) from the params object.
// A record with `take(params)` then takes its large fields: moved out of params the caller gives
// up, copied from const ones.
template <typename Params, typename Record>
common::Error decodeParams(Params&& params, Record& rec) {
  json::Decoder d(params);
  rec.fields(d);
  if constexpr (requires { rec.take(params); }) {
    if (!d.error()) rec.take(params);
  }
  return d.error();
}

// "client-<unix seconds>-<n>", n counting connections since the process started.
std::string generateClientID();
// Image data, optionally behind a data-URL prefix, in padded standard base64.
common::Result<std::string> base64Decode(std::string_view text);
// Standard base64 with "=" fill.
std::string base64Encode(std::string_view bytes);
std::string generateUUID();
// A list value as it stands; anything else gives an empty list.
json::Array toAnySlice(const std::optional<json::Value>& v);

using common::jsonrpc::CheckName;

// Texts that become paths, commands or their arguments: the system would end them at a NUL, so
// another path or command than the one asked for would be used.
std::optional<std::string> checkNoNUL(std::string_view field, std::string_view v);
std::optional<std::string> checkNoNUL(std::string_view field, const std::vector<std::string>& v);
// The first refusal of several checks.
inline std::optional<std::string> firstRefusal(std::initializer_list<std::optional<std::string>> checks) {
  for (const auto& c : checks) {
    if (c) return c;
  }
  return std::nullopt;
}

// ---- Params records. A record with `check()` is refused with -32602 and its text when that
// gives one.

struct ImageData {
  std::string data;
  std::string mimeType;
};

struct AgentIDParams {
  std::string agentId;
  void fields(json::Decoder& d) { d.Field("agentId", agentId); }
};
using AgentStopParams = AgentIDParams;
using AgentRemoveParams = AgentIDParams;
using ProviderListParams = AgentIDParams;
using SlashCommandsParams = AgentIDParams;

struct AgentCreateParams {
  std::string name, provider, cmd, workDir, sessionId, model;
  std::vector<std::string> args;
  void fields(json::Decoder& d) {
    d.Field("name", name).Field("provider", provider).Field("cmd", cmd).Field("workDir", workDir);
    d.Field("sessionId", sessionId).Field("model", model).Field("args", args);
  }
  std::optional<std::string> check() const {
    return firstRefusal({CheckName("name", name), CheckName("provider", provider), checkNoNUL("cmd", cmd),
                         checkNoNUL("workDir", workDir), checkNoNUL("sessionId", sessionId),
                         checkNoNUL("model", model), checkNoNUL("args", args)});
  }
};

struct AgentAttachParams {
  double pid = 0;
  void fields(json::Decoder& d) { d.Field("pid", pid); }
};

struct AgentRestartParams {
  std::string agentId, model, provider, permissionMode;
  void fields(json::Decoder& d) {
    d.Field("agentId", agentId).Field("model", model).Field("provider", provider).Field("permissionMode", permissionMode);
  }
  std::optional<std::string> check() const {
    return firstRefusal({checkNoNUL("model", model), CheckName("provider", provider),
                         checkNoNUL("permissionMode", permissionMode)});
  }
};

struct AgentRenameParams {
  std::string agentId, name;
  void fields(json::Decoder& d) { d.Field("agentId", agentId).Field("name", name); }
  std::optional<std::string> check() const { return CheckName("name", name); }
};

struct SessionAttachParams {
  std::string agentId, sessionId;
  double pid = 0;
  std::string name, provider, cmd, workDir, model;
  std::vector<std::string> args;
  void fields(json::Decoder& d) {
    d.Field("agentId", agentId).Field("sessionId", sessionId).Field("pid", pid).Field("name", name);
    d.Field("provider", provider).Field("cmd", cmd).Field("workDir", workDir).Field("model", model).Field("args", args);
  }
  std::optional<std::string> check() const {
    return firstRefusal({CheckName("name", name), checkNoNUL("sessionId", sessionId), CheckName("provider", provider),
                         checkNoNUL("cmd", cmd), checkNoNUL("workDir", workDir), checkNoNUL("model", model),
                         checkNoNUL("args", args)});
  }
};

common::Error decodeImages(const json::Value& v, std::vector<ImageData>& out);

struct ConversationSendParams {
  std::string agentId;
  json::bj::string message;  // moved from the request: it is most of it
  bool raw = false;
  std::vector<ImageData> images;
  void fields(json::Decoder& d) {
    d.Field("agentId", agentId);
    d.Custom("message", [&d](const json::Value& v) {
      if (!v.is_string()) d.Fail("message", json::TypeName(v), "string");
      return common::Error();
    });
    d.Field("raw", raw);
    d.Custom("images", [this](const json::Value& v) { return decodeImages(v, images); });
  }
  template <typename Params>
  void take(Params& params) {
    const json::Value* v = json::Decoder(params).Find("message");
    if (v == nullptr || !v->is_string()) return;
    if constexpr (std::is_const_v<Params>) {
      message = v->get_string();
    } else {
      message = std::move(json::FindField(params, "message")->get_string());
    }
  }
};

struct ConversationKeyParams {
  std::string agentId, key;
  double repeat = 0;
  void fields(json::Decoder& d) { d.Field("agentId", agentId).Field("key", key).Field("repeat", repeat); }
};

struct ConversationImageParams {
  std::string path;
  void fields(json::Decoder& d) { d.Field("path", path); }
  std::optional<std::string> check() const { return checkNoNUL("path", path); }
};

struct ConversationHistoryParams {
  std::string agentId;
  double cursor = 0, limit = 0, before = 0;
  void fields(json::Decoder& d) {
    d.Field("agentId", agentId).Field("cursor", cursor).Field("limit", limit).Field("before", before);
  }
};

struct ConversationPermissionResponseParams {
  std::string agentId, requestId, behavior, message;
  std::optional<json::Object> updatedInput;  // none when absent or null
  void fields(json::Decoder& d) {
    d.Field("agentId", agentId).Field("requestId", requestId).Field("behavior", behavior).Field("message", message);
    d.Custom("updatedInput", [this](const json::Value& v) -> common::Error {
      if (!v.is_object()) {
        return common::Errorf("json: cannot unmarshal {} into field updatedInput of type map[string]interface {{}}",
                              json::TypeName(v));
      }
      updatedInput = v.get_object();
      return {};
    });
  }
};

struct ConversationToolResultParams {
  std::string agentId, toolUseId, content;
  void fields(json::Decoder& d) { d.Field("agentId", agentId).Field("toolUseId", toolUseId).Field("content", content); }
};

struct ConversationClearParams {
  std::string agentId, nodeId;
  void fields(json::Decoder& d) { d.Field("agentId", agentId).Field("nodeId", nodeId); }
};

struct ProviderSwitchParams {
  std::string providerId, agentId;
  void fields(json::Decoder& d) { d.Field("providerId", providerId).Field("agentId", agentId); }
};

struct ProviderAddParams {
  std::string name, baseUrl, authToken, model;
  void fields(json::Decoder& d) {
    d.Field("name", name).Field("baseUrl", baseUrl).Field("authToken", authToken).Field("model", model);
  }
  std::optional<std::string> check() const { return CheckName("name", name); }
};

}  // namespace korvid::ws
