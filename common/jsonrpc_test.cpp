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

// Every number of a request comes back as the same double through the wire form and in the
// answer's id: a decimal reads as the nearest double, which its shortest form written out reads
// back as (the reader used to be one step off for some).
TEST(ParseRequest, NumbersComeBackExactlyThroughTheWire) {
  struct Case {
    const char* name;
    std::string text;
    double id;  // as the compiler reads the same decimal
  };
  const Case cases[] = {
      {"found by fuzzing", fixture("fuzz/regressions/jsonrpc_request/shortest-form-read-back-off"),
       -7.8663074156651916e-100},
      {"long decimals",
       R"({"jsonrpc":"2.0","id":6544444444444444444444444444444444444444444444444444444444444444.0,"method":"m",)"
       R"("params":{"a":[504474444348444224443804.47444444,-2882281888493889888888888548884889858888.0]}})",
       6544444444444444444444444444444444444444444444444444444444444444.0},
      {"shortest forms", R"({"jsonrpc":"2.0","id":1.0730581983089675e+22,"method":"m","params":{"x":9.967448324391879e-241}})",
       1.0730581983089675e+22},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.text.empty()) << c.name;
    auto req = parseRequest(c.text);
    ASSERT_TRUE(req.ok()) << c.name;
    auto again = parseRequest(encodeEvent(req->jsonrpc, req->method, req->params));
    ASSERT_TRUE(again.ok()) << c.name;
    EXPECT_EQ(again->params, req->params) << c.name << ": " << json::Marshal(again->params);
    ASSERT_TRUE(req->id.has_value()) << c.name;
    EXPECT_EQ(req->id->as_double(), c.id) << c.name;
    auto answer = json::ParseObject(encodeResponse(resultResponse(req->id, json::Value(nullptr))));
    ASSERT_TRUE(answer.ok()) << c.name;
    EXPECT_EQ(json::GetNumber(*answer, "id"), c.id) << c.name;
  }
}

}  // namespace
}  // namespace common::jsonrpc
