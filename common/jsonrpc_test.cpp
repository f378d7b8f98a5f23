// Requests as both programs read them off their WebSockets.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/jsonrpc.h"

namespace common::jsonrpc {
namespace {

std::string fixture(const std::string& rel) {
  std::ifstream f(std::string(KORV_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A number past a double's range has no JSON form to answer with: such a message is no request
// (it is answered -32700), where it used to be taken with an infinite id that went back as null.
TEST(ParseRequest, NumbersPastADoubleMakeNoRequest) {
  struct Case {
    const char* name;
    std::string text;
    bool request;
  };
  const Case cases[] = {
      {"found by fuzzing", fixture("fuzz/regressions/jsonrpc_request/id-past-double-range"), false},
      {"id", R"({"jsonrpc":"2.0","id":1e400,"method":"agent.list","params":{}})", false},
      {"negative id", R"({"jsonrpc":"2.0","id":-1e400,"method":"agent.list"})", false},
      {"deep in params", R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":[1,{"b":1e999}]}})", false},
      {"large but finite", R"({"jsonrpc":"2.0","id":1e308,"method":"m","params":{"a":[-1.7e308]}})", true},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.text.empty()) << c.name;
    auto req = parseRequest(c.text);
    EXPECT_EQ(req.ok(), c.request) << c.name;
    if (!req.ok()) continue;
    ASSERT_TRUE(req->id.has_value()) << c.name;
    auto answer = json::ParseObject(encodeResponse(resultResponse(req->id, json::Value(nullptr))));
    ASSERT_TRUE(answer.ok()) << c.name;
    EXPECT_EQ(json::GetNumber(*answer, "id"), req->id->as_double()) << c.name;
  }
}

}  // namespace
}  // namespace common::jsonrpc
