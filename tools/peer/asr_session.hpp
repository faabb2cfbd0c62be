/*
 * Handles client frames as they are read, but no handler writes to the socket itself: replies go
 * through push() into a queue that write_all() empties in order. Pauses, closes and resets are
 * queue items too, so a scripted delay holds back what was queued after it while reading goes on.
 * The settings JSON decides the replies, and the shared entry JSON gathers the frames, counts,
 * replies and reason for the end. The flags and counters have no lock and rely on the single
 * thread.
 */
#pragma once
// One recognition session on the service's side, as the real streaming service behaves: an
// answer to the opening request, a response whenever the recognised text grows, a final
// response flagged last after the closing packet, an error frame when the audio stops coming —
// plus the faults a script asks for. One reader, one writer (draining a queue) and an idle
// watchdog share the WebSocket; all run on the peer's single thread.

#include "frames.hpp"
#include "peer.hpp"
#include "routes.hpp"

#include "voxlet_core/channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <zlib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dictova::peer {

namespace asr_detail {

// One item of the writer's queue. Binary uses data, Text uses text and Delay uses ms; the other
// kinds need no field besides kind.
struct Out {
    enum class Kind { Binary, Text, Ping, Close, Reset, Delay } kind;
    Bytes data;
    std::string text;
    long ms = 0;
    std::size_t chars = 0;  // a running transcript's length, logged with the time it was written
};

std::vector<std::string> scalars(const std::string& text);
// A letter or digit of a word in a script that spaces its words (one ASCII scalar).
bool in_word(const std::string& scalar);
std::string join(const std::vector<std::string>& parts, std::size_t count);
std::string fresh_logid();

}  // namespace asr_detail

template <typename Ws>
class AsrSession : public std::enable_shared_from_this<AsrSession<Ws>> {
    using Out = asr_detail::Out;
    using Clock = std::chrono::steady_clock;

public:
    AsrSession(Peer& peer, std::shared_ptr<Ws> ws, Json settings, std::shared_ptr<Json> entry, std::string logid)
        : peer_(peer),
          ws_(std::move(ws)),
          s_(std::move(settings)),
          entry_(std::move(entry)),
          logid_(std::move(logid)),
          idle_(ws_->get_executor()) {
        // Split into characters up front, so that revealing a part of the text never cuts a
        // multi-byte sequence.
        transcript_ = asr_detail::scalars(s_.value("transcript", ""));
        auto [tx, rx] = voxlet_core::unbounded_channel<Out>();
        tx_.emplace(std::move(tx));
        rx_ = std::move(rx);
        (*entry_)["frames"] = Json::array();
        (*entry_)["problems"] = Json::array();
        (*entry_)["audio_packets"] = 0;
        (*entry_)["pcm_bytes"] = 0;
        (*entry_)["pcm_crc32"] = 0;
        (*entry_)["last_packet"] = false;
        (*entry_)["sent"] = Json::array();
        (*entry_)["running"] = Json::array();
    }

    // The session must already be owned by a shared_ptr, or shared_from_this() throws. The reader
    // runs inside this coroutine and decides when the session is over. Dropping the sender then
    // turns push() into a no-op, and the cancel wakes the watchdog so that it can leave.
    boost::asio::awaitable<void> run() {
        auto self = this->shared_from_this();
        boost::asio::co_spawn(ws_->get_executor(), write_loop(self), boost::asio::detached);
        boost::asio::co_spawn(ws_->get_executor(), idle_watch(self), boost::asio::detached);
        co_await read_loop();
        tx_.reset();
        idle_.cancel();
    }

private:
    // The loops are started through static functions that take self by value: the coroutine frame
    // then owns a reference, and the session outlives run() until both detached loops have
    // finished.
    static boost::asio::awaitable<void> write_loop(std::shared_ptr<AsrSession> self) { co_await self->write_all(); }
    static boost::asio::awaitable<void> idle_watch(std::shared_ptr<AsrSession> self) { co_await self->watch_idle(); }

