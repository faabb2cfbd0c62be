/*
 * Checks that Chunker cuts pushed bytes into 3200-byte blocks, carries the rest over to the next
 * push and hands it out once through take_remainder.
 */
#include "audio/chunker.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace {

using dictova::audio::Chunker;
using dictova::audio::Pcm;

// Values wrap after 255, so a long run repeats every 256 bytes.
Pcm counting(std::size_t n, std::uint8_t first = 0) {
    Pcm bytes(n);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

TEST(Chunker, CutsTheStreamIntoWholeBlocksOldestFirst) {
    Chunker chunker;
    const Pcm a = counting(3000);
    // Starting at 7 makes the seam visible, as the first run ends at 183. 200 of these bytes fill
    // the block and 300 remain.
    const Pcm b = counting(500, 7);
    EXPECT_TRUE(chunker.push(a).empty());

    const auto blocks = chunker.push(b);
    ASSERT_EQ(blocks.size(), 1u);
    Pcm expected(a);
    expected.insert(expected.end(), b.begin(), b.begin() + 200);
    EXPECT_EQ(blocks[0], expected);

    const Pcm rest = chunker.take_remainder();
    EXPECT_EQ(rest, Pcm(b.begin() + 200, b.end()));
    EXPECT_TRUE(chunker.take_remainder().empty());
}

TEST(Chunker, OnePushCanCompleteSeveralBlocks) {
    Chunker chunker;
    const Pcm bytes = counting(6400 + 17);
    const auto blocks = chunker.push(bytes);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0], Pcm(bytes.begin(), bytes.begin() + 3200));
    EXPECT_EQ(blocks[1], Pcm(bytes.begin() + 3200, bytes.begin() + 6400));
    EXPECT_EQ(chunker.take_remainder().size(), 17u);
}

TEST(Chunker, StartsAfreshOnceTheRemainderIsTaken) {
    Chunker chunker;
    EXPECT_TRUE(chunker.push(counting(1000)).empty());
    EXPECT_EQ(chunker.take_remainder().size(), 1000u);
    // Were any of the 1000 taken bytes still held, the block would not start at 42.
    const Pcm next = counting(3200, 42);
    const auto blocks = chunker.push(next);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0], next);
}

}  // namespace
