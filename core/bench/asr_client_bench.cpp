// The streaming client against dictova-peer on loopback, the peer answering at once:
//  - BM_FinalLatency: from the end of the audio (every block already at the peer) to the final
//    result in hand — the closing packet, the peer's final response and its decoding.
//  - BM_StreamCpu: the client's CPU for a whole recognition of 60 s of audio streamed as fast as
//    it goes; the counter cpu_ms_per_audio_s is the client's CPU per second of audio.
// Argument 0: ws://, 1: wss:// (TLS).
#include "voxlet_core/asr/client.hpp"

#include "testing/peer_process.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <ctime>
#include <future>
#include <thread>

namespace {

namespace asr = voxlet_core::asr;
namespace client = voxlet_core::asr::client;
using dictova::peer::testing::PeerOptions;
using dictova::peer::testing::PeerProcess;
using Clock = std::chrono::steady_clock;

PeerProcess& peer(bool tls) {
    static PeerProcess* peers[2] = {nullptr, nullptr};
    if (!peers[tls]) {
        if (tls) ::setenv("SSL_CERT_FILE", dictova::peer::testing::test_ca().ca.c_str(), 1);
        PeerOptions o;
        o.tls = tls;
        o.quiet = true;
        peers[tls] = new PeerProcess(o);
        peers[tls]->set_script({{"asr", {{"transcript", "今天天气不错,我们出去走走。"}}}});
    }
    return *peers[tls];
}

asr::AsrConfig config(const PeerProcess& p) {
    return {"test-app-key", "test-access-key", "volc.seedasr.sauc.duration", p.ws_url("/api/v3/sauc/bigmodel_async"),
            std::nullopt};
}

client::AudioBlock block() {
    client::AudioBlock b(3200);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 37);
    return b;
}

boost::asio::awaitable<void> recognize_into(asr::AsrConfig cfg, voxlet_core::Receiver<client::AudioBlock> audio,
                                            std::promise<Clock::time_point>* done, bool* ok) {
    auto r = co_await client::recognize(std::move(cfg), std::move(audio));
    *ok = r.has_value();
    done->set_value(Clock::now());
}

void BM_FinalLatency(benchmark::State& state) {
    auto& p = peer(state.range(0) != 0);
    constexpr int kBlocks = 10;
    for (auto _ : state) {
        p.reset();
        boost::asio::io_context io;
        auto [tx, rx] = voxlet_core::channel<client::AudioBlock>(4096);
        for (int i = 0; i < kBlocks; ++i) (void)tx.try_send(block());
        std::promise<Clock::time_point> done;
        auto finished = done.get_future();
        bool ok = false;
        boost::asio::co_spawn(io, recognize_into(config(p), std::move(rx), &done, &ok), boost::asio::detached);
        std::thread runner([&io] { io.run(); });
        // Every block at the peer before the clock starts.
        while (true) {
            auto sessions = p.log()["asr"];
            if (!sessions.empty() && sessions[0]["audio_packets"] == kBlocks) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto start = Clock::now();
        tx.reset();
        const auto end = finished.get();
        runner.join();
        if (!ok) state.SkipWithError("recognition failed");
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}
BENCHMARK(BM_FinalLatency)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_StreamCpu(benchmark::State& state) {
    auto& p = peer(state.range(0) != 0);
    constexpr int kBlocks = 600;  // 60 s of audio
    double cpu = 0;
    for (auto _ : state) {
        boost::asio::io_context io;
        auto [tx, rx] = voxlet_core::channel<client::AudioBlock>(4096);
        for (int i = 0; i < kBlocks; ++i) (void)tx.try_send(block());
        tx.reset();
        std::promise<Clock::time_point> done;
        bool ok = false;
        const double before = process_cpu_seconds();
        boost::asio::co_spawn(io, recognize_into(config(p), std::move(rx), &done, &ok), boost::asio::detached);
        io.run();
        cpu += process_cpu_seconds() - before;
        if (!ok) state.SkipWithError("recognition failed");
    }
    state.counters["cpu_ms_per_audio_s"] =
        benchmark::Counter(cpu * 1000.0 / (static_cast<double>(state.iterations()) * kBlocks / 10.0));
}
BENCHMARK(BM_StreamCpu)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
