/*
 * Builds the 44-byte header of a take and judges headers read back from disk. check_header works
 * out the data size the file's length calls for, builds the header that size should have and
 * compares it with the bytes found, so a change to the layout here also changes which existing
 * files pass.
 */
#include "takes/wav_header.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace dictova::takes {
namespace {

// Least significant byte first whatever the host's byte order, as RIFF requires: 16000 (0x3E80)
// becomes 80 3E 00 00.
void put32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put16(std::uint8_t* at, std::uint16_t v) {
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

std::array<std::uint8_t, kHeaderBytes> wav_header(std::uint32_t data_bytes) {
    std::array<std::uint8_t, kHeaderBytes> h{};
    std::memcpy(&h[0], "RIFF", 4);
    // RIFF counts what follows its own first 8 bytes, so 44 - 8 = 36 header bytes plus the data.
    put32(&h[4], 36 + data_bytes);
    std::memcpy(&h[8], "WAVEfmt ", 8);
    put32(&h[16], 16);
    put16(&h[20], 1);  // integer PCM
    put16(&h[22], 1);  // mono
    put32(&h[24], kSampleRate);
    put32(&h[28], kBytesPerSecond);
    put16(&h[32], 2);  // bytes per frame
    put16(&h[34], 16);
    std::memcpy(&h[36], "data", 4);
    put32(&h[40], data_bytes);
    return h;
}

std::uint32_t data_bytes_for(std::uint64_t file_size) {
    if (file_size <= kHeaderBytes) return 0;
    // The RIFF size field (36 + data) must fit 32 bits too.
    const std::uint64_t most = (std::numeric_limits<std::uint32_t>::max() - 36) & ~std::uint64_t{1};
    // Clearing the lowest bit drops half a sample left at the end: a 47-byte file holds 3 bytes
    // after the header and counts as 2.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>((file_size - kHeaderBytes) & ~std::uint64_t{1}, most));
}

HeaderCheck check_header(std::span<const std::uint8_t> head, std::uint64_t file_size) {
    if (head.size() < kHeaderBytes) return HeaderCheck::Foreign;
    const auto valid = wav_header(data_bytes_for(file_size));
    // Everything but the two size fields must be exactly ours.
    const auto same = [&](std::size_t from, std::size_t to) {
        return std::equal(head.begin() + static_cast<std::ptrdiff_t>(from),
                          head.begin() + static_cast<std::ptrdiff_t>(to),
                          valid.begin() + static_cast<std::ptrdiff_t>(from));
    };
    if (!same(0, 4) || !same(8, 40)) return HeaderCheck::Foreign;
    // The parity test is needed because data_bytes_for rounds down: a 47-byte file whose header
    // says 2 matches both sizes, yet still has a stray byte.
    if (same(4, 8) && same(40, 44) && (file_size - kHeaderBytes) % 2 == 0) return HeaderCheck::Valid;
    return HeaderCheck::NeedsRepair;
}

}  // namespace dictova::takes
