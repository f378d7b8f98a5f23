#include "common/net/query.h"

#include <gtest/gtest.h>

namespace common::net {
namespace {

TEST(Query, ParseAndEncode) {
  // Pairs with ";" or a bad escape are left out; "+" is a blank; a bare name has an empty value.
  Form got = ParseQuery("a=1;b=2&c=%zz&d=%41+b&&=e&f&d=2");
  Form want{{"d", "A b"}, {"", "e"}, {"f", ""}, {"d", "2"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(QueryValue("d=%41+b&d=2", "d"), "A b");
  EXPECT_EQ(QueryValue("x=%zz&x=ok", "x"), "ok");
  EXPECT_EQ(QueryValue("x=1", "y"), "");

  SetFormValue(got, "d", "new");
  // Sorted by name, a name's values in their order; only unreserved bytes stay as they are.
  EXPECT_EQ(EncodeForm({{"z", "a b&c=d/é~"}, {"a", "2"}, {"b", ""}, {"a", "1"}}),
            "a=2&a=1&b=&z=a+b%26c%3Dd%2F%C3%A9~");
  EXPECT_EQ(EncodeForm(got), "=e&d=new&f=");
  EXPECT_EQ(EncodeForm({}), "");
}

}  // namespace
}  // namespace common::net
