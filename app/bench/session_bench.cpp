// What the orchestrator itself adds between the stop tap and the Inject action, with dictova-peer
// answering at once. The span from the stop to the paste also holds the recognition's closing
// exchange and the polish call; both are measured on their own against the same peer and taken
// off, so what remains is the event loop, the capture stop, the task hand-offs and the delivery.
// Argument 1 keeps every take on disk as the app does; 0 runs without a take store.

#include "support/dictation.hpp"

#include "voxlet_core/asr/client.hpp"
#include "voxlet_core/task.hpp"

#include <benchmark/benchmark.h>

using namespace dictova;
using namespace dictova::test_support;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The recognition's last exchange on its own: the audio already sent, then the closing packet
// and the final response.
Clock::duration closing_exchange(const config::AppConfig& config, const std::vector<std::uint8_t>& pcm) {
    auto [tx, rx] = voxlet_core::channel<audio::Pcm>(session::kPcmChannelCapacity);
    for (std::size_t at = 0; at < pcm.size(); at += audio::kBlockBytes)
        tx.try_send(audio::Pcm(pcm.begin() + static_cast<long>(at),
                               pcm.begin() + static_cast<long>(std::min(pcm.size(), at + audio::kBlockBytes))));
    Clock::time_point closed_at;
    std::thread closer([&tx, &closed_at] {
        std::this_thread::sleep_for(50ms);
        closed_at = Clock::now();
        tx.reset();
    });
    auto result = voxlet_core::run_blocking(voxlet_core::asr::client::recognize(config.asr, std::move(rx)));
    const auto done_at = Clock::now();
    closer.join();
    if (!result) throw std::runtime_error(result.error().chain());
    return done_at - closed_at;
}

Clock::duration polish_call(const config::AppConfig& config) {
    const auto t0 = Clock::now();
    auto result = voxlet_core::run_blocking(voxlet_core::polish::polish(config.polish, "今天天气不错"));
    const auto t1 = Clock::now();
    if (!result) throw std::runtime_error(result.error().chain());
    return t1 - t0;
}

void BM_StopToInject(benchmark::State& state) {
    DictationOptions options;
    options.script = {{"asr", {{"transcript", "今天天气不错"}}}, {"polish", {{"reasoning", false}}}};
    options.mic = tone_wav(0.5);
    options.mic_pace = {};
    options.echo_log = false;
    options.keep_takes = state.range(0) != 0;
    Dictation d(std::move(options));
    auto config = d.config().load();
    if (!config) {
        state.SkipWithError(config.error().chain().c_str());
        return;
    }
    double total = 0, peer = 0, stop_path = 0, delivery = 0;
    std::size_t n = 0;
    for (auto _ : state) {
        d.tap_fn();
        d.mic().wait_played(n + 1, 20s);
        const auto from = d.log().size();
        const auto t_stop = Clock::now();
        d.tap_fn();
        if (!d.wait_pasted(n + 1) || !d.wait_idle(n + 1)) {
            state.SkipWithError("the dictation did not finish");
            return;
        }
        const auto t_inject = d.pasted_at(n);
        // Pure orchestrator stretches, read off the log: stop tap to closed audio stream, and
        // polished text to paste.
        const auto stopped = d.log().wait_for("[session] StopCapture:", 0s, from);
        const auto polished = d.log().wait_for("[polish] 完成:", 0s, from);
        const auto peer_time = closing_exchange(*config, d.wav_pcm()) + polish_call(*config);
        const auto span = t_inject - t_stop;
        state.SetIterationTime(std::chrono::duration<double>(span - peer_time).count());
        total += ms(span);
        peer += ms(peer_time);
        if (stopped) stop_path += ms(stopped->at - t_stop);
        if (polished) delivery += ms(t_inject - polished->at);
        ++n;
    }
    const auto count = static_cast<double>(n);
    state.counters["stop_to_inject_ms"] = total / count;
    state.counters["peer_alone_ms"] = peer / count;
    state.counters["orchestrator_ms"] = (total - peer) / count;
    state.counters["stop_path_ms"] = stop_path / count;
    state.counters["polished_to_inject_ms"] = delivery / count;
}
BENCHMARK(BM_StopToInject)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
