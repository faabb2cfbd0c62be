#pragma once
// The program's audio: 16 kHz mono signed 16-bit little-endian PCM, no header, sent in blocks of
// 100 ms; only the last block of a recording may be shorter.

#include "voxlet_core/channel.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace dictova::audio {

using Pcm = std::vector<std::uint8_t>;
using PcmSender = voxlet_core::Sender<Pcm>;
using PcmReceiver = voxlet_core::Receiver<Pcm>;

inline constexpr std::size_t kBlockBytes = 3'200;

// The longest recording a dictation allows.
inline constexpr std::chrono::seconds kRecordingLimit{300};

}  // namespace dictova::audio
