// What the relay adds: N recognition streams paced at real time (100 ms blocks), each answered by
// dictova-peer after every packet, directly and through dictova-relay (both over TLS on
// loopback). Prints, per N, the per-frame latency (send → answer) p50/p99 of both paths and the
// difference, the relay's CPU per stream-second and its memory per open session; then how many
// streams one relay process holds before the added p99 passes 20 ms (the list stops there).
//   relay_latency [N …]   (default 1 8 32 64 128 256 512 1024)

#include "testing/peer_process.hpp"
#include "testing/relay_process.hpp"
#include "voxlet_core/asr/client.hpp"
#include "voxlet_core/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace asio = boost::asio;
namespace client = voxlet_core::asr::client;
namespace protocol = voxlet_core::asr::protocol;
using Clock = std::chrono::steady_clock;
// At one packet every 100 ms, a stream sends for about 3 seconds and gives up to 30 latencies.
constexpr int kPackets = 30;
constexpr double kAddedP99LimitMs = 20.0;

// sent[i] and answered[i] are paired by position alone, which holds only while the peer gives one
// non-final answer per packet, in order. `ok` stays false on any early end.
struct Stream {
    std::vector<Clock::time_point> sent, answered;
    bool ok = false;
};

// Runs one stream from connect to final answer. A failed connect leaves both vectors empty, so the
// stream adds no latencies and shows only as incomplete. `s` must outlive the coroutine.
asio::awaitable<void> run_stream(voxlet_core::asr::AsrConfig config, Stream& s, Clock::time_point start) {
    using namespace asio::experimental::awaitable_operators;
    auto request = client::build_ws_request(config);
    if (!request) co_return;
    auto opened = co_await client::connect(*request);
    if (!opened) {
        fmt::print(stderr, "connect: {:#}\n", opened.error());
        co_return;
    }
    // The opening request and its answer are handled before the paced part, since this answer
    // would shift the pairing of sent and answered.
    auto& conn = opened->connection;
    (void)co_await client::send_frame(conn, protocol::build_full_client_request(protocol::as_bytes("{}")));
    (void)co_await client::next_message(conn);
    s.sent.resize(kPackets);
    auto reader = [&]() -> asio::awaitable<void> {
        while (true) {
            auto m = co_await client::next_message(conn);
            if (!m || !*m) co_return;
            auto f = protocol::parse_server_frame(**m);
            if (!f) continue;
            if (const auto* r = f->get_if<protocol::ServerFrame::Response>()) {
                // The final answer belongs to the closing packet, which has no entry in `sent`, so
                // it is not timed.
                if (r->is_last) {
                    s.ok = true;
                    co_return;
                }
                s.answered.push_back(Clock::now());
            }
        }
    };
    auto writer = [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        // 3200 bytes are 100 ms of 16 kHz, 16-bit mono audio, which matches the pacing below.
        const std::vector<std::uint8_t> pcm(3200, 1);
        for (int i = 0; i < kPackets; ++i) {
            // Due times count from the start, not from the previous send, so delays do not add up:
            // packet 7 is due at 700 ms however late packet 6 was.
            t.expires_at(start + std::chrono::milliseconds(100 * i));
            co_await t.async_wait(asio::use_awaitable);
            // Taken before the send, so the time spent writing the packet is part of the latency.
            s.sent[static_cast<std::size_t>(i)] = Clock::now();
            (void)co_await client::send_frame(conn, protocol::build_audio_packet(pcm));
        }
        (void)co_await client::send_frame(conn, protocol::build_last_packet());
    };
    co_await (reader() && writer());
}

struct Measured {
    std::vector<double> ms;  // per-frame latencies, sorted
    std::size_t complete = 0;  // streams that got their final answer
};

