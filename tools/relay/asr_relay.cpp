/*
 * Carries a speech recognition session between a client's WebSocket and the upstream service,
 * charging the account for the audio passed on. relay_asr checks the caller, opens the session in
 * the ledger, connects upstream and only then accepts the client's handshake, so that earlier
 * failures can be plain HTTP replies. Session then runs the reading, the service side and the
 * writing as coroutines that share flags, time stamps and a queue of frames for the client. Meter
 * holds the reserved credit throughout and must exist as soon as the ledger has opened the
 * session, since it is what settles it.
 */
#include "asr_relay.hpp"

#include "frames.hpp"
#include "voxlet_core/asr/client.hpp"
#include "voxlet_core/channel.hpp"
#include "voxlet_core/log.hpp"
#include "voxlet_core/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace dictova::relay {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace asr = voxlet_core::asr;
using Clock = std::chrono::steady_clock;
using peer::Bytes;

namespace {

// With this token an operation returns its error code in a tuple instead of throwing, so a closed
// socket or a cancelled timer is handled where it happens.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
// 16000 samples of 2 bytes a second make 32 bytes a millisecond, so a 3200-byte packet uses 100 ms
// of credit.
constexpr std::int64_t kPcmBytesPerMs = 32;  // 16 kHz, 16-bit, mono

// Codes of the error frames the relay itself sends; the texts say what happened.
constexpr std::uint32_t kInvalidFrame = 45000001, kNoCredit = 402, kRevoked = 401, kUpstreamFailed = 55000031,
                        kTimedOut = 45000081;

Bytes error_frame(std::uint32_t code, const std::string& message) {
    return peer::build_error(code, nlohmann::json{{"error", message}}.dump(), true);
}

// One session's bookkeeping: settled exactly once, when it goes out of scope at the latest
// (an exception or a stop of the relay included).
class Meter {
public:
    // Takes over a session the ledger has already opened with `reserved` milliseconds of credit.
    // sessions_open goes up here and comes down in settle().
    Meter(Service& s, std::string id, std::string masked, Millis reserved)
        : s_(s), id_(std::move(id)), masked_(std::move(masked)), reserved_(reserved) {
        s_.metrics.sessions_open.fetch_add(1);
        s_.metrics.sessions_total.fetch_add(1);
    }
    ~Meter() { settle(); }
    // A copy would settle the same session again and count sessions_open down twice.
    Meter(const Meter&) = delete;
    Meter& operator=(const Meter&) = delete;

    const std::string& id() const { return id_; }
    // Rounds down to whole milliseconds: 3210 bytes are 100 ms.
    Millis used() const { return pcm_bytes_ / kPcmBytesPerMs; }

    // Whether `pcm` more bytes are paid for, reserving more credit when needed; the refusal
    // when the balance is spent (NoCredit) or the account revoked (Unauthorized).
    std::optional<Refusal> pay_for(std::size_t pcm) {
        // The packet is tested as if it had been sent, but only forwarded() adds it to the total,
        // so a refused or failed packet is not charged.
        const auto needed = static_cast<Millis>(pcm_bytes_ + pcm);
        // A grant may be smaller than the request, so the test repeats until the packet is covered
        // or an error, a refusal or a zero grant ends it.
        while (needed > reserved_ * kPcmBytesPerMs) {
            // The + 1 makes up for the division rounding down. With 1000 ms reserved and 32000
            // bytes used, a 3200-byte packet brings the need to 35200 bytes, so at least 1100 + 1
            // - 1000 = 101 ms are requested; a larger limits.reserve wins and keeps ledger calls
            // rare.
            const Millis want = std::max(s_.options.limits.reserve, needed / kPcmBytesPerMs + 1 - reserved_);
            auto granted = s_.ledger.extend(id_, want, now_ms());
            if (!granted) {
                voxlet_core::log::err("[relay] session {}: 追加预留失败: {:#}", id_, granted.error());
                return Refusal::NoCredit;
            }
            if (std::holds_alternative<Refusal>(*granted)) return std::get<Refusal>(*granted);
            if (std::get<Millis>(*granted) == 0) return Refusal::NoCredit;
            reserved_ += std::get<Millis>(*granted);
        }
        return std::nullopt;
    }
    // Call this only after the upstream send has succeeded; from here on the bytes are charged.
    void forwarded(std::size_t pcm) {
        pcm_bytes_ += static_cast<std::int64_t>(pcm);
        // Each packet is rounded down by itself here, so this metric can fall a little behind the
        // sessions' used().
        s_.metrics.audio_ms.fetch_add(pcm / kPcmBytesPerMs, std::memory_order_relaxed);
    }
    // Records the use so far; false when the account was revoked meanwhile.
    bool record() {
        auto alive = s_.ledger.record(id_, used(), now_ms());
        // A failed write is not a revocation. The session goes on, and the next record makes up
        // for it, because used() is the total since the start.
        if (!alive) {
            voxlet_core::log::err("[relay] session {}: 记录用量失败: {:#}", id_, alive.error());
            return true;
        }
        return *alive;
    }
    void outcome(std::string why) {
        // The first cause stays: after an invalid frame, the later end of the connection does not
        // replace it.
        if (outcome_.empty()) outcome_ = std::move(why);
    }

