/*
 * Packs outgoing messages into the service's binary frames and parses the frames that come back. A
 * frame is a short header, an optional sequence number, a length and a payload; error frames also
 * carry a code, and numbers are big-endian. Outgoing payloads are gzipped directly behind a gap,
 * which is then filled with the header fields. Incoming frames are length-checked before each
 * field is read, inflated if marked as gzip, and end as a ServerFrame or a ProtocolError. The
 * functions share no state, so the caller keeps the opening, audio and last packets in order.
 */
#include "voxlet_core/asr/protocol.hpp"

#include "voxlet_core/json.hpp"
#include "voxlet_core/text.hpp"
#include "voxlet_core/thread.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <utility>

namespace voxlet_core::asr::protocol {
namespace {

constexpr int kGzipLevel = 6;
constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper
constexpr int kMemLevel = 8;

// The message type is the high nibble of the second header byte and the flags are the low one.
// Flags are separate bits and can combine: 0x93 is a full response with both a sequence number and
// the last mark.
constexpr std::uint8_t kTypeFullResponse = 0b1001;
constexpr std::uint8_t kTypeAck = 0b1011;
constexpr std::uint8_t kTypeError = 0b1111;
constexpr std::uint8_t kFlagSequence = 0b0001;
constexpr std::uint8_t kFlagLast = 0b0010;
// Compared with the low nibble of the third header byte. A payload with another value there is
// taken as it arrived.
constexpr std::uint8_t kCompressionGzip = 1;

void put_u32(std::uint8_t* at, std::uint32_t v) {
    at[0] = static_cast<std::uint8_t>(v >> 24);
    at[1] = static_cast<std::uint8_t>(v >> 16);
    at[2] = static_cast<std::uint8_t>(v >> 8);
    at[3] = static_cast<std::uint8_t>(v);
}

// Each byte is widened before its shift, because a byte of 0x80 or more shifted left by 24 as a
// plain int would overflow.
std::uint32_t get_u32(const std::uint8_t* at) {
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) |
           std::uint32_t{at[3]};
}

// Compresses `input` straight into a buffer that leaves `prefix` bytes in front for the frame
// header. The buffer is allocated once, at the compressor's bound, and then shrunk in place, so a
// frame costs one allocation and no copy.
Bytes gzip_after_prefix(std::size_t prefix, ByteView input) {
    // Below this size the input and its bound fit zlib's 32-bit counters, and the result fits the
    // frame's 32-bit length field.
    if (input.size() >= (std::size_t{1} << 31)) panic("gzip 输入不能达到 2 GiB");
    z_stream z{};
    if (deflateInit2(&z, kGzipLevel, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK)
        panic("内存写入不会失败");
    const auto bound = deflateBound(&z, static_cast<uLong>(input.size()));
    Bytes out(prefix + bound);
    z.next_in = const_cast<Bytef*>(input.data());  // zlib's API is not const-correct; it only reads
    z.avail_in = static_cast<uInt>(input.size());
    z.next_out = out.data() + prefix;
    z.avail_out = static_cast<uInt>(bound);
    // With the bound as output room, one Z_FINISH call always completes the stream.
    const int rc = deflate(&z, Z_FINISH);
    const auto written = z.total_out;
    deflateEnd(&z);
    if (rc != Z_STREAM_END) panic("内存写入不会失败");
    out.resize(prefix + written);
    return out;
}

// The payload is compressed first because its packed length is known only then. With a 4-byte
// header the prefix is 4 + 4 + 4 = 12 bytes with a sequence number, or 8 without. A payload that
// packs to 500 bytes behind a prefix of 12 gives a 512-byte frame whose length field says 500.
Bytes build_frame(std::initializer_list<std::uint8_t> header, bool with_sequence, ByteView payload) {
    const std::size_t prefix = header.size() + (with_sequence ? 4 : 0) + 4;
    Bytes frame = gzip_after_prefix(prefix, payload);
    auto* at = std::copy(header.begin(), header.end(), frame.data());
    if (with_sequence) {
        put_u32(at, 1);  // a new connection always starts again at 1
        at += 4;
    }
    put_u32(at, static_cast<std::uint32_t>(frame.size() - prefix));
    return frame;
}

// Outside input: nesting is capped (json::kMaxDepth); a repeated member keeps its last value.
Result<nlohmann::json> parse_json(ByteView bytes) {
    return voxlet_core::json::parse_bounded({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

// The payload as it arrived, or inflated when the compression nibble says gzip.
Result<Bytes> payload_bytes(ByteView rest, std::uint8_t compression) {
    if (compression == kCompressionGzip) return gzip_decompress(rest);
    return Bytes(rest.begin(), rest.end());
}

std::string debug_json(const nlohmann::json& v) { return voxlet_core::json::dump_compact(v); }

}  // namespace

// The second byte, 0x11, is type 1 with the sequence bit set. That bit and the `true` argument
// must agree, or the reader would look for the length in the wrong place.
Bytes build_full_client_request(ByteView json_request) {
    return build_frame({0x11, 0x11, 0x11, 0x00}, true, json_request);
}

// Type 2 with no flags, so the length follows the header directly.
Bytes build_audio_packet(ByteView pcm) { return build_frame({0x11, 0x20, 0x11, 0x00}, false, pcm); }

// Type 2 with the last bit set. The audio is empty, but it is still packed as a complete gzip
// stream, so the length field is not zero.
Bytes build_last_packet() { return build_frame({0x11, 0x22, 0x11, 0x00}, false, {}); }

Bytes gzip_compress(ByteView input) { return gzip_after_prefix(0, input); }

// Inflates one gzip stream and refuses output above `limit`. The buffer grows with the output
// actually produced, so no size claimed by the input is relied on.
Result<Bytes> gzip_decompress(ByteView input, std::size_t limit) {
    z_stream z{};
    if (inflateInit2(&z, kGzipWindowBits) != Z_OK) return Error("out of memory");
    struct End {
        z_stream* z;
        ~End() { inflateEnd(z); }
    } end{&z};

    // One byte beyond the limit tells "exactly at the limit" from "over it".
    const std::size_t cap = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
    // Starts at four times the input, at least 1024 bytes and at most cap: 100 bytes of input give
    // 1024, and 1000 give 4000. A full buffer then doubles, here to 8000, until cap stops it.
    Bytes out(std::min(cap, std::max<std::size_t>(4 * input.size(), 1024)));
    std::size_t produced = 0;
    std::size_t consumed = 0;
    for (;;) {
        if (produced == out.size()) {
            if (out.size() >= cap) return Error::format("decompressed data exceeds {} bytes", limit);
            out.resize(std::min(cap, out.size() * 2));
        }
        // zlib counts in uInt, so larger spans are handed over in pieces. The pointers are set
        // again each round because a resize may have moved the buffer.
        const std::size_t in_chunk = std::min<std::size_t>(input.size() - consumed, std::numeric_limits<uInt>::max());
        const std::size_t out_chunk = std::min<std::size_t>(out.size() - produced, std::numeric_limits<uInt>::max());
        z.next_in = const_cast<Bytef*>(input.data() + consumed);
        z.avail_in = static_cast<uInt>(in_chunk);
        z.next_out = out.data() + produced;
        z.avail_out = static_cast<uInt>(out_chunk);
        const int rc = inflate(&z, Z_NO_FLUSH);
        consumed += in_chunk - z.avail_in;
        produced += out_chunk - z.avail_out;
        switch (rc) {
            case Z_STREAM_END:
                // The stream can end in the very call that fills the spare byte: with a limit of
                // 1024, an output of 1025 bytes arrives here.
                if (produced > limit) return Error::format("decompressed data exceeds {} bytes", limit);
                out.resize(produced);
                return out;
            // Z_BUF_ERROR only says that this round made no progress. More output room may cure
            // that, so the checks below decide.
            case Z_OK:
            case Z_BUF_ERROR: break;
            case Z_MEM_ERROR: return Error("out of memory");
            default: return Error(z.msg ? z.msg : "corrupt gzip stream");
        }
        // Room left over with all input taken means the stream stopped before its end.
        if (consumed == input.size() && produced < out.size()) return Error("unexpected end of file");
        // Input and output room were both left, yet inflate could not move, so another round would
        // change nothing.
        if (rc == Z_BUF_ERROR && produced < out.size()) return Error("corrupt gzip stream");
    }
}

// Each length check keeps pos at or below size, so the unsigned `size - pos` cannot wrap. In a
// response with a 4-byte header and a sequence number, the payload starts at 4 + 4 + 4 = 12.
FrameResult parse_server_frame(ByteView frame) {
    const std::size_t size = frame.size();
    if (size < 4) return ProtocolError::TooShort{};
    // The low nibble counts 4-byte words: 1 means 4 bytes and 15 means 60. Header bytes beyond the
    // first three are skipped unread.
    const std::size_t header_size = std::size_t{frame[0] & 0x0Fu} * 4;
    if (size < header_size) return ProtocolError::TooShort{};

    const auto message_type = static_cast<std::uint8_t>(frame[1] >> 4);
    const auto flags = static_cast<std::uint8_t>(frame[1] & 0x0F);
    const auto compression = static_cast<std::uint8_t>(frame[2] & 0x0F);
    std::size_t pos = header_size;

    std::optional<std::uint32_t> sequence;
    // Read before the switch because the number shifts the fields behind it, whatever the message
    // type.
    if (flags & kFlagSequence) {
        if (size - pos < 4) return ProtocolError::TooShort{};
        sequence = get_u32(frame.data() + pos);
        pos += 4;
    }

    switch (message_type) {
        case kTypeFullResponse: {
            if (size - pos < 4) return ProtocolError::TooShort{};
            pos += 4;  // the size field is not trusted; the payload runs to the end of the frame
            auto bytes = payload_bytes(frame.subspan(pos), compression);
            if (!bytes) return ProtocolError::Gzip{std::move(bytes).error()};
            auto doc = parse_json(*bytes);
            if (!doc) return ProtocolError::Json{std::move(doc).error()};
            return ServerFrame::Response{sequence, std::move(*doc), (flags & kFlagLast) != 0};
        }
        case kTypeAck: return ServerFrame::Ack{};
        case kTypeError: {
            if (size - pos < 8) return ProtocolError::TooShort{};
            const std::uint32_t code = get_u32(frame.data() + pos);
            pos += 8;  // code, then a message size that is not trusted either
            auto bytes = payload_bytes(frame.subspan(pos), compression);
            if (!bytes) return ProtocolError::Gzip{std::move(bytes).error()};
            const std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
            // The text is not parsed as JSON, so an error whose message has another form still
            // arrives with its code.
            return ServerFrame::Error{code, text::utf8_lossy(raw)};
        }
        default: return ProtocolError::UnknownMessageType{message_type};
    }
}

std::string ProtocolError::display() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, TooShort>) {
                return "帧太短";
            } else if constexpr (std::is_same_v<T, Gzip>) {
                return fmt::format("gzip 解压失败: {}", e.error);
            } else if constexpr (std::is_same_v<T, Json>) {
                return fmt::format("JSON 解析失败: {}", e.error);
            } else {
                // The width of 6 includes the "0b", so type 5 prints as 0b0101, the nibble as it
                // stood in the frame.
                return fmt::format("未知消息类型: {:#06b}", e.type);
            }
        },
        value);
}

