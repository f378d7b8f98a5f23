// One WebSocket message read as a JSON-RPC request, as both programs read every message. A
// request that decodes must come back the same through the wire form, and its id must come back
// the same in the response to it.
#include "common/jsonrpc.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/json_compare.h"

namespace json = common::json;
namespace rpc = common::jsonrpc;
using korv::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto req = rpc::parseRequest(korv::fuzz::AsText(data, size));
  if (!req.ok()) return 0;

  std::string wire = rpc::encodeEvent(req->jsonrpc, req->method, req->params);
  Check(!wire.empty() && wire.back() == '\n', "a message ends in one line feed", wire);
  Check(wire.find('\n') == wire.size() - 1, "a message is one line", wire);
  auto again = rpc::parseRequest(wire);
  Check(again.ok(), "an encoded request decodes", wire);
  Check(again->jsonrpc == korv::fuzz::Written(req->jsonrpc) && again->method == korv::fuzz::Written(req->method), "jsonrpc and method survive", wire);
  Check(korv::fuzz::SameJSON(req->params, again->params), "params survive", wire);

  std::string answer = rpc::encodeResponse(rpc::resultResponse(req->id, json::Value(nullptr)));
  auto parsed = json::ParseObject(answer);
  Check(parsed.ok(), "a response is a JSON object", answer);
  const json::Value* id = json::Get(*parsed, "id");
  Check((id != nullptr) == req->id.has_value(), "a response has an id exactly when the request had one", answer);
  if (id != nullptr) Check(korv::fuzz::SameJSON(*req->id, *id), "the id comes back as it was sent", answer);
  return 0;
}
