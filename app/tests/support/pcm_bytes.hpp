/*
 * Builds the byte sequences that tests compare against, by joining blocks in order or by splitting
 * 16-bit samples into bytes, low byte first.
 */
#pragma once
// Building expected PCM in tests.

#include "audio/pcm.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace dictova::test_support {

inline audio::Pcm concat(const std::vector<audio::Pcm>& blocks) {
    audio::Pcm all;
    for (const auto& b : blocks) all.insert(all.end(), b.begin(), b.end());
    return all;
}

inline audio::Pcm le_bytes(std::span<const std::int16_t> samples) {
    audio::Pcm out;
    for (std::int16_t s : samples) {
        // Going through unsigned keeps the bit pattern: -2 becomes 0xFFFE and is stored as FE, FF.
        const auto v = static_cast<std::uint16_t>(s);
        out.push_back(static_cast<std::uint8_t>(v & 0xff));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    return out;
}

}  // namespace dictova::test_support