    // Called by relay_asr at the normal end and again by the destructor, where settled_ turns the
    // second call into a no-op. It is noexcept because an exception leaving a destructor would
    // terminate the process.
    void settle() noexcept {
        if (settled_) return;
        // Set before the ledger call, so the destructor does not repeat a settlement that failed.
        settled_ = true;
        try {
            s_.metrics.sessions_open.fetch_sub(1);
            // Empty when the session was cut off before any path named its end, for instance by an
            // exception.
            const std::string why = outcome_.empty() ? "relay stopped" : outcome_;
            auto done = s_.ledger.settle(id_, used(), why, now_ms());
            if (!done) {
                // Left open in the database: the next start (or another instance) settles it
                // from its last record.
                voxlet_core::log::err("[relay] session {}: 结算失败,留待重启时结算: {:#}", id_, done.error());
                return;
            }
            // An empty result from the ledger counts as nothing charged.
            const Millis charged = *done ? (*done)->charged : 0;
            s_.metrics.charged_ms.fetch_add(static_cast<std::uint64_t>(charged), std::memory_order_relaxed);
            voxlet_core::log::out("[relay] session {} account {} seconds {:.3f} charged {:.3f} outcome {}", id_, masked_,
                                  static_cast<double>(used()) / 1000.0, static_cast<double>(charged) / 1000.0, why);
        } catch (...) {  // NOLINT(bugprone-empty-catch): a destructor; the next start settles it
        }
    }

private:
    Service& s_;
    std::string id_, masked_;
    // The total granted so far, including the amount from the opening; it is not the credit left.
    Millis reserved_;
    // Kept in bytes so that remainders add up: two packets of 48 bytes are 3 ms together, but only
    // 1 ms each when rounded singly.
    std::int64_t pcm_bytes_ = 0;
    std::string outcome_;
    bool settled_ = false;
};

// The coroutines share plain members without a lock, so they need an executor that runs one of
// them at a time. The service, both connections and the meter are held by reference and must
// outlive run().
template <typename Ws>
class Session {
public:
    Session(Service& s, Ws& client, asr::client::Connection& upstream, Meter& meter)
        : s_(s), client_(client), upstream_(upstream), meter_(meter) {}

    // Three strands of work, none cancelled while the client socket is in use elsewhere: the
    // client's reader, the service side (its reader and the timers) and the client's writer. The
    // service side ends the exchange (final frame, fault, time-out) or is stopped by the reader's
    // end; the writer then sends what is queued and closes, which ends the reader.
    asio::awaitable<void> run() {
        using namespace asio::experimental::awaitable_operators;
        auto [tx, rx] = voxlet_core::channel<Bytes>(64);
        // The sender and the timer must be in place before the coroutines start, as client_gone()
        // dereferences the timer unchecked.
        to_client_.emplace(std::move(tx));
        // Does not expire in practice; it is a signal that from_client() raises by cancelling it.
        stop_.emplace(co_await asio::this_coro::executor, Clock::time_point::max());
        // && waits for all three, so the sockets are no longer in use by them when run() returns.
        co_await (from_client() && service_side() && write_client(std::move(rx)));
    }

private:
    asio::awaitable<void> service_side() {
        using namespace asio::experimental::awaitable_operators;
        // || ends the group when its first member returns and cancels the others, so a final
        // frame, a time-out, a revocation or a departed client stops them all.
        co_await (from_upstream() || watchdog() || keep_records() || client_gone());
        // Dropping the only sender lets write_client() drain the queue and see its end; otherwise
        // it would keep waiting, and run() with it.
        to_client_.reset();
    }

