/*
 * Checks the conversion of interleaved float frames at a device's rate to 16 kHz mono 16-bit
 * samples. Channels are averaged, output positions are interpolated between frames, and the result
 * is scaled by 32767 and truncated. A Resampler keeps its position and last frame between pushes,
 * so several tests feed the same signal in different cuts and expect equal output.
 */
#include "audio/resampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace {

using dictova::audio::Resampler;
using Samples = std::vector<std::int16_t>;

TEST(Resampler, SixteenKilohertzMonoPassesSamplesThroughScaledAndTruncated) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Row {
        float in;
        std::int16_t out;
    };
    // 0.5 × 32767 = 16383.5 becomes 16383, and 0.99999 gives about 32766.67, hence 32766. Values
    // beyond full scale, infinities included, are clamped.
    const Row rows[] = {
        {0.5f, 16383},
        {-0.5f, -16383},  // toward zero, not down
        {-1.0f, -32767},
        {1.0f, 32767},
        {1.5f, 32767},
        {-1.5f, -32767},
        {-inf, -32767},
        {inf, 32767},
        {0.0f, 0},
        {0.99999f, 32766},
        {std::numeric_limits<float>::quiet_NaN(), 0},  // a broken float device is silence, not a crash
    };
    // One instance serves all rows, so this also shows that an infinity or an overlarge value does
    // not leak into the next sample.
    Resampler r(16'000, 1);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(r.push(std::vector<float>{row.in}), Samples{row.out});
    }
}

TEST(Resampler, FortyEightKilohertzStereoTakesTheChannelMeanOfEveryThirdFrame) {
    std::vector<float> in;
    for (int i = 0; i < 480; ++i) {
        in.push_back(static_cast<float>(i) / 1000.0f);
        in.push_back(-static_cast<float>(i) / 4000.0f);
    }
    Resampler r(48'000, 2);
    const Samples out = r.push(in);
    ASSERT_EQ(out.size(), 160u);
    for (std::size_t j = 0; j < out.size(); ++j) {
        SCOPED_TRACE(j);
        // 48000 / 16000 is a step of three frames, or six interleaved floats. For j = 1 the mean
        // of 0.003 and -0.00075 is 0.001125, which scales to about 36.86 and is stored as 36.
        const float mean = (in[6 * j] + in[6 * j + 1]) / 2.0f;
        EXPECT_EQ(out[j], static_cast<std::int16_t>(mean * 32767.0f));
    }
}

TEST(Resampler, FirstOutputOfABlockInterpolatesFromThePreviousBlocksLastFrame) {
    Resampler r(44'100, 1);
    // Outputs fall at frames 0, 2.75625, 5.5125 …: the second needs frame 3, which has not come yet.
    EXPECT_EQ(r.push(std::vector<float>{0.0f, 0.25f, 0.5f}), Samples{0});
    // 0.5 + (1.0 - 0.5) × 0.75625 = 0.878125 → 28773.52…
    EXPECT_EQ(r.push(std::vector<float>{1.0f}), Samples{28773});
}

TEST(Resampler, BlockBoundariesDoNotChangeTheOutput) {
    constexpr std::uint32_t rate = 44'100;
    constexpr std::uint16_t channels = 2;
    std::vector<float> in;
    for (std::uint32_t i = 0; i < rate / 2; ++i) {
        const double t = static_cast<double>(i) / rate;
        in.push_back(static_cast<float>(0.8 * std::sin(2 * std::numbers::pi * 440 * t)));
        in.push_back(static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 1234.5 * t)));
    }
    const Samples whole = Resampler(rate, channels).push(in);
    // 22050 frames at 2.75625 frames per output make exactly 8000.
    ASSERT_EQ(whole.size(), 8000u);

    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        // Seed 1 cuts into single frames now and then; the others into up to half a second.
        std::uniform_int_distribution<std::size_t> frames(1, seed == 1 ? 7 : 4096);
        Resampler r(rate, channels);
        Samples pieces;
        for (std::size_t at = 0; at < in.size();) {
            // Cuts fall on whole frames, because the count is multiplied by the channel number
            // before it is limited to what is left.
            const std::size_t n = std::min(frames(rng) * channels, in.size() - at);
            const Samples out = r.push(std::span<const float>(in).subspan(at, n));
            pieces.insert(pieces.end(), out.begin(), out.end());
            at += n;
        }
        EXPECT_EQ(pieces, whole);
    }
}

TEST(Resampler, ABlockShorterThanOneFrameChangesNothing) {
    const std::vector<float> a{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
    const std::vector<float> b{0.7f, -0.7f, 0.2f, 0.9f};
    Resampler plain(22'050, 2);
    Resampler disturbed(22'050, 2);
    Samples want = plain.push(a);
    Samples got = disturbed.push(a);
    // One float is half a stereo frame. It must be dropped, not joined to the next block, where it
    // would shift left and right for all that follows.
    EXPECT_TRUE(disturbed.push(std::vector<float>{0.9f}).empty());
    const Samples want_b = plain.push(b);
    const Samples got_b = disturbed.push(b);
    want.insert(want.end(), want_b.begin(), want_b.end());
    got.insert(got.end(), got_b.begin(), got_b.end());
    EXPECT_EQ(got, want);
}

TEST(Resampler, DegenerateDevicesNeitherHangNorCrash) {
    // No channels counts as one; a rate of 0 yields nothing instead of looping forever.
    EXPECT_EQ(Resampler(16'000, 0).push(std::vector<float>{0.5f, -0.5f}), (Samples{16383, -16383}));
    EXPECT_TRUE(Resampler(0, 1).push(std::vector<float>{0.5f, 0.5f}).empty());
}

}  // namespace
