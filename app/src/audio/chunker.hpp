#pragma once
// Cuts the PCM byte stream into blocks of exactly 100 ms, keeping the partial block between pushes.

#include "audio/pcm.hpp"

#include <span>

namespace dictova::audio {

class Chunker {
public:
    Chunker();

    // Appends the bytes; returns the blocks now complete, oldest first.
    std::vector<Pcm> push(std::span<const std::uint8_t> bytes);

    // The partial block; the chunker is left empty.
    Pcm take_remainder();

private:
    Pcm buf;
    std::size_t chunk_bytes = kBlockBytes;
};

}  // namespace dictova::audio
