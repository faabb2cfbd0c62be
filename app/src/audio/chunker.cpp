#include "audio/chunker.hpp"

#include <utility>

namespace dictova::audio {

Chunker::Chunker() {
    // Room for a block and a typical device buffer, so the audio thread does not grow it.
    buf.reserve(2 * chunk_bytes);
}

std::vector<Pcm> Chunker::push(std::span<const std::uint8_t> bytes) {
    buf.insert(buf.end(), bytes.begin(), bytes.end());
    std::vector<Pcm> blocks;
    const std::size_t count = buf.size() / chunk_bytes;
    if (count == 0) return blocks;
    blocks.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto first = buf.begin() + static_cast<std::ptrdiff_t>(i * chunk_bytes);
        blocks.emplace_back(first, first + static_cast<std::ptrdiff_t>(chunk_bytes));
    }
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(count * chunk_bytes));
    return blocks;
}

Pcm Chunker::take_remainder() { return std::exchange(buf, Pcm{}); }

}  // namespace dictova::audio