    asio::awaitable<void> client_gone() {
        // The flag is tested before waiting because a cancel reaches only a wait already pending;
        // a reader that ended earlier would otherwise go unnoticed.
        while (!client_done_) {
            auto [ec] = co_await stop_->async_wait(tuple);
            if (ec && !client_done_) co_return;  // cancelled by the group
        }
    }

    asio::awaitable<void> from_client() {
        co_await read_client();
        // Must be set before the cancel: client_gone() tells by this flag whether the reader's end
        // or the group woke it.
        client_done_ = true;
        stop_->cancel();
    }

    // Client → service: each frame checked, audio metered and paid for before it goes on.
    asio::awaitable<void> read_client() {
        // The accepted order is one type 1 frame, then type 2 frames, the last of them marked by
        // flag 0b0010.
        bool opened = false;
        while (true) {
            beast::flat_buffer buffer;
            auto [ec, n] = co_await client_.async_read(buffer, tuple);
            if (ec) {
                meter_.outcome(final_seen_ ? "completed" : "client left: " + ec.message());
                co_return;
            }
            // Any message counts as a sign of life for watchdog(), even before it is checked.
            client_at_ = Clock::now();
            const auto* p = static_cast<const std::uint8_t*>(buffer.cdata().data());
            // Kept whole because the service receives these exact bytes, not a frame built anew
            // from the parsed fields.
            Bytes raw(p, p + n);
            if (!client_.got_binary()) co_return fail(kInvalidFrame, "text message", "invalid frame: text message");
            auto parsed = peer::parse_client_frame(raw, s_.options.max_pcm);
            if (!parsed.frame)
                co_return fail(kInvalidFrame, "invalid frame: " + parsed.problem, "invalid frame: " + parsed.problem);
            const auto& f = *parsed.frame;
            if (!opened && f.type != 1)
                co_return fail(kInvalidFrame, "invalid frame: no opening request",
                               "first packet must be the full client request");
            if (opened && f.type != 2)
                co_return fail(kInvalidFrame, "invalid frame: type " + std::to_string(f.type),
                               "unexpected frame type " + std::to_string(f.type));
            if (last_sent_) co_return fail(kInvalidFrame, "invalid frame: audio after the last packet",
                                           "audio after the last packet");
            opened = true;
            const bool audio = f.type == 2 && !(f.flags & 0b0010);
            if (audio) {
                if (auto refused = meter_.pay_for(f.payload.size())) {
                    if (*refused == Refusal::Unauthorized)
                        co_return fail(kRevoked, "account revoked", "401 Unauthorized: account revoked");
                    co_return fail(kNoCredit, "credits exhausted", "402 Payment Required: 额度已用完");
                }
            }
            // Waiting for the send before the next read holds a fast client to the service's pace,
            // and keeps a single packet at a time between pay_for() and forwarded().
            if (auto sent = co_await asr::client::send_frame(upstream_, raw); !sent)
                co_return fail(kUpstreamFailed, "upstream send failed: " + sent.error().message(),
                               "the speech service failed; try again");
            if (audio) meter_.forwarded(f.payload.size());
            if (f.type == 2 && (f.flags & 0b0010)) {
                last_sent_ = true;
                // The watchdog goes by this time stamp from now on. Without the reset, a service
                // that was quiet during the audio could already be past its limit.
                upstream_at_ = Clock::now();
            }
        }
    }

    // Service → client, unchanged; the session's end is the service's last or error frame.
    asio::awaitable<void> from_upstream() {
        while (true) {
            auto message = co_await asr::client::next_message(upstream_);
            if (!message)
                co_return fail(kUpstreamFailed, "upstream failed: " + message.error().message(),
                               "the speech service failed; try again");
            if (!*message)
                co_return fail(kUpstreamFailed, "upstream closed", "the speech service closed the session; try again");
            upstream_at_ = Clock::now();
            // Parsed before the push, which moves the bytes away. A frame that cannot be parsed is
            // still passed on, but cannot end the session.
            const asr::protocol::FrameResult parsed = asr::protocol::parse_server_frame(**message);
            if (!push(std::move(**message))) co_return;
            if (!parsed) continue;
            if (const auto* e = parsed.value().get_if<asr::protocol::ServerFrame::Error>()) {
                // The service's error frame is already queued, so the relay adds none of its own.
                meter_.outcome("upstream error " + std::to_string(e->code));
                co_return;
            }
            if (const auto* r = parsed.value().get_if<asr::protocol::ServerFrame::Response>(); r && r->is_last) {
                final_seen_ = true;
                meter_.outcome("completed");
                co_return;
            }
        }
    }