    boost::asio::awaitable<void> read_loop() {
        namespace beast = boost::beast;
        last_activity_ = Clock::now();
        while (true) {
            beast::flat_buffer buffer;
            auto [ec, n] = co_await ws_->async_read(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
            (void)n;
            if (ec) {
                // A reason stored by end_with() is kept, since the read error that follows a
                // scripted close or reset is only its result.
                if (!entry_->contains("end"))
                    (*entry_)["end"] =
                        ec == beast::websocket::error::closed ? "client closed" : "connection lost: " + ec.message();
                co_return;
            }
            // Any message counts as activity, even a text or malformed one. The timer is not
            // touched here; watch_idle() compares against this time when it fires.
            last_activity_ = Clock::now();
            if (ended_) continue;  // after a terminal fault the rest is only drained
            const auto data = buffer.cdata();
            Bytes raw(static_cast<const std::uint8_t*>(data.data()),
                      static_cast<const std::uint8_t*>(data.data()) + data.size());
            if (!ws_->got_binary()) {
                problem("text message from the client");
                continue;
            }
            on_frame(raw);
        }
    }

    // The first frame must be of type 1 and later ones of type 2. A malformed frame or a wrong
    // opening ends the session with an error frame, while a wrong type after the opening is only
    // noted as a problem. The frame is recorded before these type checks, so a refused one still
    // shows up in the entry.
    void on_frame(const Bytes& raw) {
        auto parsed = parse_client_frame(raw);
        if (!parsed.frame) {
            problem("malformed frame: " + parsed.problem);
            fail_session(45000001, "invalid frame: " + parsed.problem);
            return;
        }
        const auto& f = *parsed.frame;
        Json rec = {{"type", f.type},
                    {"flags", f.flags},
                    {"serialization", f.serialization},
                    {"compression", f.compression},
                    {"version", f.version},
                    {"header_size", f.header_size},
                    {"payload_size", f.payload.size()}};
        if (f.sequence) rec["sequence"] = *f.sequence;
        (*entry_)["frames"].push_back(std::move(rec));

        if (!opened_) {
            if (f.type != 1) {
                problem("first frame is not a full client request");
                fail_session(45000001, "first packet must be the full client request");
                return;
            }
            // Parsing is told not to throw, so a payload that is not JSON is stored as a discarded
            // value and the session goes on to its first answer.
            opened_ = true;
            (*entry_)["request"] = Json::parse(f.payload.begin(), f.payload.end(), nullptr, false);
            // The bytes as sent, so a test can tell that nothing beyond the document changed.
            (*entry_)["request_text"] = std::string(f.payload.begin(), f.payload.end());
            act(s_["first"], true);
            return;
        }
        if (f.type != 2) {
            problem(fmt::format("unexpected frame type {}", f.type));
            return;
        }
        // Tested as a bit, so flags 0b0010 and 0b0011 both mean the last packet. It returns before
        // the counters below, which therefore leave that packet and its payload out.
        if (f.flags & 0b0010) {
            on_last_packet(f);
            return;
        }
        ++packets_;
        pcm_bytes_ += f.payload.size();
        // Feeding the previous value back in gives the checksum of the audio as one stream,
        // however the client cut it into packets. The payload is already decompressed here.
        crc_ = crc32(crc_, f.payload.data(), static_cast<uInt>(f.payload.size()));
        (*entry_)["audio_packets"] = packets_;
        (*entry_)["pcm_bytes"] = pcm_bytes_;
        (*entry_)["pcm_crc32"] = crc_;

        // The order of these steps is the order on the wire: ping, ack, grown text, then scripted
        // events for this packet.
        if (s_.value("ping_packets", false)) push({Out::Kind::Ping, {}, "", 0});
        if (s_.value("ack_packets", false)) send(build_ack(static_cast<std::int32_t>(++seq_)), "ack");
        reveal();
        // A missing events key reads as null and loops zero times. Without after_packets the
        // default -1 never matches, because packets_ is at least 1 here.
        for (const auto& e : s_["events"])
            if (e.is_object() && e.value("after_packets", -1L) == static_cast<long>(packets_)) act(e, false);
    }

    // Closes the audio side: the watchdog stops, the at_last events run, and the final response
    // follows unless one of those events ended the session.
    void on_last_packet(const ClientFrame& f) {
        (*entry_)["last_packet"] = true;
        if (!f.payload.empty()) problem("the last packet carries audio");
        last_received_ = true;
        idle_.cancel();
        for (const auto& e : s_["events"])
            if (e.is_object() && e.value("at_last", false)) act(e, false);
        if (ended_) return;
        const Json& fin = s_["final"];
        // Optional wait before the final response, with frames that keep the client waiting.
        const long delay = fin.value("delay_ms", 0L), every = fin.value("keepalive_ms", 0L);
        long waited = 0;
        // With delay_ms 1000 and keepalive_ms 300 this queues three pauses of 300, each followed
        // by an ack, and the line after the loop adds the remaining 100. An interval longer than
        // the delay gives no acks, just the plain wait.
        if (every > 0)
            for (; waited + every <= delay; waited += every) {
                push({Out::Kind::Delay, {}, "", every});
                send(build_ack(static_cast<std::int32_t>(++seq_)), "ack");
            }
        if (delay > waited) push({Out::Kind::Delay, {}, "", delay - waited});
        // The delay is already queued above, so act() is told not to add delay_ms a second time.
        act(fin, false, false);
    }

    // Grows the recognised text with the audio; answers only when it changed.
    void reveal() {
        const double per = s_.value("chars_per_packet", 1.0);
        // Take "hello world" at 3 characters per packet. Packet 1 lands inside "hello", backs up
        // to 0 and sends nothing; packet 2 shows "hello " (6); packet 3 backs up from 9 to 6,
        // which is nothing new; packet 4 is capped at 11 and shows everything. The size test in
        // the loop also keeps the index in range.
        auto visible = std::min(transcript_.size(), static_cast<std::size_t>(static_cast<double>(packets_) * per));
        // Words come whole, as the service recognises them.
        while (visible > revealed_ && visible < transcript_.size() && asr_detail::in_word(transcript_[visible - 1]) &&
               asr_detail::in_word(transcript_[visible]))
            --visible;
        if (visible <= revealed_) return;
        revealed_ = visible;
        // Passing revealed_ as chars makes the writer log this frame under "running"; frames
        // queued by send() leave it 0 and are not logged there.
        push({Out::Kind::Binary, build_response(result_payload(false), static_cast<std::int32_t>(++seq_), false, gzip()),
              "", 0, revealed_});
        sent("response");
    }

    // The final result holds the whole transcript, however little audio came; a running one stops
    // at revealed_. There is one utterance from 0 to the audio's length, or none while the text is
    // empty. For example, 32000 bytes give a duration of 1000.
    Json result_payload(bool final) const {
        const std::string text = asr_detail::join(transcript_, final ? transcript_.size() : revealed_);
        const auto duration = pcm_bytes_ / 32;  // 16 kHz × 2 bytes = 32 bytes per millisecond
        Json utterances = Json::array();
        if (!text.empty())
            utterances.push_back({{"definite", final},
                                  {"end_time", duration},
                                  {"start_time", 0},
                                  {"text", text},
                                  {"words", Json::array()}});
        return {{"audio_info", {{"duration", duration}}},
                {"result", {{"additions", {{"log_id", logid_}}}, {"text", text}, {"utterances", utterances}}}};
    }

    // Carries out one scripted step: {"send": kind, ...}.
    void act(const Json& step, bool first, bool with_delay = true) {
        const std::string kind = step.value("send", "none");
        // The pause goes into the queue ahead of the step's own frame, so it delays the writer and
        // not the reader.
        if (with_delay && step.contains("delay_ms")) push({Out::Kind::Delay, {}, "", step.value("delay_ms", 0L)});
        if (kind == "response") {
            // A scripted payload wins. Otherwise the opening answer has empty text and no
            // utterances, and later ones carry the text revealed so far.
            Json payload = step.contains("payload") ? step["payload"]
                           : first                  ? Json{{"audio_info", {{"duration", 0}}},
                                          {"result", {{"additions", {{"log_id", logid_}}}, {"text", ""}}}}
                                                    : result_payload(false);
            send(build_response(payload, static_cast<std::int32_t>(++seq_), false, gzip()), "response");
        } else if (kind == "final") {
            const Json payload = step.contains("payload") ? step["payload"] : result_payload(true);
            ++seq_;
            // The final response takes the next number, negated: after five numbered frames it is
            // -6. A script can set another value.
            const auto sequence = step.value("sequence", -static_cast<std::int32_t>(seq_));
            send(build_response(payload, sequence, true, gzip()), "final");
        } else if (kind == "ack") {
            send(build_ack(static_cast<std::int32_t>(++seq_)), "ack");
        } else if (kind == "error") {
            const Json message = step.value("message", Json{{"error", "scripted error"}});
            send(build_error(step.value("code", 45000001u),
                             message.is_string() ? message.get<std::string>() : message.dump(), gzip()),
                 "error");
            // An error ends the session unless the script says "keep"; then later frames are still
            // handled.
            if (step.value("then", "close") != "keep") end_with(Out::Kind::Close, "error frame");
        } else if (kind == "close") {
            end_with(Out::Kind::Close, "closed by script");
        } else if (kind == "reset") {
            end_with(Out::Kind::Reset, "reset by script");
        } else if (kind == "text") {
            push({Out::Kind::Text, {}, step.value("text", "hello"), 0});
            sent("text");
        } else if (kind == "raw") {
            const std::string raw = from_hex(step.value("hex", ""));
            send(Bytes(raw.begin(), raw.end()), "raw");
        } else if (kind == "ping") {
            push({Out::Kind::Ping, {}, "", 0});
            sent("ping");
        } else if (kind == "stall" || kind == "none") {
            // Nothing is sent, but the step is recorded, so a test can see that the silence was
            // scripted.
            sent(kind);
        } else {
            problem("unknown scripted step " + kind);
        }
    }

    // The error frame is queued before the close, so the client can read the reason first.
    void fail_session(std::uint32_t code, const std::string& reason) {
        send(build_error(code, Json{{"error", reason}}.dump(), gzip()), "error");
        end_with(Out::Kind::Close, "error frame");
    }

    // Sets the end reason when the close or reset is queued, which may be well before the writer
    // reaches it. From then on the reader only drains.
    void end_with(Out::Kind how, const std::string& why) {
        push({how, {}, "", 0});
        ended_ = true;
        (*entry_)["end"] = why;
        idle_.cancel();
    }

    // Sleeps until the last known activity plus the limit, then checks whether something arrived
    // meanwhile. With a limit of 8000 ms and a message at 5000, the timer fires at 8000 and is set
    // again for 13000.
    boost::asio::awaitable<void> watch_idle() {
        const auto limit = std::chrono::milliseconds(s_.value("idle_timeout_ms", 8000L));
        while (tx_ && !ended_ && !last_received_) {
            idle_.expires_at(last_activity_ + limit);
            auto [ec] = co_await idle_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            // The state may have changed during the wait, and a cancel that comes after the timer
            // has expired leaves ec clear, so the flags are tested as well.
            if (ec || !tx_ || ended_ || last_received_) co_return;
            if (Clock::now() < last_activity_ + limit) continue;
            // What the real service says when the audio stops coming.
            const std::string message = fmt::format(
                "{{\"error\":\"[Timeout waiting next packet] waiting next packet timeout: {:.6f} seconds, session has ended\"}}",
                static_cast<double>(limit.count()) / 1000.0);
            send(build_error(45000081, message, gzip()), "error");
            end_with(Out::Kind::Close, "idle");
            co_return;
        }
    }

    // The only place that writes to the WebSocket. Each operation is awaited before the next item
    // is taken, because Beast allows one pending write at a time. Close, reset or a failed write
    // ends the loop, and items still queued are never sent.
    boost::asio::awaitable<void> write_all() {
        namespace beast = boost::beast;
        namespace asio = boost::asio;
        constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
        while (true) {
            auto [rec, item] = co_await rx_.async_recv(tuple);
            if (rec || !item) co_return;
            beast::error_code ec;
            switch (item->kind) {
                case Out::Kind::Binary:
                    ws_->binary(true);
                    std::tie(ec, std::ignore) = co_await ws_->async_write(asio::buffer(item->data), tuple);
                    // When the client could read it: for timing what it does with a running transcript.
                    if (!ec && item->chars)
                        (*entry_)["running"].push_back(
                            {{"chars", item->chars},
                             {"written_us", std::chrono::duration_cast<std::chrono::microseconds>(
                                                Clock::now().time_since_epoch())
                                                .count()}});
                    break;
                case Out::Kind::Text:
                    ws_->text(true);
                    std::tie(ec, std::ignore) = co_await ws_->async_write(asio::buffer(item->text), tuple);
                    break;
                case Out::Kind::Ping: std::tie(ec) = co_await ws_->async_ping({}, tuple); break;
                case Out::Kind::Close:
                    std::tie(ec) = co_await ws_->async_close(beast::websocket::close_code::normal, tuple);
                    co_return;
                case Out::Kind::Reset: {
                    auto& sock = beast::get_lowest_layer(*ws_).socket();
                    // A linger time of zero makes close() drop the connection with a TCP reset.
                    // Working on the lowest layer skips the WebSocket close handshake.
                    sock.set_option(asio::socket_base::linger(true, 0), ec);
                    sock.close(ec);
                    co_return;
                }
                case Out::Kind::Delay: co_await pause(item->ms); break;
            }
            if (ec) co_return;
        }
    }

    void send(Bytes frame, const char* what) {
        push({Out::Kind::Binary, std::move(frame), "", 0});
        sent(what);
    }
    // Recorded when the frame is queued, not when it is written, so a listed reply may still be
    // waiting behind a delay.
    void sent(const std::string& what) { (*entry_)["sent"].push_back(what); }
    void push(Out out) {
        if (tx_) (void)tx_->try_send(std::move(out));
    }
    // Notes what the client did wrong without ending the session; callers that want that also call
    // fail_session().
    void problem(const std::string& what) {
        (*entry_)["problems"].push_back(what);
        peer_.say("asr: " + what);
    }
    bool gzip() const { return s_.value("gzip", true); }

    Peer& peer_;
    // Must stay declared before idle_, whose initializer takes the executor from this member.
    std::shared_ptr<Ws> ws_;
    Json s_;
    std::shared_ptr<Json> entry_;
    std::string logid_;
    std::vector<std::string> transcript_;
    // Optional so that run() can drop the sender; empty means that reading is over.
    std::optional<voxlet_core::Sender<Out>> tx_;
    voxlet_core::Receiver<Out> rx_;
    boost::asio::steady_timer idle_;
    Clock::time_point last_activity_ = Clock::now();
    bool opened_ = false;
    bool last_received_ = false;
    bool ended_ = false;
    std::size_t packets_ = 0;
    std::size_t pcm_bytes_ = 0;
    std::uint32_t crc_ = 0;
    // One counter for acks, responses and the final response, raised before each use, so the first
    // number sent is 1.
    std::uint32_t seq_ = 0;
    // Only grows and never passes the transcript's size.
    std::size_t revealed_ = 0;
};

}  // namespace dictova::peer
