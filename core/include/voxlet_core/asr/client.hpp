#pragma once
// One streaming recognition over a WebSocket: the opening request, the audio blocks of a channel
// as they are recorded, the closing packet, and the service's final response.

#include "voxlet_core/asr/protocol.hpp"
#include "voxlet_core/asr/request.hpp"
#include "voxlet_core/channel.hpp"
#include "voxlet_core/error.hpp"
#include "voxlet_core/http.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace voxlet_core::asr::client {

using AudioBlock = std::vector<std::uint8_t>;  // 16 kHz mono s16le PCM, normally 3,200 bytes

// The upgrade request: where to connect, and the headers to add to the RFC 6455 handshake
// (Host, Connection, Upgrade, Sec-WebSocket-Version and Sec-WebSocket-Key come from the
// WebSocket layer).
struct WsRequest {
    bool secure = false;  // wss
    std::string host;     // to connect to; without the brackets of an IPv6 literal
    std::uint16_t port = 0;
    std::string host_header;
    std::string target;  // path and query
    http::Headers headers;
    // The request document the session opens with, serialized (build_config_json).
    std::string opening_json;
};

// Direct mode (no token): X-Api-App-Key, X-Api-Access-Key, X-Api-Resource-Id; hosted mode:
// Authorization. Always a fresh X-Api-Request-Id (v4 UUID); the opening document with the
// config's hotwords. Fails on an unusable endpoint or a header value with a control character.
Result<WsRequest> build_ws_request(const AsrConfig& config);

struct RecognizeOptions {
    // Once the audio is closed, the longest wait for each next frame.
    std::chrono::milliseconds final_frame_timeout{10'000};
    // Once the audio is closed, the longest wait for the final result in all: a service that
    // keeps sending frames but never the last one would otherwise hold the dictation forever.
    // The final result normally follows the last audio within a second or two.
    std::chrono::milliseconds final_total_timeout{30'000};
    // The longest the start may take: connect, TLS, upgrade and the answer to the opening request.
    // The service normally needs a few round trips (well under a second); 5 s leaves room for a
    // slow link while two silent attempts still end the dictation within about 10 s.
    std::chrono::milliseconds connect_timeout{5'000};
    // Each running transcript the service answers (the final one included), in order, on the
    // recognition's strand. Must return at once: the connection waits for it.
    std::function<void(const std::string&)> on_text;
};

// An open WebSocket (plain or TLS).
class Connection {
public:
    struct Impl;
    explicit Connection(std::unique_ptr<Impl> impl);
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// Connects and performs the handshake; gives the connection and the handshake response headers.
struct Opened {
    Connection connection;
    http::Headers response_headers;
};
boost::asio::awaitable<Result<Opened>> connect(const WsRequest& request);

// The next frame; nullopt when there are no more (the connection ended or the server closed);
// pings and pongs are answered and skipped by the WebSocket layer.
boost::asio::awaitable<Result<std::optional<protocol::ServerFrame>>> next_frame_opt(Connection& connection);

// For a relay that passes frames on unchanged: the next binary message as it came (nullopt when
// there are no more; a text message is an error), and one frame sent as it is.
boost::asio::awaitable<Result<std::optional<protocol::Bytes>>> next_message(Connection& connection);
boost::asio::awaitable<Result<void>> send_frame(Connection& connection, const protocol::Bytes& frame);

// Runs one recognition: the latest decodable result once the final response arrives, or the
// failure (a start slower than `connect_timeout` is one). The connection is dropped on every
// way out, without a close handshake; cancelling the awaiting task drops it at once.
boost::asio::awaitable<Result<AsrResult>> recognize(AsrConfig config, Receiver<AudioBlock> audio,
                                                    RecognizeOptions options = {});

}  // namespace voxlet_core::asr::client
