#pragma once
// The 44-byte header of a take file: RIFF/WAVE, one PCM chunk of 16 kHz mono signed 16-bit
// samples. The sizes in it are written when a take stops; a take cut short by a crash still
// says 0, and its real length is then known only from the file's size.

#include "audio/resampler.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace dictova::takes {

inline constexpr std::size_t kHeaderBytes = 44;
inline constexpr std::uint32_t kSampleRate = audio::kPcmRate;
inline constexpr std::uint32_t kBytesPerSecond = kSampleRate * 2;

std::array<std::uint8_t, kHeaderBytes> wav_header(std::uint32_t data_bytes);

enum class HeaderCheck {
    Valid,        // the header's data size matches the file
    NeedsRepair,  // our header, but its sizes disagree with the file (cut short)
    Foreign,      // not a take header at all
};

// Judges the first bytes of a take file against the file's size.
HeaderCheck check_header(std::span<const std::uint8_t> head, std::uint64_t file_size);

// The PCM bytes a file of `file_size` holds: whole samples after the header, within 4 GiB.
std::uint32_t data_bytes_for(std::uint64_t file_size);

}  // namespace dictova::takes
