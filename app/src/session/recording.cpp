/*
 * Turns a WAV file into the final text with the dictation's own tasks but no event loop: a
 * two-thread pool runs recognition and polishing while the calling thread feeds audio and blocks
 * on their events. The audio goes through one PCM channel, cut straight from the file or played
 * through the capture, with a relay in between when running text is wanted. Closing that channel's
 * sender tells the recognition that the audio is over. The caller then takes one event from the
 * recognition and, unless the text is blank or raw, one from the polish.
 */
#include "session/recording.hpp"

#include "audio/capture.hpp"
#include "audio/resampler.hpp"
#include "audio/wav.hpp"
#include "audio/wav_audio_host.hpp"
#include "session/internal.hpp"
#include "vocab/vocab.hpp"

#include "voxlet_core/log.hpp"
#include "voxlet_core/text.hpp"

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <memory>

namespace dictova::session {

namespace asio = boost::asio;
namespace log = voxlet_core::log;
namespace ev = state::event;
using voxlet_core::Error;
using voxlet_core::Result;

namespace {

// Waits for the next session event; the task that owed it may have ended without one.
Result<state::Event> next_event(voxlet_core::Receiver<state::Event>& events) {
    auto event = events.recv();
    if (!event) return Error("识别任务意外结束,没有给出结果");
    return std::move(*event);
}

// Already the PCM the service is sent (a take): it goes out as it is, not through a conversion
// that could change a sample.
bool is_service_pcm(const audio::Wav& wav) {
    return wav.sample_rate == audio::kPcmRate && wav.channels == 1 && wav.format == audio::WavSampleFormat::I16;
}

using Clock = std::chrono::steady_clock;

// Passes the blocks on to the recognition, noting when the first one went.
asio::awaitable<void> note_first_block(audio::PcmReceiver in, audio::PcmSender out,
                                       std::shared_ptr<std::atomic<Clock::rep>> first) {
    while (auto block = co_await in.async_recv()) {
        // Zero means no block has passed yet, so later blocks leave the time alone. It is stored
        // before the block is sent on, so a transcript of that block already finds it set.
        if (first->load() == 0) first->store(Clock::now().time_since_epoch().count());
        out.try_send(std::move(*block));
    }
}

}  // namespace

// Blocks the calling thread until there is a text or an error. Configuration, file and length are
// checked before any thread starts.
Result<std::string> transcribe(const config::ConfigSource& source, const std::filesystem::path& file,
                               const TranscribeOptions& options) {
    auto config = source.load();
    if (!config) return std::move(config).error().context("无法加载配置");
    auto wav = audio::read_wav_file(file);
    if (!wav) return std::move(wav).error();
    const double seconds = static_cast<double>(wav->frames()) / wav->sample_rate;
    // Strictly longer: with a limit of 300 s, 4,800,000 frames at 16,000 Hz give exactly 300.0 and
    // pass, one frame more is refused.
    if (seconds > static_cast<double>(options.limit.count()))
        return Error::format("音频长 {:.1f} 秒,超过单次听写上限 {} 秒", seconds, options.limit.count());

    // Its destructor stops and joins the threads, so each return below also ends the tasks still
    // running.
    asio::thread_pool runtime(2);
    auto [events_tx, events_rx] = voxlet_core::unbounded_channel<state::Event>();
    auto [pcm_tx, pcm_rx] = voxlet_core::channel<audio::Pcm>(kPcmChannelCapacity);
    voxlet_core::asr::client::RecognizeOptions recognize_options;
    if (options.on_text) {
        auto first = std::make_shared<std::atomic<Clock::rep>>(0);
        auto [noted_tx, noted_rx] = voxlet_core::channel<audio::Pcm>(kPcmChannelCapacity);
        voxlet_core::spawn(runtime.get_executor(), note_first_block(std::move(pcm_rx), std::move(noted_tx), first));
        // The relay has taken the original receiver; from here the recognition reads what the
        // relay passes on.
        pcm_rx = std::move(noted_rx);
        recognize_options.on_text = [first, report = options.on_text](const std::string& text) {
            const Clock::time_point start{Clock::duration(first->load())};
            report(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start), text);
        };
    }
    auto recognition = voxlet_core::spawn(runtime.get_executor(), recognition_task(config->asr, std::move(pcm_rx),
                                                                                   events_tx, recognize_options));
    // Leaves the task with the last sender: should it end without an event, the channel closes and
    // `next_event` returns an error instead of blocking forever.
    events_tx.reset();

    std::optional<state::Event> early;
    if (is_service_pcm(*wav)) {
        // 300 s of blocks fit the channel: nothing is dropped.
        const auto& data = wav->data;
        // The last block may be shorter: blocks of 3200 bytes would cut 8000 bytes into 3200, 3200
        // and 1600.
        for (std::size_t at = 0; at < data.size(); at += audio::kBlockBytes) {
            const auto end = std::min(data.size(), at + audio::kBlockBytes);
            pcm_tx.try_send(audio::Pcm(data.begin() + static_cast<std::ptrdiff_t>(at),
                                       data.begin() + static_cast<std::ptrdiff_t>(end)));
        }
        // Without this the recognition would go on waiting for more audio.
        pcm_tx.reset();
    } else {
        // The file plays as a microphone would, through the capture's conversion and block cutting.
        audio::WavAudioHost host(std::move(*wav), {.device_name = "WAV 文件 " + file.filename().string()});
        auto capture = audio::Capture::start(host, std::move(pcm_tx));
        if (!capture) {
            recognition.abort();
            return std::move(capture).error().context("无法播放 WAV 音频");
        }
        // A recognition that fails while the file still plays ends the playback early.
        while (!host.wait_played(1, std::chrono::milliseconds(20))) {
            // An event can be received only once, so one taken during playback is kept for the
            // check below.
            if ((early = events_rx.try_recv())) break;
        }
        audio::Capture::stop(std::move(*capture));
    }

    auto recognized = early ? Result<state::Event>(std::move(*early)) : next_event(events_rx);
    if (!recognized) return std::move(recognized).error();
    if (auto* fatal = std::get_if<ev::Fatal>(&*recognized)) return Error(std::move(fatal->message));
    auto* final_text = std::get_if<ev::AsrFinal>(&*recognized);
    if (!final_text) return Error("识别任务给出了意外的结果");
    // Tested before `raw`, so whitespace alone gives an empty text in both modes and is never
    // polished.
    if (voxlet_core::text::is_blank(final_text->text)) {
        log::err("[session] 没听到");
        return std::string();
    }
    if (options.raw) return std::move(final_text->text);

    // The task gets the only sender, so its end closes this channel too.
    auto [polish_tx, polish_rx] = voxlet_core::unbounded_channel<state::Event>();
    voxlet_core::spawn(runtime.get_executor(),
                       run_polish(config->polish, std::move(final_text->text), std::move(polish_tx)));
    auto polished = next_event(polish_rx);
    if (!polished) return std::move(polished).error();
    if (auto* ok = std::get_if<ev::PolishOk>(&*polished)) return vocab::apply_replacements(config->replacements, ok->text);
    // A failed polish still succeeds here, with the text its event carries.
    if (auto* fallback = std::get_if<ev::PolishErr>(&*polished))
        return vocab::apply_replacements(config->replacements, fallback->text);
    return Error("润色任务给出了意外的结果");
}

}  // namespace dictova::session
