/*
 * Chooses, for each source format, the stream format to record in and the way to turn its bytes
 * into host-order samples. map_format() gives the plan once, and unpack() carries out its Unpack
 * value on each block. Byte swaps and 24-in-32-bit samples are rewritten in the caller's buffer;
 * packed 24-bit grows from three bytes to four and so goes to a separate vector.
 */
#include "platform/pulse/sample_layout.hpp"

#include <cstring>
#include <utility>

namespace dictova::platform::pulse {

namespace {

// A 24-bit sample from its bytes, least significant first, in the top three bytes of a word.
std::uint32_t word(std::byte lo, std::byte mid, std::byte hi) {
    // The top byte carries the sign, so no sign extension is needed: 56 34 12 gives 0x12345600,
    // and FF FF FF gives 0xFFFFFF00, which is -256, or -1 × 2^8.
    return std::to_integer<std::uint32_t>(lo) << 8 | std::to_integer<std::uint32_t>(mid) << 16 |
           std::to_integer<std::uint32_t>(hi) << 24;
}

}  // namespace

std::optional<FormatMapping> map_format(pa_sample_format_t f) {
    switch (f) {
        case PA_SAMPLE_U8: return FormatMapping{SampleFormat::U8, f, Unpack::Native};
        case PA_SAMPLE_S16LE: return FormatMapping{SampleFormat::I16, f, Unpack::Native};
        case PA_SAMPLE_S16BE: return FormatMapping{SampleFormat::I16, f, Unpack::Swap16};
        case PA_SAMPLE_S32LE: return FormatMapping{SampleFormat::I32, f, Unpack::Native};
        case PA_SAMPLE_S32BE: return FormatMapping{SampleFormat::I32, f, Unpack::Swap32};
        case PA_SAMPLE_FLOAT32LE: return FormatMapping{SampleFormat::F32, f, Unpack::Native};
        case PA_SAMPLE_FLOAT32BE: return FormatMapping{SampleFormat::F32, f, Unpack::Swap32};
        case PA_SAMPLE_S24LE: return FormatMapping{SampleFormat::I32, f, Unpack::S24LE};
        case PA_SAMPLE_S24BE: return FormatMapping{SampleFormat::I32, f, Unpack::S24BE};
        case PA_SAMPLE_S24_32LE: return FormatMapping{SampleFormat::I32, f, Unpack::S24In32LE};
        case PA_SAMPLE_S24_32BE: return FormatMapping{SampleFormat::I32, f, Unpack::S24In32BE};
        case PA_SAMPLE_ALAW:
        case PA_SAMPLE_ULAW: return FormatMapping{SampleFormat::I16, PA_SAMPLE_S16LE, Unpack::Native};
        default: return std::nullopt;
    }
}

std::span<const std::byte> unpack(Unpack unpack, std::span<std::byte> bytes, std::vector<std::int32_t>& widened) {
    const std::size_t n = bytes.size();
    std::byte* b = bytes.data();
    switch (unpack) {
        case Unpack::Native: break;
        case Unpack::Swap16:
            for (std::size_t i = 0; i + 1 < n; i += 2) std::swap(b[i], b[i + 1]);
            break;
        case Unpack::Swap32:
            // Written as i + 3 < n because n - 3 would wrap around for an empty block.
            for (std::size_t i = 0; i + 3 < n; i += 4) {
                std::swap(b[i], b[i + 3]);
                std::swap(b[i + 1], b[i + 2]);
            }
            break;
        case Unpack::S24In32LE:
        case Unpack::S24In32BE:
            for (std::size_t i = 0; i + 3 < n; i += 4) {
                const bool le = unpack == Unpack::S24In32LE;
                // The padding byte, b[i + 3] in little-endian and b[i] in big-endian, is ignored.
                // The word is complete before it overwrites its own source bytes.
                const std::uint32_t v = le ? word(b[i], b[i + 1], b[i + 2]) : word(b[i + 3], b[i + 2], b[i + 1]);
                std::memcpy(b + i, &v, 4);
            }
            break;
        case Unpack::S24LE:
        case Unpack::S24BE: {
            // 12 bytes become 4 samples, 16 bytes. The returned span points into widened, so it
            // holds only until the next call that resizes it.
            widened.resize(n / 3);
            for (std::size_t i = 0; i < widened.size(); ++i) {
                const std::byte* p = b + 3 * i;
                const bool le = unpack == Unpack::S24LE;
                widened[i] = static_cast<std::int32_t>(le ? word(p[0], p[1], p[2]) : word(p[2], p[1], p[0]));
            }
            return std::as_bytes(std::span<const std::int32_t>(widened));
        }
    }
    return bytes;
}

}  // namespace dictova::platform::pulse