// A wrapped gzip or JSON error stays as the cause, with the display text added as context; the
// other kinds become a plain Error. next_frame_opt uses this conversion to report a frame that
// does not parse.
ProtocolError::operator voxlet_core::Error() const {
    const voxlet_core::Error* wrapped = nullptr;
    if (const auto* g = get_if<Gzip>()) wrapped = &g->error;
    if (const auto* j = get_if<Json>()) wrapped = &j->error;
    if (!wrapped) return voxlet_core::Error(display());
    return wrapped->context(display());
}

std::string debug(const ServerFrame& frame) {
    return std::visit(
        [](const auto& f) -> std::string {
            using T = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<T, ServerFrame::Response>) {
                return fmt::format("Response {{ sequence: {}, payload: {}, is_last: {} }}",
                                   f.sequence ? fmt::format("Some({})", *f.sequence) : "None", debug_json(f.payload),
                                   f.is_last);
            } else if constexpr (std::is_same_v<T, ServerFrame::Ack>) {
                return "Ack";
            } else {
                return fmt::format("Error {{ code: {}, message: {} }}", f.code, text::debug_quote(f.message));
            }
        },
        frame.value);
}

// Unlike display(), this names the alternative, quotes the wrapped error's chain and prints the
// type in decimal, as in UnknownMessageType(5).
std::string debug(const ProtocolError& error) {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ProtocolError::TooShort>) {
                return "TooShort";
            } else if constexpr (std::is_same_v<T, ProtocolError::Gzip>) {
                return fmt::format("Gzip({})", text::debug_quote(e.error.chain()));
            } else if constexpr (std::is_same_v<T, ProtocolError::Json>) {
                return fmt::format("Json({})", text::debug_quote(e.error.chain()));
            } else {
                return fmt::format("UnknownMessageType({})", e.type);
            }
        },
        error.value);
}

std::ostream& operator<<(std::ostream& os, const ServerFrame& frame) { return os << debug(frame); }
std::ostream& operator<<(std::ostream& os, const ProtocolError& error) { return os << debug(error); }

// Boost.System's result finds this hook by argument-dependent lookup and calls it when value() is
// used on a result that holds an error.
void throw_exception_from_error(const ProtocolError& error, const boost::source_location&) {
    throw std::runtime_error(error.display());
}

}  // namespace voxlet_core::asr::protocol