    // A client that stops sending audio, or a service that stops answering once the audio is
    // closed, ends the session.
    asio::awaitable<void> watchdog() {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (true) {
            // Worked out anew at each waking, because frames move the time stamps without touching
            // the timer. With a client_idle of 20 s and a frame at 15 s, a timer set at 0 wakes at
            // 20, finds the limit at 35 and sleeps again.
            const auto deadline =
                last_sent_ ? upstream_at_ + s_.options.upstream_idle : client_at_ + s_.options.client_idle;
            if (Clock::now() >= deadline) {
                if (last_sent_) fail(kTimedOut, "upstream silent", "the speech service did not answer in time");
                else fail(kTimedOut, "client silent", "no audio received in time; session ended");
                co_return;
            }
            timer.expires_at(deadline);
            // An error here means the group cancelled the wait: the session is already ending for
            // another reason.
            if (auto [ec] = co_await timer.async_wait(tuple); ec) co_return;
        }
    }

    // Usage on record at a steady pace (a crash loses at most this much), and revocation seen.
    asio::awaitable<void> keep_records() {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (true) {
            timer.expires_after(s_.options.record_every);
            if (auto [ec] = co_await timer.async_wait(tuple); ec) co_return;
            if (!meter_.record()) {
                fail(kRevoked, "account revoked", "401 Unauthorized: account revoked");
                co_return;
            }
        }
    }

    asio::awaitable<void> write_client(voxlet_core::Receiver<Bytes> rx) {
        while (true) {
            auto frame = co_await rx.async_recv();
            if (!frame) break;
            auto [ec, n] = co_await client_.async_write(asio::buffer(*frame), tuple);
            (void)n;
            if (ec) co_return;
        }
        (void)co_await voxlet_core::with_deadline(std::chrono::seconds(2), close_client());
    }

    // The close handshake waits for the client's answer, so the caller's two-second limit keeps a
    // silent client from holding the session open.
    asio::awaitable<void> close_client() {
        auto [ec] = co_await client_.async_close(websocket::close_code::normal, tuple);
        (void)ec;
    }

    // Queues a frame for the client; a client that does not read its frames ends the session.
    bool push(Bytes frame) {
        // The service side has already ended and dropped the sender; a late fail() from the reader
        // stops here.
        if (!to_client_) return false;
        // Never waits, since that would stall the reading from upstream; a client 64 frames behind
        // is given up instead.
        if (to_client_->try_send(std::move(frame)) != voxlet_core::TrySend::Ok) {
            meter_.outcome("client too slow");
            return false;
        }
        return true;
    }

    // Does not end the session by itself: the caller must return afterwards, which stops the
    // others. The outcome is named first so that a full queue in push() cannot record "client too
    // slow" in its place.
    void fail(std::uint32_t code, const std::string& outcome, const std::string& message) {
        meter_.outcome(outcome);
        (void)push(error_frame(code, message));
    }

    Service& s_;
    Ws& client_;
    asr::client::Connection& upstream_;
    Meter& meter_;
    std::optional<voxlet_core::Sender<Bytes>> to_client_;
    std::optional<asio::steady_timer> stop_;
    bool client_done_ = false;
    // Both start at construction, so a client that never sends a frame times out too.
    Clock::time_point client_at_ = Clock::now(), upstream_at_ = Clock::now();
    bool last_sent_ = false, final_seen_ = false;
};

template <typename Stream>
asio::awaitable<void> answer(Stream& stream, const HttpRequest& req, const Reply& reply) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), req.version()};
    res.set(bhttp::field::content_type, reply.content_type);
    res.body() = reply.body;
    // relay_asr owns the stream and drops it after the reply, so the client is told not to reuse
    // the connection.
    res.keep_alive(false);
    // Derives Content-Length from the body, which must therefore be set first.
    res.prepare_payload();
    (void)co_await bhttp::async_write(stream, res, tuple);
}

}  // namespace

