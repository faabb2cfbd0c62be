#pragma once
// Strict reader for RIFF/WAVE files of integer or float PCM: the CLI's stand-in for a microphone.
// Every byte string either parses or yields an error that says what is wrong with it.

#include "voxlet_core/error.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace dictova::audio {

enum class WavSampleFormat { U8, I16, I24, I32, F32, F64 };

std::string_view format_name(WavSampleFormat f);

struct Wav {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    WavSampleFormat format = WavSampleFormat::I16;
    std::vector<std::uint8_t> data;  // interleaved little-endian samples, whole frames only

    std::size_t frame_bytes() const;
    std::size_t frames() const { return data.size() / frame_bytes(); }
};

voxlet_core::Result<Wav> parse_wav(std::span<const std::uint8_t> bytes);

voxlet_core::Result<Wav> read_wav_file(const std::filesystem::path& path);

}  // namespace dictova::audio
