/*
 * Checks two JSON readers and the compact writer. The strict reader refuses repeated members while
 * the bounded one keeps the last, and both apply the same nesting limit and report failures
 * through a Result. Documents are built in code so that depth and token length can be set exactly
 * on either side of a limit.
 */
#include "voxlet_core/json.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace j = voxlet_core::json;

namespace {

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The innermost value is a number, so the depth counts objects only: 2 gives {"a":{"a":1}}.
std::string nested_objects(std::size_t depth) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += "{\"a\":";
    out += "1";
    return out + std::string(depth, '}');
}

}  // namespace

TEST(Json, StrictParseRejectsDuplicatesAndGarbage) {
    // The name b occurs three times but in three different objects, which is no duplicate.
    EXPECT_TRUE(j::parse_strict(R"({"a":{"b":1},"c":[{"b":2},{"b":3}]})"));
    EXPECT_FALSE(j::parse_strict(R"({"a":1,"a":2})"));
    EXPECT_FALSE(j::parse_strict(R"({"x":{"a":1,"a":2}})"));
    EXPECT_FALSE(j::parse_strict(R"({"a":1,})"));
    EXPECT_FALSE(j::parse_strict(""));
    EXPECT_FALSE(j::parse_strict("{} x"));
}

TEST(Json, BoundedParseKeepsTheLastOfRepeatedMembersAndRejectsGarbage) {
    auto doc = j::parse_bounded(R"({"a":1,"x":{"b":1,"b":2},"a":3})");
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(*doc, j::Json::parse(R"({"a":3,"x":{"b":2}})"));
    EXPECT_FALSE(j::parse_bounded(R"({"a":1,})"));
    EXPECT_FALSE(j::parse_bounded(""));
    EXPECT_FALSE(j::parse_bounded("{} x"));
}

// Both readers stop at the same depth, whatever the containers, and never recurse while reading:
// a document nested 200,000 deep is refused without a crash.
TEST(Json, NestingIsCappedAtTheSameDepthForEveryReader) {
    // The outermost container counts as level one. The mixed case adds one object around arrays
    // that already reach the cap, and the siblings case puts two runs of cap - 1 inside one array,
    // which just reaches it.
    const auto cap = j::kMaxDepth;
    const struct Case {
        const char* name;
        std::string text;
        bool accepted;
    } cases[] = {
        {"arrays at the cap", nested_arrays(cap), true},
        {"arrays one deeper", nested_arrays(cap + 1), false},
        {"objects at the cap", nested_objects(cap), true},
        {"objects one deeper", nested_objects(cap + 1), false},
        {"mixed one deeper", "{\"a\":" + nested_arrays(cap) + "}", false},
        {"deep but inside a string", "[\"" + nested_arrays(100'000) + "\"]", true},
        {"siblings do not add up", "[" + nested_arrays(cap - 1) + "," + nested_arrays(cap - 1) + "]", true},
        {"200,000 deep", nested_arrays(200'000), false},
        {"200,000 deep, never closed", std::string(200'000, '['), false},
    };
    const std::pair<const char*, std::function<voxlet_core::Result<j::Json>(std::string_view)>> readers[] = {
        {"parse_bounded", j::parse_bounded},
        {"parse_strict", j::parse_strict},
    };
    for (const auto& [reader_name, read] : readers) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(reader_name) + ": " + c.name);
            const auto doc = read(c.text);
            EXPECT_EQ(doc.has_value(), c.accepted) << (doc ? "" : doc.error().message());
            if (!doc) {
                // The unclosed input must give this message too, so the depth is checked before
                // the missing brackets are noticed.
                EXPECT_EQ(doc.error().message(), "nesting deeper than 64 levels");
            }
        }
    }
}

// The reader's message quotes the token it stopped at; from outside, that token may be huge.
TEST(Json, ReaderErrorsQuoteAtMostAShortExcerpt) {
    // A raw control character is not allowed in a JSON string, so reading fails only after 400,000
    // characters of the same token.
    const std::string long_token = "[\"" + std::string(400'000, 'x') + "\x01\"]";
    // Here the syntax is valid and the failure comes from the repeated member, whose name is just
    // as long.
    const std::string long_key = "{\"" + std::string(400'000, 'k') + "\":1,\"" + std::string(400'000, 'k') + "\":2}";
    for (const auto& text : {long_token, long_key}) {
        const auto doc = j::parse_strict(text);
        ASSERT_FALSE(doc);
        EXPECT_LT(doc.error().message().size(), 300u) << doc.error().message().substr(0, 300);
    }
    const auto short_error = j::parse_strict("<html>");
    ASSERT_FALSE(short_error);
    EXPECT_NE(short_error.error().message().find("last read: '<'"), std::string::npos) << short_error.error().message();
}

TEST(Json, CompactDumpSortsMembers) {
    // Members are given out of order at both levels, so sorting only the outer object would fail.
    auto v = j::Json::parse(R"({"user":1,"audio":{"rate":2,"bits":3},"request":"你"})");
    EXPECT_EQ(j::dump_compact(v), R"({"audio":{"bits":3,"rate":2},"request":"你","user":1})");
}
