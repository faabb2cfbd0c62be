#include "voxlet_core/json.hpp"

#include <gtest/gtest.h>

namespace j = voxlet_core::json;

TEST(Json, StrictParseRejectsDuplicatesAndGarbage) {
    EXPECT_TRUE(j::parse_strict(R"({"a":{"b":1},"c":[{"b":2},{"b":3}]})"));
    EXPECT_FALSE(j::parse_strict(R"({"a":1,"a":2})"));
    EXPECT_FALSE(j::parse_strict(R"({"x":{"a":1,"a":2}})"));
    EXPECT_FALSE(j::parse_strict(R"({"a":1,})"));
    EXPECT_FALSE(j::parse_strict(""));
    EXPECT_FALSE(j::parse_strict("{} x"));
}

TEST(Json, CompactDumpSortsMembers) {
    auto v = j::Json::parse(R"({"user":1,"audio":{"rate":2,"bits":3},"request":"你"})");
    EXPECT_EQ(j::dump_compact(v), R"({"audio":{"bits":3,"rate":2},"request":"你","user":1})");
}
