#include "common/jsonrpc.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/json_object.h"

namespace common::jsonrpc {

namespace {

// Request ids are held as doubles, as a JSON number decoded into a generic value is.
json::Value asFloats(const json::Value& v) {
  switch (v.kind()) {
    case json::bj::kind::int64: return json::Value(static_cast<double>(v.get_int64()));
    case json::bj::kind::uint64: return json::Value(static_cast<double>(v.get_uint64()));
    case json::bj::kind::array: {
      json::Array a;
      for (const auto& e : v.get_array()) a.push_back(asFloats(e));
      return a;
    }
    case json::bj::kind::object: {
      json::Object o;
      for (const auto& kv : v.get_object()) o[kv.key()] = asFloats(kv.value());
      return o;
    }
    default: return v;
  }
}

// A number past a double's range reads as an infinity, which has no JSON form: written back it
// would be null, and the answer would lose the request's id.
bool finiteNumbers(const json::Value& v) {
  switch (v.kind()) {
    case json::bj::kind::double_: return std::isfinite(v.get_double());
    case json::bj::kind::array:
      return std::all_of(v.get_array().begin(), v.get_array().end(), [](const json::Value& e) { return finiteNumbers(e); });
    case json::bj::kind::object:
      return std::all_of(v.get_object().begin(), v.get_object().end(),
                         [](const auto& kv) { return finiteNumbers(kv.value()); });
    default: return true;
  }
}

}  // namespace

Result<RPCRequest> parseRequest(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return parsed.error();
  RPCRequest req;
  if (parsed->is_null()) return req;  // a null document fills nothing
  if (!parsed->is_object()) return Error::New("request is not an object");
  json::Object& obj = parsed->get_object();
  json::Decoder d(obj);
  json::Value id;
  d.Field("jsonrpc", req.jsonrpc).Field("method", req.method);
  // The params are most of a request (a message's text): taken over, not copied.
  if (json::Value* params = d.error() ? nullptr : json::FindField(obj, "params"); params && !params->is_null()) {
    if (params->is_object()) {
      req.params = std::move(params->get_object());
    } else {
      d.Fail("params", json::TypeName(*params), "map[string]interface {}");
    }
  }
  d.Field("id", id);
  if (d.error()) return d.error();
  if (!finiteNumbers(id) || !std::all_of(req.params.begin(), req.params.end(),
                                         [](const auto& kv) { return finiteNumbers(kv.value()); })) {
    return Error::New("request holds a number out of range");
  }
  if (!id.is_null()) req.id = asFloats(id);
  return req;
}

std::string encodeResponse(const RPCResponse& r) {
  json::Writer w;
  // The envelope and the line feed fit beside a pre-encoded result without a second copy.
  if (r.encodedResult) w.Reserve(r.encodedResult->size() + kEnvelopeRoom);
  w.BeginObject().Key("jsonrpc").String("2.0");
  if (r.id) w.Key("id").Value(*r.id);
  if (r.result) {
    w.Key("result").Value(*r.result, r.resultOrder);
  } else if (r.encodedResult) {
    w.Key("result").Raw(*r.encodedResult);
  }
  if (r.error) {
    w.Key("error").BeginObject().Key("code").Int(r.error->code).Key("message").String(r.error->message).EndObject();
  }
  w.EndObject();
  std::string out = std::move(w).str();
  out.push_back('\n');
  return out;
}

std::string encodeResponseWithin(const RPCResponse& r, size_t maxBytes) {
  std::string out = encodeResponse(r);
  if (out.size() <= maxBytes) return out;
  size_t n = out.size();
  out = std::string();  // not kept beside the answer
  return encodeResponse(
      errorResponse(r.id, kServerError, fmt::format("response too large ({} bytes, at most {})", n, maxBytes)));
}

std::string encodeResponseWithin(RPCResponse&& r, size_t maxBytes) {
  if (r.result || !r.encodedResult || r.error) return encodeResponseWithin(std::as_const(r), maxBytes);
  json::Writer w;
  w.BeginObject().Key("jsonrpc").String("2.0");
  if (r.id) w.Key("id").Value(*r.id);
  w.Key("result");
  const std::string& head = w.str();
  std::string& body = *r.encodedResult;
  constexpr std::string_view kTail = "}\n";
  if (body.capacity() - body.size() < head.size() + kTail.size() ||
      body.size() + head.size() + kTail.size() > maxBytes) {
    return encodeResponseWithin(std::as_const(r), maxBytes);
  }
  body.insert(0, head);
  body.append(kTail);
  return std::move(body);
}

std::string encodeEvent(std::string_view jsonrpc, std::string_view method, const json::Value& params) {
  json::Writer w;
  w.BeginObject().Key("jsonrpc").String(jsonrpc).Key("method").String(method).Key("params").Value(params).EndObject();
  std::string out = std::move(w).str();
  out.push_back('\n');
  return out;
}

RPCResponse resultResponse(const std::optional<json::Value>& id, json::Value result, json::KeyOrder order) {
  RPCResponse r;
  r.id = id;
  r.result = std::move(result);
  r.resultOrder = order;
  return r;
}

RPCResponse errorResponse(const std::optional<json::Value>& id, int code, std::string message) {
  RPCResponse r;
  r.id = id;
  r.error = RPCError{code, std::move(message)};
  return r;
}

const std::string& parseErrorFrame() {
  static const std::string frame = encodeResponse(errorResponse(std::nullopt, kParseError, "parse error"));
  return frame;
}

std::optional<std::string> CheckName(std::string_view field, std::string_view v) {
  if (v.size() > kMaxNameBytes) return fmt::format("{} is too long (at most {} bytes)", field, kMaxNameBytes);
  // A NUL ends the name in every C string it reaches (tmux, logs, the terminal's title).
  if (v.find('\0') != std::string_view::npos) return fmt::format("{} must not contain a NUL byte", field);
  return std::nullopt;
}

}  // namespace common::jsonrpc
