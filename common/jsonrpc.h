#pragma once
// JSON-RPC 2.0 wire records, as both programs' WebSockets speak them: every message is one JSON
// text and a line feed; numeric request ids are held as doubles and written back shortest.
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace common::jsonrpc {

inline constexpr int kParseError = -32700;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kServerError = -32000;

struct RPCRequest {
  std::string jsonrpc;
  std::optional<json::Value> id;  // absent or null: none; numbers held as doubles
  std::string method;
  json::Object params;
};

struct RPCError {
  int code = 0;
  std::string message;
};

struct RPCResponse {
  std::optional<json::Value> id;
  std::optional<json::Value> result;
  // Results built as records keep their field order; maps are written in key order.
  json::KeyOrder resultOrder = json::KeyOrder::Sorted;
  // The result as JSON text, sent as it stands when `result` is empty.
  std::optional<std::string> encodedResult;
  std::optional<RPCError> error;
};

// Reads one message as a request; fails when it is not JSON, not an object (null reads as an
// empty request), or `jsonrpc`, `method` or `params` have the wrong type.
Result<RPCRequest> parseRequest(std::string_view text);
// The wire form: the JSON text and a line feed.
std::string encodeResponse(const RPCResponse& r);
// The same, for a peer that reads messages of at most `maxBytes`: a longer response (a page of
// history with large events, say) would close that peer's connection, and with a gateway's
// link every phone's. It becomes an error for its caller alone: -32000 "response too large
// (<n> bytes, at most <max>)".
std::string encodeResponseWithin(const RPCResponse& r, size_t maxBytes);
// The same, taking the response: a result encoded ahead with kEnvelopeRoom to spare at its end
// becomes the message in place (a page of history is not copied into a second text).
std::string encodeResponseWithin(RPCResponse&& r, size_t maxBytes);
// What the envelope around an encoded result takes, but for a very long request id.
inline constexpr size_t kEnvelopeRoom = 128;
// {"jsonrpc","method","params"} and a line feed.
std::string encodeEvent(std::string_view jsonrpc, std::string_view method, const json::Value& params);

RPCResponse resultResponse(const std::optional<json::Value>& id, json::Value result,
                           json::KeyOrder order = json::KeyOrder::Sorted);
RPCResponse errorResponse(const std::optional<json::Value>& id, int code, std::string message);

// The answer to a message that is no request: -32700 without an id.
const std::string& parseErrorFrame();

// Names (of agents, providers, nodes) are stored, listed and broadcast to every client.
inline constexpr size_t kMaxNameBytes = 4096;
// The refusal of a longer name, "name is too long (at most 4096 bytes)", or of one holding a NUL.
std::optional<std::string> CheckName(std::string_view field, std::string_view v);

}  // namespace common::jsonrpc
