#pragma once
// How a PulseAudio stream's bytes become the samples the capture code takes: which stream format
// to record each source format in, and how to unpack what it delivers. Pure, so every format can
// be checked without a sound server.

#include "platform/audio_host.hpp"

#include <pulse/sample.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace dictova::platform::pulse {

// How the bytes of a stream become samples of the table format handed to the data callback.
enum class Unpack {
    Native,  // already the table type in host byte order
    Swap16,  // big-endian 16-bit
    Swap32,  // big-endian 32-bit integer or float
    S24LE,   // packed 3-byte, to 32-bit (× 2^8, exact)
    S24BE,
    S24In32LE,  // 24 bits in the low three bytes of a 32-bit word, to 32-bit (× 2^8, exact)
    S24In32BE,
};

struct FormatMapping {
    SampleFormat format;               // what the data callback receives
    pa_sample_format_t stream_format;  // what the stream records in
    Unpack unpack;
};

// Every PulseAudio sample format onto the conversion table. G.711 is decoded by the server into
// 16-bit, the only formats for which the stream does not record the source's own format.
std::optional<FormatMapping> map_format(pa_sample_format_t f);

// Unpacks whole frames of `bytes` (in place, or into `widened` for packed 24-bit) into samples of
// the mapping's type, in host byte order; answers those samples' bytes.
std::span<const std::byte> unpack(Unpack unpack, std::span<std::byte> bytes, std::vector<std::int32_t>& widened);

}  // namespace dictova::platform::pulse
