#pragma once
// The recognition frame format seen from the service's side: client frames parsed strictly
// (the peer is where a malformed frame of ours must show), server frames built as the real
// service sends them.

#include "voxlet_core/asr/protocol.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dictova::peer {

using Bytes = std::vector<std::uint8_t>;

struct ClientFrame {
    unsigned version = 0;
    unsigned header_size = 0;  // bytes
    unsigned type = 0;
    unsigned flags = 0;
    unsigned serialization = 0;
    unsigned compression = 0;
    std::optional<std::int32_t> sequence;
    std::uint32_t declared_size = 0;
    Bytes payload;  // decompressed when compression is gzip
};

// Fails with a short reason when the frame breaks the format (sizes disagree, gzip is corrupt …).
struct ParsedClientFrame {
    std::optional<ClientFrame> frame;
    std::string problem;
};
// `limit` caps the decompressed payload.
ParsedClientFrame parse_client_frame(const Bytes& raw,
                                     std::size_t limit = voxlet_core::asr::protocol::kMaxDecompressedSize);

// Full server response (type 9): flags 0b0001 with a sequence number, 0b0011 when last.
Bytes build_response(const nlohmann::json& payload, std::int32_t sequence, bool last, bool gzip);
// Acknowledgement (type 11) with a sequence number.
Bytes build_ack(std::int32_t sequence);
// Error (type 15): code, size, message (gzip when asked).
Bytes build_error(std::uint32_t code, const std::string& message, bool gzip);

}  // namespace dictova::peer