// Per-frame latencies in ms of N streams at once.
Measured measure(const std::vector<voxlet_core::asr::AsrConfig>& configs) {
    // All streams run on the calling thread, directly and through the relay alike, so the load
    // generator's own delays are in both figures that main() subtracts.
    asio::io_context io;
    // Sized once and not grown afterwards, as the coroutines hold references to the elements.
    std::vector<Stream> streams(configs.size());
    // The 1.5 s lead leaves time for the handshakes; a stream that connects later sends its
    // overdue packets at once.
    const auto start = Clock::now() + std::chrono::milliseconds(1500);
    // The offsets spread the streams over one 100 ms period instead of letting them send together:
    // with 8 streams they are 0, 12, 25, 37 ms and so on up to 87.
    for (std::size_t i = 0; i < configs.size(); ++i)
        asio::co_spawn(io, run_stream(configs[i], streams[i], start + std::chrono::milliseconds(i * 100 / configs.size())),
                       asio::detached);
    io.run();
    Measured m;
    for (const auto& s : streams) {
        m.complete += s.ok ? 1 : 0;
        // A stream cut short still contributes the packets that were answered.
        for (std::size_t i = 0; i < s.answered.size() && i < s.sent.size(); ++i)
            m.ms.push_back(std::chrono::duration<double, std::milli>(s.answered[i] - s.sent[i]).count());
    }
    std::sort(m.ms.begin(), m.ms.end());
    return m;
}

// `v` must be sorted. Eight full streams give 240 values, so p = 0.99 picks index 237; with the 30
// values of one stream it picks index 29, the largest.
double pct(const std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// utime + stime in seconds, and resident memory in KiB, of a process.
std::pair<double, long> usage(pid_t pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The command name stands in parentheses and may contain spaces, so the split starts after the
    // last one. The rest begins at field 3, as i does; fields 14 and 15 are utime and stime in
    // clock ticks.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    long ut = 0, st = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) ut = std::stol(f);
        if (i == 15) st = std::stol(f);
    }
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    long rss = 0;
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6));
    return {static_cast<double>(ut + st) / static_cast<double>(::sysconf(_SC_CLK_TCK)), rss};
}

}  // namespace

