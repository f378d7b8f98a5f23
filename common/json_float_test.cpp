#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/json.h"

namespace {

// Numbers in JSON bytes: shortest round-trip digits, plain from 1e-6 up to 1e21.
TEST(JsonFloat, ShortestDigitsInBothForms) {
  struct Case {
    double d;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {1.2345678901234568e20, "123456789012345680000"},
           {3.000000000000001e19, "30000000000000010000"},
           {-2.5e18, "-2500000000000000000"},
           {1e20, "100000000000000000000"},
           {9007199254740993.0, "9007199254740992"},
           {123456789.123, "123456789.123"},
           {123456.789, "123456.789"},
           {0.1, "0.1"},
           {-0.5, "-0.5"},
           {0.000001, "0.000001"},
           {0.0000012345, "0.0000012345"},
           {1e-7, "1e-7"},
           {-1.5e-7, "-1.5e-7"},
           {1e21, "1e+21"},
           {5e-324, "5e-324"},
           {1.7976931348623157e308, "1.7976931348623157e+308"},
       }) {
    EXPECT_EQ(common::json::FormatFloat(c.d), c.want) << c.want;
    EXPECT_EQ(common::json::Marshal(common::json::Value(c.d)), c.want);
  }
}

}  // namespace

namespace {

// A decimal reads as the double nearest to it, however many digits it has (the compiler's own
// reading of the same literal is the reference), and writing it out and reading it back gives
// that double again.
TEST(JsonFloat, DecimalsReadToTheNearestDouble) {
  struct Case {
    const char* text;
    double want;
  };
  for (const Case& c : std::vector<Case>{
           {"6544444444444444444444444444444444444444444444444444444444444444.0",
            6544444444444444444444444444444444444444444444444444444444444444.0},
           {"2882281888493889888888888548884889858888.0", 2882281888493889888888888548884889858888.0},
           {"504474444348444224443804.47444444", 504474444348444224443804.47444444},
           {"100000000080300000000050009000700000.0", 100000000080300000000050009000700000.0},
           {"-79999529999999879959999099599799999.993679919999999919999",
            -79999529999999879959999099599799999.993679919999999919999},
           {"3616111131111114111011.0", 3616111131111114111011.0},
           {"2.2250738585072011e-308", 2.2250738585072011e-308},
           {"4.9e-324", 4.9e-324},
           {"1.7976931348623157e308", 1.7976931348623157e308},
           {"0.1", 0.1},
           {"1e2", 100.0},
           {"-0.0", -0.0},
       }) {
    for (std::string doc : {std::string(c.text), "[" + std::string(c.text) + "]",
                            "{\"a\":{\"b\":[1," + std::string(c.text) + "]}}"}) {
      auto v = common::json::Parse(doc);
      ASSERT_TRUE(v.ok()) << doc;
      const common::json::Value* n = &*v;
      if (n->is_array()) n = &n->as_array().at(0);
      if (n->is_object()) n = &n->as_object().at("a").as_object().at("b").as_array().at(1);
      ASSERT_TRUE(n->is_double()) << doc;
      EXPECT_EQ(n->get_double(), c.want) << doc;
      EXPECT_EQ(std::signbit(n->get_double()), std::signbit(c.want)) << doc;
      auto back = common::json::Parse(common::json::Marshal(*n));
      ASSERT_TRUE(back.ok()) << doc;
      EXPECT_EQ(back->is_double() ? back->get_double() : back->to_number<double>(), c.want) << doc;
    }
  }
  // Out of the double's range: what the reader did before, not a failure of the document.
  for (const char* doc : {"1e-400", "[1e-400]"}) EXPECT_TRUE(common::json::Parse(doc).ok()) << doc;
}

}  // namespace