template <typename Stream>
asio::awaitable<void> relay_asr(Service& service, Stream stream, HttpRequest req) {
    // At the door: token, rate, concurrency, credit — nothing reaches the service before these.
    auto caller = identify(service, req);
    // No session is open in the ledger yet, so there is nothing to settle on this path.
    if (caller.refusal) co_return co_await answer(stream, req, *caller.refusal);
    const std::string session_id = new_id();
    auto opened = service.ledger.open_session(caller.account->id, session_id, service.options.instance,
                                              service.options.limits, now_ms());
    if (!opened) {
        voxlet_core::log::err("[relay] 开启会话失败: {:#}", opened.error());
        co_return co_await answer(stream, req, error_reply(500, "database unavailable"));
    }
    if (const auto* refused = std::get_if<Refusal>(&*opened)) {
        // Each case returns, so past this switch the variant holds the reserved Millis that
        // std::get relies on. A new Refusal value needs a case here.
        switch (*refused) {
            case Refusal::Unauthorized:
                service.metrics.refused(RefusalReason::Token);
                co_return co_await answer(stream, req, error_reply(401, "invalid or revoked token"));
            case Refusal::NoCredit:
                service.metrics.refused(RefusalReason::Credit);
                co_return co_await answer(stream, req, error_reply(402, "402 Payment Required: credits exhausted"));
            case Refusal::TooMany:
                service.metrics.refused(RefusalReason::Concurrency);
                co_return co_await answer(stream, req, error_reply(429, "too many recognition sessions at once"));
        }
    }
    // From here on each return settles the session, including those before any audio, where used()
    // is 0. Being declared before the sockets and the Session, the meter is destroyed after them.
    Meter meter(service, session_id, caller.account->code_masked, std::get<Millis>(*opened));

    // The speech service, with the operator's keys and a request id of its own.
    asr::AsrConfig config;
    config.app_key = service.options.app_key;
    config.access_key = service.options.access_key;
    config.resource_id = service.options.resource_id;
    config.endpoint = service.options.asr_endpoint;
    auto ws_request = asr::client::build_ws_request(config);
    if (!ws_request) {
        meter.outcome("upstream misconfigured");
        voxlet_core::log::err("[relay] 语音服务配置有误: {:#}", ws_request.error());
        co_return co_await answer(stream, req, error_reply(500, "the relay's speech service is misconfigured"));
    }
    const auto started = Clock::now();
    // A connect that takes too long comes back as an error and takes the same 502 path as one that
    // fails.
    auto upstream = co_await voxlet_core::with_deadline_or(service.options.upstream_connect,
                                                           asr::client::connect(*ws_request),
                                                           voxlet_core::Error("timed out"));
    if (!upstream) {
        meter.outcome("upstream unreachable");
        service.metrics.refused(RefusalReason::Upstream);
        voxlet_core::log::err("[relay] session {}: 连不上语音服务: {:#}", session_id, upstream.error());
        co_return co_await answer(stream, req, error_reply(502, "the speech service could not be reached; try again"));
    }
    service.metrics.upstream_connects.fetch_add(1, std::memory_order_relaxed);
    service.metrics.upstream_connect_us.fetch_add(
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count()),
        std::memory_order_relaxed);

    websocket::stream<Stream> client(std::move(stream));
    // Clears any deadline left on the TCP stream, which would cut off a long session; silence is
    // watchdog()'s concern from here.
    beast::get_lowest_layer(client).expires_never();
    // A larger message makes async_read fail, which ends the session before the frame parser sees
    // it.
    client.read_message_max(service.options.max_frame);
    std::string logid;
    if (const auto* l = voxlet_core::http::find_header(upstream->response_headers, "X-Tt-Logid")) logid = *l;
    // The hook runs inside async_accept, so it must be set before that call; it keeps its own copy
    // of the id.
    client.set_option(websocket::stream_base::decorator([logid](websocket::response_type& res) {
        if (!logid.empty()) res.set("X-Tt-Logid", logid);
    }));
    // The upgrade request has already been read from the stream, so it is handed over instead of
    // being read again.
    if (auto [ec] = co_await client.async_accept(req, tuple); ec) {
        meter.outcome("client handshake failed");
        co_return;
    }
    // Beast sends text messages by default, and the relayed frames are binary.
    client.binary(true);
    Session<websocket::stream<Stream>> session(service, client, upstream->connection, meter);
    co_await session.run();
    meter.settle();
}

// The template is defined in this source file, so callers can link only against the stream types
// instantiated here; another transport needs its own line.
template asio::awaitable<void> relay_asr(Service&, beast::tcp_stream, HttpRequest);
template asio::awaitable<void> relay_asr(Service&, asio::ssl::stream<beast::tcp_stream>, HttpRequest);

}  // namespace dictova::relay
