#pragma once
// The binary frame codec of the streaming recognition service: builds the frames we send and
// turns each received WebSocket binary message into a ServerFrame or a ProtocolError.
// No I/O, no state. Every multi-byte integer on the wire is big-endian.

#include "voxlet_core/error.hpp"

#include <boost/system/result.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace voxlet_core::asr::protocol {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Largest decompressed payload accepted from the network. Real responses are a few KiB; the cap
// keeps a small gzip bomb from taking the whole memory.
inline constexpr std::size_t kMaxDecompressedSize = 16 * 1024 * 1024;

// Opening frame: header, sequence number 1, size, the gzip of `json_request`.
Bytes build_full_client_request(ByteView json_request);
// One block of PCM: header, size, gzip of the block.
Bytes build_audio_packet(ByteView pcm);
// The closing frame: an audio packet flagged last, carrying the gzip of nothing.
Bytes build_last_packet();

// One gzip member (RFC 1952, default header) at deflate level 6. Cannot fail; a failure of the
// in-memory compressor aborts the program. Inputs of 2 GiB or more are a caller's fault and abort.
Bytes gzip_compress(ByteView input);
// Decodes the first gzip member of `input`; anything after it is ignored. A malformed header,
// corrupt data, a checksum or length mismatch, a truncated stream or more than `limit` bytes of
// output is an error.
Result<Bytes> gzip_decompress(ByteView input, std::size_t limit = kMaxDecompressedSize);

struct ServerFrame {
    struct Response {
        std::optional<std::uint32_t> sequence;  // present exactly when the frame carried one
        nlohmann::json payload;
        bool is_last = false;
        bool operator==(const Response&) const = default;
    };
    struct Ack {
        bool operator==(const Ack&) const = default;
    };
    struct Error {
        std::uint32_t code = 0;
        std::string message;  // valid UTF-8; invalid input became U+FFFD
        bool operator==(const Error&) const = default;
    };

    std::variant<Response, Ack, Error> value;

    ServerFrame(Response r) : value(std::move(r)) {}  // NOLINT(implicit)
    ServerFrame(Ack a) : value(a) {}                  // NOLINT(implicit)
    ServerFrame(Error e) : value(std::move(e)) {}     // NOLINT(implicit)

    template <typename T>
    const T* get_if() const {
        return std::get_if<T>(&value);
    }
    bool operator==(const ServerFrame&) const = default;
};

struct ProtocolError {
    struct TooShort {
        bool operator==(const TooShort&) const = default;
    };
    struct Gzip {
        voxlet_core::Error error;
        bool operator==(const Gzip&) const = default;
    };
    struct Json {
        voxlet_core::Error error;
        bool operator==(const Json&) const = default;
    };
    struct UnknownMessageType {
        std::uint8_t type = 0;
        bool operator==(const UnknownMessageType&) const = default;
    };

    std::variant<TooShort, Gzip, Json, UnknownMessageType> value;

    ProtocolError() = default;                         // TooShort; boost::system::result needs a default
    ProtocolError(TooShort e) : value(e) {}            // NOLINT(implicit)
    ProtocolError(Gzip e) : value(std::move(e)) {}     // NOLINT(implicit)
    ProtocolError(Json e) : value(std::move(e)) {}     // NOLINT(implicit)
    ProtocolError(UnknownMessageType e) : value(e) {}  // NOLINT(implicit)

    template <typename T>
    const T* get_if() const {
        return std::get_if<T>(&value);
    }
    bool operator==(const ProtocolError&) const = default;

    // "帧太短", "gzip 解压失败: …", "JSON 解析失败: …", "未知消息类型: 0b0011"
    std::string display() const;

    // The display text as the message; for Gzip and Json the wrapped error follows as the cause.
    operator voxlet_core::Error() const;  // NOLINT(implicit)
};

using FrameResult = boost::system::result<ServerFrame, ProtocolError>;

// Total over byte strings: a value or a ProtocolError for any input, never a crash. A response
// document nested deeper than json::kMaxDepth is a Json error.
FrameResult parse_server_frame(ByteView frame);

// Debug texts: `Response { sequence: Some(1), payload: {...}, is_last: true }`, `Ack`,
// `Error { code: 45000081, message: "..." }`, `TooShort`, `Gzip("...")`, `UnknownMessageType(3)`.
std::string debug(const ServerFrame& frame);
std::string debug(const ProtocolError& error);

std::ostream& operator<<(std::ostream& os, const ServerFrame& frame);
std::ostream& operator<<(std::ostream& os, const ProtocolError& error);

// Found by boost::system::result when value() is called on a failure (a caller's bug).
[[noreturn]] void throw_exception_from_error(const ProtocolError& error, const boost::source_location& loc);

}  // namespace voxlet_core::asr::protocol

// "{}" the display text, "{:?}" the debug text.
template <>
struct fmt::formatter<voxlet_core::asr::protocol::ProtocolError> {
    bool debug = false;
    constexpr auto parse(format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '?') {
            debug = true;
            ++it;
        }
        return it;
    }
    template <typename Ctx>
    auto format(const voxlet_core::asr::protocol::ProtocolError& e, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{}", debug ? voxlet_core::asr::protocol::debug(e) : e.display());
    }
};
