#include "voxlet_core/error.hpp"

#include <gtest/gtest.h>

using voxlet_core::Error;
using voxlet_core::Result;

TEST(Error, RendersPlainChainAndReport) {
    Error e = Error("连接被拒绝").context("WebSocket 握手失败").context("识别失败");
    EXPECT_EQ(fmt::format("{}", e), "识别失败");
    EXPECT_EQ(fmt::format("{:#}", e), "识别失败: WebSocket 握手失败: 连接被拒绝");
    EXPECT_EQ(fmt::format("{:?}", e), "识别失败\n\nCaused by:\n    0: WebSocket 握手失败\n    1: 连接被拒绝");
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
