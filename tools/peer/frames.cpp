/*
 * Parses the frames a client sends and builds the ones the peer answers with. Both directions use
 * a header of packed nibbles, then big-endian 32-bit fields, then a body that may be gzipped.
 * Parsing reports failure as an empty frame with a problem text, while the builders return a
 * complete frame.
 */
#include "frames.hpp"

#include "voxlet_core/asr/protocol.hpp"

namespace dictova::peer {
namespace protocol = voxlet_core::asr::protocol;

namespace {

void put_u32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The caller must have checked that four bytes exist from at.
std::uint32_t get_u32(const Bytes& in, std::size_t at) {
    return (std::uint32_t{in[at]} << 24) | (std::uint32_t{in[at + 1]} << 16) | (std::uint32_t{in[at + 2]} << 8) |
           std::uint32_t{in[at + 3]};
}

Bytes maybe_gzip(const std::string& text, bool gzip) {
    Bytes plain(text.begin(), text.end());
    return gzip ? protocol::gzip_compress(plain) : plain;
}

}  // namespace

ParsedClientFrame parse_client_frame(const Bytes& raw, std::size_t limit) {
    if (raw.size() < 4) return {std::nullopt, "shorter than a header"};
    ClientFrame f;
    f.version = raw[0] >> 4;
    // The low nibble counts four-byte words: 0x11 means version 1 and a 4-byte header, 0x12 an
    // 8-byte one. Reading on from header_size skips any extra header bytes.
    f.header_size = (raw[0] & 0x0f) * 4u;
    f.type = raw[1] >> 4;
    f.flags = raw[1] & 0x0f;
    f.serialization = raw[2] >> 4;
    f.compression = raw[2] & 0x0f;
    if (f.header_size < 4 || raw.size() < f.header_size) return {std::nullopt, "bad header size"};
    std::size_t at = f.header_size;
    if (f.flags & 0b0001) {
        if (raw.size() < at + 4) return {std::nullopt, "missing sequence number"};
        f.sequence = static_cast<std::int32_t>(get_u32(raw, at));
        at += 4;
    }
    if (raw.size() < at + 4) return {std::nullopt, "missing payload size"};
    f.declared_size = get_u32(raw, at);
    at += 4;
    // The size must match exactly, so a cut-off frame and trailing bytes are both refused. It
    // counts the bytes as sent, before gzip is undone.
    if (raw.size() - at != f.declared_size)
        return {std::nullopt, "payload size " + std::to_string(f.declared_size) + " but " +
                                  std::to_string(raw.size() - at) + " bytes follow"};
    Bytes body(raw.begin() + static_cast<std::ptrdiff_t>(at), raw.end());
    if (f.compression == 1) {
        auto plain = protocol::gzip_decompress(body, limit);
        if (!plain) return {std::nullopt, "gzip: " + plain.error().message()};
        f.payload = std::move(*plain);
    } else {
        f.payload = std::move(body);
    }
    return {std::move(f), ""};
}

Bytes build_response(const nlohmann::json& payload, std::int32_t sequence, bool last, bool gzip) {
    // With replace, invalid UTF-8 in a string becomes U+FFFD where dump() would otherwise throw.
    const auto body = maybe_gzip(payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), gzip);
    // The second byte is 0x93 for the last response and 0x91 for others; both set the bit for a
    // sequence number.
    Bytes out{0x11, static_cast<std::uint8_t>(0x90 | (last ? 0b0011 : 0b0001)),
              static_cast<std::uint8_t>(gzip ? 0x11 : 0x10), 0x00};
    put_u32(out, static_cast<std::uint32_t>(sequence));
    put_u32(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes build_ack(std::int32_t sequence) {
    Bytes out{0x11, 0xb1, 0x10, 0x00};
    put_u32(out, static_cast<std::uint32_t>(sequence));
    return out;
}

Bytes build_error(std::uint32_t code, const std::string& message, bool gzip) {
    const auto body = maybe_gzip(message, gzip);
    Bytes out{0x11, 0xf0, static_cast<std::uint8_t>(gzip ? 0x11 : 0x10), 0x00};
    // The code takes the place that the sequence number has in a response.
    put_u32(out, code);
    put_u32(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace dictova::peer
