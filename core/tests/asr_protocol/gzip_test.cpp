/*
 * Checks gzip_compress and gzip_decompress against each other and against hand-damaged streams.
 * Inputs come from the shared byte helpers and a local generator of hard-to-compress data. Round
 * trips pin the header bytes, then further tests cover data after the first member, broken or
 * shortened streams, and the output limit. The tests share no state, so they can run in any order.
 */
#include "bytes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

using namespace voxlet_core::asr::protocol;
using namespace codec_test;

namespace {

// Xorshift generator with a fixed seed, so every run sees the same bytes. The seed must not be
// zero, because shifts and XORs would then keep the state at zero.
Bytes noise(std::size_t n) {
    Bytes out(n);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}

}  // namespace

TEST(Gzip, RoundTripsAndWritesThePlainDefaultHeader) {
    const struct {
        const char* name;
        Bytes input;
    } rows[] = {
        {"empty", {}},
        {"one byte", str("a")},
        {"chinese text", str("今天天气不错, 我们出去走走。")},
        {"pcm block", pcm_block(3200)},
        {"incompressible MiB", noise(1 << 20)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes packed = gzip_compress(row.input);
        // A gzip member has a 10-byte header and an 8-byte trailer, hence at least 18 bytes. The
        // comparison below stops after nine bytes, leaving out the operating-system byte, which
        // depends on the zlib build.
        ASSERT_GE(packed.size(), 18u);
        // magic, deflate, no flags (no name, no comment), no modification time, level 6 extra flags
        EXPECT_EQ(Bytes(packed.begin(), packed.begin() + 9), (Bytes{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0}));
        auto back = gzip_decompress(packed);
        ASSERT_TRUE(back) << back.error().chain();
        EXPECT_EQ(*back, row.input);
    }
}

TEST(Gzip, DecodesOnlyTheFirstMember) {
    for (const Bytes& tail : {gz("def"), str("trailing garbage"), Bytes{0x1f}}) {
        auto out = gzip_decompress(cat({gz("abc"), tail}));
        ASSERT_TRUE(out) << out.error().chain();
        EXPECT_EQ(*out, str("abc"));
    }
}

TEST(Gzip, RejectsMalformedStreams) {
    const Bytes good = gz(std::string(3000, 'x') + "end");
    // XOR with 0x55 changes the byte whatever its value. Offset 2 is the method, 12 lies past the
    // 10-byte header, size - 8 starts the CRC and size - 1 is the top byte of the length.
    auto flipped = [&](std::size_t at) {
        Bytes b = good;
        b[at] ^= 0x55;
        return b;
    };
    const struct {
        const char* name;
        Bytes input;
    } rows[] = {
        {"empty", {}},
        {"not gzip", str("{\"text\":\"plain\"}")},
        {"zlib wrapper instead of gzip", {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}},
        {"bad compression method", flipped(2)},
        {"corrupt deflate data", flipped(12)},
        {"crc mismatch", flipped(good.size() - 8)},
        {"length mismatch", flipped(good.size() - 1)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(gzip_decompress(row.input));
    }
    // Every cut short of the full stream is an error, never a partial success.
    for (std::size_t n = 0; n < good.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(gzip_decompress(ByteView(good).first(n)));
    }
}

TEST(Gzip, OutputIsCappedSoABombCannotExhaustMemory) {
    const Bytes thousand = gzip_compress(Bytes(1000, 0));
    // The limit is inclusive: 1000 bytes fit a limit of 1000 and fail at 999.
    EXPECT_TRUE(gzip_decompress(thousand, 1000));
    auto over = gzip_decompress(thousand, 999);
    ASSERT_FALSE(over);
    EXPECT_THAT(over.error().message(), testing::HasSubstr("exceeds 999 bytes"));

    // 17 MiB of zeros packs into about 17 KiB.
    const Bytes bomb = gzip_compress(Bytes(kMaxDecompressedSize + (1 << 20), 0));
    ASSERT_LT(bomb.size(), 64u * 1024);
    EXPECT_FALSE(gzip_decompress(bomb));
}
