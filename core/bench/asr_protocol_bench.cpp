// Frame codec speed: an audio packet against the bare compressor it wraps, and the parse of a
// typical compressed response. Allocations are counted through a replaced operator new.
#include "voxlet_core/asr/protocol.hpp"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <numbers>
#include <random>
#include <string>

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Out of line, so the compiler does not pair an inlined free() with the new-expression.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace voxlet_core::asr::protocol;

// 100 ms of a voiced vowel at 16 kHz: a glottal pulse train (with a little pitch drift) through
// three formant resonators, plus breath noise — close to what the compressor sees from a mic.
Bytes speech_like_block() {
    constexpr double kRate = 16000;
    const double formants[3][2] = {{700, 90}, {1220, 110}, {2600, 160}};
    double y1[3] = {}, y2[3] = {};
    std::mt19937 rng(7);
    std::normal_distribution<double> breath(0.0, 1.0);
    Bytes out;
    double phase = 0;
    for (int i = 0; i < 1600; ++i) {
        const double f0 = 135 + 8 * std::sin(2 * std::numbers::pi * 3.0 * i / kRate);
        phase += f0 / kRate;
        double x = 0;
        if (phase >= 1) {
            phase -= 1;
            x = 1.0;
        }
        x += 0.02 * breath(rng);
        for (int k = 0; k < 3; ++k) {
            const double r = std::exp(-std::numbers::pi * formants[k][1] / kRate);
            const double c = 2 * r * std::cos(2 * std::numbers::pi * formants[k][0] / kRate);
            const double y = x + c * y1[k] - r * r * y2[k];
            y2[k] = y1[k];
            y1[k] = y;
            x = y * (1 - c + r * r);
        }
        const double envelope = 0.6 + 0.4 * std::sin(std::numbers::pi * i / 1600.0);
        const auto s = static_cast<std::int16_t>(std::lround(std::clamp(x * 9000 * envelope, -32768.0, 32767.0)));
        out.push_back(static_cast<std::uint8_t>(s & 0xFF));
        out.push_back(static_cast<std::uint8_t>((s >> 8) & 0xFF));
    }
    return out;
}

const Bytes& pcm() {
    static const Bytes block = speech_like_block();
    return block;
}

// A later response of the async service: text, sentences with words, extras we ignore.
Bytes typical_response_frame() {
    std::string doc =
        R"({"audio_info":{"duration":3696},"result":{"additions":{"log_id":"202407261553070FACFE6D19421815D605"},)"
        R"("text":"今天天气不错, 我们出去走走。顺便买点水果回来。","utterances":[)";
    const char* sentences[] = {"今天天气不错,", "我们出去走走。", "顺便买点水果回来。"};
    std::uint64_t t = 0;
    for (int s = 0; s < 3; ++s) {
        doc += fmt::format(R"({}{{"definite":true,"start_time":{},"end_time":{},"text":"{}","words":[)", s ? "," : "",
                           t, t + 1700, sentences[s]);
        for (int w = 0; w < 6; ++w, t += 280) {
            doc += fmt::format(R"({}{{"blank_duration":0,"end_time":{},"start_time":{},"text":"字"}})", w ? "," : "",
                               t + 260, t);
        }
        doc += "]}";
    }
    doc += "]}}";
    const Bytes packed = gzip_compress(as_bytes(doc));
    Bytes frame = {0x11, 0x93, 0x11, 0x00, 0, 0, 0, 5};
    const auto n = static_cast<std::uint32_t>(packed.size());
    for (int shift : {24, 16, 8, 0}) frame.push_back(static_cast<std::uint8_t>(n >> shift));
    frame.insert(frame.end(), packed.begin(), packed.end());
    return frame;
}

void report_allocations(benchmark::State& state, std::uint64_t before) {
    state.counters["allocs_per_call"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before) /
                                                           static_cast<double>(state.iterations()));
}

// The compressor alone: one gzip member at level 6 into a buffer that already exists.
void BM_BareZlibGzipLevel6(benchmark::State& state) {
    const Bytes& in = pcm();
    Bytes out(8192);
    std::size_t produced = 0;
    for (auto _ : state) {
        z_stream z{};
        deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
        z.next_in = const_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, Z_FINISH);
        produced = z.total_out;
        deflateEnd(&z);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["ratio"] = static_cast<double>(produced) / static_cast<double>(in.size());
}
BENCHMARK(BM_BareZlibGzipLevel6);

void BM_BuildAudioPacket(benchmark::State& state) {
    const Bytes& in = pcm();
    const auto before = g_allocations.load();
    for (auto _ : state) {
        Bytes frame = build_audio_packet(in);
        benchmark::DoNotOptimize(frame.data());
    }
    report_allocations(state, before);
}
BENCHMARK(BM_BuildAudioPacket);

void BM_ParseServerFrame(benchmark::State& state) {
    const Bytes frame = typical_response_frame();
    const auto before = g_allocations.load();
    for (auto _ : state) {
        auto parsed = parse_server_frame(frame);
        benchmark::DoNotOptimize(parsed);
    }
    report_allocations(state, before);
    state.counters["frame_bytes"] = static_cast<double>(frame.size());
}
BENCHMARK(BM_ParseServerFrame);

// For scale: inflate into a ready buffer and a plain nlohmann parse of the same response.
void BM_BareInflateAndJsonParse(benchmark::State& state) {
    const Bytes frame = typical_response_frame();
    Bytes out(64 * 1024);
    for (auto _ : state) {
        z_stream z{};
        inflateInit2(&z, 15 + 16);
        z.next_in = const_cast<Bytef*>(frame.data() + 12);
        z.avail_in = static_cast<uInt>(frame.size() - 12);
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        inflate(&z, Z_FINISH);
        const auto n = z.total_out;
        inflateEnd(&z);
        auto doc = nlohmann::json::parse(out.data(), out.data() + n);
        benchmark::DoNotOptimize(doc);
    }
}
BENCHMARK(BM_BareInflateAndJsonParse);

}  // namespace
