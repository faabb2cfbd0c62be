// The audio callback allocates its output lists and nothing else: counted with a replaced global
// operator new that counts only on the thread and while a test asks it to.
#include "audio/capture.hpp"
#include "support/manual_audio_host.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <new>
#include <numbers>

namespace {
thread_local bool counting = false;
thread_local std::size_t allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
    if (counting) ++allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using dictova::audio::Capture;
using dictova::audio::Pcm;
using dictova::test_support::ManualAudioHost;

TEST(CaptureCallback, AllocatesOnlyItsOutputLists) {
    auto [tx, rx] = voxlet_core::channel<Pcm>(4096);
    ManualAudioHost host;  // 48 kHz stereo F32
    auto capture = Capture::start(host, std::move(tx));
    ASSERT_TRUE(capture) << capture.error().chain();

    std::vector<float> buffer;
    for (int i = 0; i < 480; ++i) {
        const auto v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * i / 48.0));
        buffer.insert(buffer.end(), {v, -v});
    }
    for (int i = 0; i < 10; ++i) host.deliver<float>(buffer);  // first buffers may size the scratch space
    while (rx.try_recv()) {}

    constexpr std::size_t buffers = 1000;  // 10 s of audio, 100 blocks
    std::size_t blocks = 0;
    allocations = 0;
    for (std::size_t i = 0; i < buffers; ++i) {
        counting = true;
        host.deliver<float>(buffer);
        counting = false;
        while (rx.try_recv()) ++blocks;
    }
    const std::size_t made = allocations;
    ASSERT_EQ(blocks, 100u);

    // Per buffer the 16-bit list and its bytes; per completed block the block list and the block.
    const std::size_t output_lists = 2 * buffers + 2 * blocks;
    EXPECT_GE(made, output_lists);
    // Beyond that only the channel's own queue, which takes a new node every couple of dozen blocks.
    EXPECT_LE(made, output_lists + blocks / 16) << "allocations beyond the output lists: " << made - output_lists;
    (void)Capture::stop(std::move(*capture));
}

}  // namespace