// Starts a peer and a relay that uses it as its speech service, redeems an invite for a token,
// then measures each N directly and through the relay against that same peer.
int main(int argc, char** argv) {
    std::vector<int> ns;
    for (int i = 1; i < argc; ++i) ns.push_back(std::stoi(argv[i]));
    if (ns.empty()) ns = {1, 8, 32, 64, 128, 256, 512, 1024};
    // Every stream is a socket here, in the relay and in the peer (which inherit the limit).
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    ::setenv("DICTOVA_RELAY_SECRET", "bench-secret-0123456789abcdef", 1);
    ::setenv("SSL_CERT_FILE", dictova::peer::testing::test_ca().ca.c_str(), 1);
    dictova::peer::testing::PeerOptions po;
    po.tls = true;
    po.quiet = true;
    // One character a packet, each its own answer (a word of a spaced script would wait until whole).
    std::string transcript;
    // Sixty characters for thirty packets, so the transcript does not run out before the audio.
    for (int i = 0; i < 2 * kPackets; ++i) transcript += "字";
    po.script = {{"asr", {{"transcript", transcript}, {"idle_timeout_ms", 20000}}}};
    dictova::peer::testing::PeerProcess peer(po);

    const auto dir = std::filesystem::temp_directory_path() / fmt::format("dictova-relay-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    const std::string db = "sqlite:" + (dir / "bench.db").string();
    auto invite = dictova::relay::testing::run({"invite", "create", "--db", db, "--credits", "1000000"});
    const std::string code = invite.out.substr(0, invite.out.find('\n'));
    dictova::relay::testing::RelayOptions ro;
    ro.db = db;
    // The streams share one account, so the limits are set far above the largest default N;
    // otherwise the relay would refuse some of them.
    ro.args = {"--max-sessions", "10000", "--rate-per-second", "100000", "--rate-burst", "100000"};
    ro.env = {{"DOUBAO_APP_KEY", "test-app-key"},
              {"DOUBAO_ACCESS_KEY", "test-access-key"},
              {"ARK_API_KEY", "test-ark-key"},
              {"DICTOVA_RELAY_ASR_ENDPOINT", peer.url("wss", "localhost", "/api/v3/sauc/bigmodel_async")}};
    dictova::relay::testing::RelayProcess relay(ro);
    const pid_t relay_pid = relay.pid();
    voxlet_core::http::Request redeem;
    redeem.method = "POST";
    redeem.url = relay.base_url() + "/v1/auth/redeem";
    redeem.body = nlohmann::json{{"code", code}}.dump();
    auto res = voxlet_core::http::send_blocking(redeem);
    if (!res || res->status != 200) {
        fmt::print(stderr, "redeem failed\n");
        return 1;
    }
    const std::string token = nlohmann::json::parse(res->body)["token"];

    voxlet_core::asr::AsrConfig direct{"test-app-key", "test-access-key", "volc.seedasr.sauc.duration",
                                       peer.url("wss", "localhost", "/api/v3/sauc/bigmodel_async"), std::nullopt};
    // No service keys here: the token identifies the account, and the relay uses the keys from its
    // own environment.
    voxlet_core::asr::AsrConfig hosted{"", "", "", relay.ws_url("/v1/asr"), token};

    fmt::print("| streams | complete | direct p50 | direct p99 | relay p50 | relay p99 | added p50 | added p99 | relay CPU per stream-second | relay memory per session |\n");
    fmt::print("|---|---|---|---|---|---|---|---|---|---|\n");
    int held = 0;
    std::string past;
    for (const int n : ns) {
        const auto d = measure(std::vector(static_cast<std::size_t>(n), direct));
        // Read after the direct run, so that only the relayed run falls into the CPU and memory
        // differences.
        const auto [cpu0, rss0] = usage(relay_pid);
        long peak = rss0;
        std::atomic<bool> done{false};
        // Memory is sampled during the run because the sessions have ended when measure() returns.
        // `peak` needs no lock, as the main thread reads it only after join().
        std::thread watch([&] {
            while (!done) {
                peak = std::max(peak, usage(relay_pid).second);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        const auto r = measure(std::vector(static_cast<std::size_t>(n), hosted));
        done = true;
        watch.join();
        const auto [cpu1, rss1] = usage(relay_pid);
        (void)rss1;
        // For 8 streams this is 8 * 30 * 0.1 = 24 stream-seconds.
        const double stream_seconds = n * kPackets * 0.1;
        // A difference of two percentiles, not a percentile of per-frame differences, so noise can
        // make it negative.
        const double added_p99 = pct(r.ms, 0.99) - pct(d.ms, 0.99);
        fmt::print("| {} | {}/{} | {:.2f} ms | {:.2f} ms | {:.2f} ms | {:.2f} ms | {:.2f} ms | {:.2f} ms | {:.1f} ms | {:.0f} KiB |\n",
                   n, r.complete, d.complete, pct(d.ms, 0.5), pct(d.ms, 0.99), pct(r.ms, 0.5), pct(r.ms, 0.99),
                   pct(r.ms, 0.5) - pct(d.ms, 0.5), added_p99, (cpu1 - cpu0) * 1000.0 / stream_seconds,
                   static_cast<double>(peak - rss0) / n);
        std::fflush(stdout);
        // A stream that never finished through the relay counts as past the limit too.
        if (added_p99 > kAddedP99LimitMs || r.complete < static_cast<std::size_t>(n)) {
            past = fmt::format("at {} streams the added p99 is {:.2f} ms ({} of {} complete)", n, added_p99, r.complete, n);
            break;
        }
        // Keeps the last N that passed, so the arguments must be in ascending order for it to be
        // the largest.
        held = n;
    }
    fmt::print("\none relay process holds {} streams with the added p99 under {:.0f} ms{}\n", held, kAddedP99LimitMs,
               past.empty() ? " (the largest N tried)" : "; " + past);
    std::filesystem::remove_all(dir);
}
