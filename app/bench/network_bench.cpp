// Stop tap → polished text handed to the paste, over a network with distance: dictova-peer behind
// its relay (every byte each way waits half the round trip; connecting costs one), the services
// thinking as real ones do (final transcript 150 ms after the closing packet, the model 300 ms).
// Arguments: one-way delay in ms (round trip twice that), and whether the polish connection is
// opened while the user speaks (1) or only after the final transcript (0, as before).
// Counters: the median over the iterations, and how many round trips it lies above think time.

#include "support/dictation.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>

using namespace dictova;
using namespace dictova::test_support;

namespace {

constexpr int kFinalThinkMs = 150;
constexpr int kPolishThinkMs = 300;

void BM_StopToText(benchmark::State& state) {
    const auto one_way = state.range(0);
    DictationOptions options;
    options.tls = true;
    options.script = {{"asr", {{"transcript", "今天天气不错"}, {"final", {{"delay_ms", kFinalThinkMs}}}}},
                      {"polish", {{"reasoning", false}, {"delay_ms", kPolishThinkMs}}}};
    if (one_way > 0) options.peer_args = {"--delay-ms", std::to_string(one_way)};
    // Long enough for the recognition's own connection to be up before the stop.
    options.mic = tone_wav(1.5);
    options.mic_pace = 10ms;
    options.echo_log = false;
    options.polish_connection_ahead = state.range(1) != 0;
    Dictation d(std::move(options));

    std::vector<double> spans;
    for (auto _ : state) {
        const auto n = spans.size();
        d.tap_fn();
        if (!d.mic().wait_played(n + 1, 20s)) {
            state.SkipWithError("the microphone did not play");
            return;
        }
        const auto t_stop = Clock::now();
        d.tap_fn();
        if (!d.wait_pasted(n + 1) || !d.wait_idle(n + 1)) {
            state.SkipWithError("the dictation did not finish");
            return;
        }
        const auto span = d.pasted_at(n) - t_stop;
        state.SetIterationTime(std::chrono::duration<double>(span).count());
        spans.push_back(std::chrono::duration<double, std::milli>(span).count());
    }
    std::sort(spans.begin(), spans.end());
    const double median = spans[spans.size() / 2];
    const double think = kFinalThinkMs + kPolishThinkMs;
    state.counters["rtt_ms"] = static_cast<double>(2 * one_way);
    state.counters["median_ms"] = median;
    state.counters["think_ms"] = think;
    if (one_way > 0) state.counters["rtts_over_think"] = (median - think) / static_cast<double>(2 * one_way);
}
BENCHMARK(BM_StopToText)
    ->ArgNames({"one_way_ms", "ahead"})
    ->ArgsProduct({{0, 30, 75}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(7);

}  // namespace
