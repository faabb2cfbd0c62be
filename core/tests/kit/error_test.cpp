/*
 * Checks an error type and the Result that carries it: how a chain of messages is rendered, how a
 * failure gains context, and how Result chains functions. An Error starts with its innermost
 * message, each context call puts a new message outside it, and an optional kind travels beside
 * the texts. The last test turns each outcome into one string and counts calls, which shows
 * whether a function was run or skipped after a failure.
 */
#include "voxlet_core/error.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

using voxlet_core::Error;
using voxlet_core::Result;

TEST(Error, RendersPlainChainAndReport) {
    // The last context added becomes the outermost message, so the rendered order is the reverse
    // of the order of the calls. The plain form shows only that message, the # form the whole
    // chain, and the ? form a report with the causes below.
    Error e = Error("连接被拒绝").context("WebSocket 握手失败").context("识别失败");
    EXPECT_EQ(fmt::format("{}", e), "识别失败");
    EXPECT_EQ(fmt::format("{:#}", e), "识别失败: WebSocket 握手失败: 连接被拒绝");
    EXPECT_EQ(fmt::format("{:?}", e), "识别失败\n\nCaused by:\n    0: WebSocket 握手失败\n    1: 连接被拒绝");
    // A single cause is listed without an index; the numbers appear once there are two.
    EXPECT_EQ(fmt::format("{:?}", Error("a").context("b")), "b\n\nCaused by:\n    a");
    EXPECT_EQ(fmt::format("{:?}", Error("alone")), "alone");
}

TEST(Error, ResultCarriesValueOrContextualisedError) {
    Result<int> ok = 3;
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 3);
    Result<int> bad = Error("inner");
    auto wrapped = std::move(bad).context("outer");
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().chain(), "outer: inner");
    Result<void> v = voxlet_core::ok();
    EXPECT_TRUE(v);
}

TEST(Error, KindIsSetOnceAndSurvivesEveryContext) {
    using voxlet_core::ErrorKind;
    const Error plain("x");
    EXPECT_EQ(plain.kind(), std::nullopt);
    EXPECT_EQ(plain.context("outer").kind(), std::nullopt);

    const Error timed = Error("no answer").with_kind(ErrorKind::TimedOut);
    EXPECT_EQ(timed.kind(), ErrorKind::TimedOut);
    EXPECT_EQ(timed.context("a").kind(), ErrorKind::TimedOut);                      // const&
    // Copying into a temporary makes the calls use the rvalue overload and leaves timed untouched
    // for the checks below.
    EXPECT_EQ(Error(timed).context("a").context("b").kind(), ErrorKind::TimedOut);  // &&
    EXPECT_EQ(timed.with_kind(ErrorKind::Refused).kind(), ErrorKind::Refused);
    EXPECT_EQ(timed.kind(), ErrorKind::TimedOut);  // with_kind on a const error copies

    Result<int> failed = timed;
    EXPECT_EQ(std::move(failed).context("call").error().kind(), ErrorKind::TimedOut);
    EXPECT_EQ(voxlet_core::Result<void>(timed).context("call").error().kind(), ErrorKind::TimedOut);

    // The kind is for callers; the texts stay what they were.
    EXPECT_EQ(fmt::format("{:#}", timed.context("outer")), "outer: no answer");
    // Equality takes the kind into account: the same text with and without a kind is not equal.
    EXPECT_NE(timed, Error("no answer"));
}

namespace {

// Reduces a Result to one string so that cases with different value types fit in one table. The if
// constexpr keeps the dereference out of the void instantiation, which has no value to format.
template <typename T>
std::string show(const Result<T>& r) {
    if (!r) return "error: " + r.error().chain();
    if constexpr (std::is_void_v<T>) return "ok";
    else return fmt::format("ok: {}", *r);
}

// Fails on odd input, so a chain can break midway: 12 gives 6, then 3, and the third call reports
// "3 is odd".
Result<int> half(int v) {
    if (v % 2 != 0) return Error::format("{} is odd", v);
    return v / 2;
}

}  // namespace

TEST(Error, ResultAndThenAndTransformFollowExpected) {
    int calls = 0;
    auto counted = [&calls](int v) {
        ++calls;
        return v + 1;
    };
    // Goes through counted, so that and_then and transform cases share one call counter.
    auto counted_result = [&](int v) { return Result<int>(counted(v)); };
    auto repeat_x = [](int v) -> Result<std::string> { return std::string(v, 'x'); };
    auto hash = [](int v) { return fmt::format("#{}", v); };
    // Both failures are const and reused by several cases, so chaining from them must leave them
    // intact.
    const Result<int> failed = Error("bad input").with_kind(voxlet_core::ErrorKind::Refused);
    const Result<void> none = Error("none");
    struct Case {
        const char* name;
        std::function<std::string()> run;
        std::string expect;
        int calls = 0;  // how often a value-side function ran
    };
    const Case cases[] = {
        {"and_then passes the value on", [] { return show(Result<int>(8).and_then(half)); }, "ok: 4"},
        {"and_then chains", [] { return show(Result<int>(16).and_then(half).and_then(half).and_then(half)); }, "ok: 2"},
        {"and_then gives its function's failure",
         [] { return show(Result<int>(12).and_then(half).and_then(half).and_then(half)); }, "error: 3 is odd"},
        {"and_then skips its function on a failure", [&] { return show(failed.and_then(counted_result)); },
         "error: bad input"},
        {"and_then may change the type", [&] { return show(Result<int>(7).and_then(repeat_x)); }, "ok: xxxxxxx"},
        {"transform maps the value", [&] { return show(Result<int>(4).transform(counted)); }, "ok: 5", 1},
        {"transform to another type", [&] { return show(Result<int>(4).transform(hash)); }, "ok: #4"},
        {"transform skips its function on a failure", [&] { return show(failed.transform(counted)); },
         "error: bad input"},
        {"transform to void", [&] { return show(Result<int>(1).transform([&](int v) { (void)counted(v); })); }, "ok",
         1},
        {"void and_then", [&] { return show(voxlet_core::ok().and_then([&] { return counted_result(2); })); }, "ok: 3",
         1},
        {"void and_then skips on a failure", [&] { return show(none.and_then([&] { return counted_result(0); })); },
         "error: none"},
        {"void transform", [&] { return show(voxlet_core::ok().transform([&] { return counted(1); })); }, "ok: 2", 1},
        {"void transform skips on a failure", [&] { return show(none.transform([&] { return counted(0); })); },
         "error: none"},
        {"a move-only value moves through an rvalue",
         [] {
             // A unique_ptr cannot be copied, so this works only if transform moves the value out
             // of the rvalue Result into the function: 9 doubled is 18.
             Result<std::unique_ptr<int>> boxed = std::make_unique<int>(9);
             return show(std::move(boxed).transform([](std::unique_ptr<int> p) { return *p * 2; }));
         },
         "ok: 18"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The lambdas share this counter, so each case has to start from zero.
        calls = 0;
        EXPECT_EQ(c.run(), c.expect);
        EXPECT_EQ(calls, c.calls);
    }
    // The strings compared above leave out the kind, so this checks separately that a skipped
    // function hands on the original error with its kind.
    EXPECT_EQ(failed.and_then(half).error().kind(), voxlet_core::ErrorKind::Refused);
    EXPECT_EQ(failed.transform(counted).error().kind(), voxlet_core::ErrorKind::Refused);
}
