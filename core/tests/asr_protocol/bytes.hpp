#pragma once
// Byte-string helpers for building frames by hand in the codec tests.

#include "voxlet_core/asr/protocol.hpp"

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace codec_test {

using voxlet_core::asr::protocol::Bytes;
using voxlet_core::asr::protocol::ByteView;

inline Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes u32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

inline Bytes gz(std::string_view s) {
    return voxlet_core::asr::protocol::gzip_compress(voxlet_core::asr::protocol::as_bytes(s));
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// 16-bit PCM with a little structure, so the compressor has something to find.
inline Bytes pcm_block(std::size_t bytes) {
    Bytes out(bytes);
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
        x = x * 1103515245u + 12345u;
        const auto sample = static_cast<std::int16_t>(((i / 2) % 64) * 300 - 9600 + static_cast<int>((x >> 16) % 200));
        out[i] = static_cast<std::uint8_t>(sample & 0xFF);
        out[i + 1] = static_cast<std::uint8_t>((sample >> 8) & 0xFF);
    }
    return out;
}

}  // namespace codec_test
