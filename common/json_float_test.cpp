#include <gtest/gtest.h>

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
