#include "cli/cli.hpp"

#include "audio/capture.hpp"
#include "audio/resampler.hpp"
#include "cli/history.hpp"
#include "cli/page_command.hpp"
#include "cli/wav_audio_host.hpp"
#include "config/config.hpp"
#include "session/internal.hpp"

#include "voxlet_core/log.hpp"
#include "voxlet_core/text.hpp"

#include <boost/asio/thread_pool.hpp>

#include <iostream>
#include <ostream>

namespace dictova::cli {

namespace asio = boost::asio;
namespace log = voxlet_core::log;
namespace ev = state::event;
using voxlet_core::Error;
using voxlet_core::Result;

namespace {

constexpr std::string_view kAbout =
    "dictova-cli:Dictova 语音听写的命令行工具,不需要桌面。把 WAV 文件当作麦克风走一遍听写流程(识别,再润色),\n"
    "检查本机听写所需的一切,或执行设置页和统计页的命令。桌面程序是 dictova(dictova --help)。\n"
    "设置与历史在 ${XDG_CONFIG_HOME:-~/.config}/com.corvane.dictova/,密钥在桌面的 Secret Service(密钥环)里。\n\n";

constexpr std::string_view kUsage =
    "用法:\n"
    "  dictova-cli transcribe 文件.wav [--raw]   识别 WAV 文件并输出文字(--raw:不润色)\n"
    "  dictova-cli doctor                        检查本机听写所需的配置与设备\n"
    "  dictova-cli command 命令名 < 参数.json    执行一条设置页命令(参数为 JSON,从标准输入读入)\n"
    "  dictova-cli history search 词语…          搜索听写记录(--from/--to 日期 YYYY-MM-DD)\n"
    "  dictova-cli history export --format csv|jsonl|md   把听写记录导出到标准输出\n"
    "  dictova-cli --version                     显示版本\n";

// Waits for the next session event; the task that owed it may have ended without one.
Result<state::Event> next_event(voxlet_core::Receiver<state::Event>& events) {
    auto event = events.recv();
    if (!event) return Error("识别任务意外结束,没有给出结果");
    return std::move(*event);
}

// Already the PCM the service is sent (a take): it goes out as it is, not through a conversion
// that could change a sample.
bool is_service_pcm(const Wav& wav) {
    return wav.sample_rate == audio::kPcmRate && wav.channels == 1 && wav.format == WavSampleFormat::I16;
}

}  // namespace

Result<std::string> transcribe(const config::ConfigSource& source, const std::filesystem::path& file,
                               TranscribeOptions options) {
    auto config = source.load();
    if (!config) return std::move(config).error().context("无法加载配置");
    auto wav = read_wav_file(file);
    if (!wav) return std::move(wav).error();
    const double seconds = static_cast<double>(wav->frames()) / wav->sample_rate;
    if (seconds > static_cast<double>(options.limit.count()))
        return Error::format("音频长 {:.1f} 秒,超过单次听写上限 {} 秒", seconds, options.limit.count());

    asio::thread_pool runtime(2);
    auto [events_tx, events_rx] = voxlet_core::unbounded_channel<state::Event>();
    auto [pcm_tx, pcm_rx] = voxlet_core::channel<audio::Pcm>(session::kPcmChannelCapacity);
    auto recognition = voxlet_core::spawn(runtime.get_executor(),
                                          session::recognition_task(config->asr, std::move(pcm_rx), events_tx));
    events_tx.reset();

    std::optional<state::Event> early;
    if (is_service_pcm(*wav)) {
        // 300 s of blocks fit the channel: nothing is dropped.
        const auto& data = wav->data;
        for (std::size_t at = 0; at < data.size(); at += audio::kBlockBytes) {
            const auto end = std::min(data.size(), at + audio::kBlockBytes);
            pcm_tx.try_send(audio::Pcm(data.begin() + static_cast<std::ptrdiff_t>(at),
                                       data.begin() + static_cast<std::ptrdiff_t>(end)));
        }
        pcm_tx.reset();
    } else {
        // The file plays as a microphone would, through the capture's conversion and block cutting.
        WavAudioHost host(std::move(*wav), {.device_name = "WAV 文件 " + file.filename().string()});
        auto capture = audio::Capture::start(host, std::move(pcm_tx));
        if (!capture) {
            recognition.abort();
            return std::move(capture).error().context("无法播放 WAV 音频");
        }
        // A recognition that fails while the file still plays ends the playback early.
        while (!host.wait_played(1, std::chrono::milliseconds(20))) {
            if ((early = events_rx.try_recv())) break;
        }
        audio::Capture::stop(std::move(*capture));
    }

    auto recognized = early ? Result<state::Event>(std::move(*early)) : next_event(events_rx);
    if (!recognized) return std::move(recognized).error();
    if (auto* fatal = std::get_if<ev::Fatal>(&*recognized)) return Error(std::move(fatal->message));
    auto* final_text = std::get_if<ev::AsrFinal>(&*recognized);
    if (!final_text) return Error("识别任务给出了意外的结果");
    if (voxlet_core::text::is_blank(final_text->text)) {
        log::err("[cli] 没听到");
        return std::string();
    }
    if (options.raw) return std::move(final_text->text);

    auto [polish_tx, polish_rx] = voxlet_core::unbounded_channel<state::Event>();
    voxlet_core::spawn(runtime.get_executor(),
                       session::run_polish(config->polish, std::move(final_text->text), std::move(polish_tx)));
    auto polished = next_event(polish_rx);
    if (!polished) return std::move(polished).error();
    if (auto* ok = std::get_if<ev::PolishOk>(&*polished)) return std::move(ok->text);
    if (auto* fallback = std::get_if<ev::PolishErr>(&*polished)) return std::move(fallback->text);
    return Error("润色任务给出了意外的结果");
}

int run(const Machine& machine, std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
    if (args.empty()) {
        err << kUsage;
        return 2;
    }
    const auto command = args[0];
    if (command == "-h" || command == "--help" || command == "help") {
        out << kAbout << kUsage;
        return 0;
    }
    if (command == "--version") {
        out << "dictova-cli " << DICTOVA_VERSION << "\n";
        return 0;
    }
    if (command == "transcribe") {
        std::optional<std::string_view> file;
        TranscribeOptions options;
        for (auto arg : args.subspan(1)) {
            if (arg == "--raw") {
                options.raw = true;
            } else if (arg.starts_with("--") || file) {
                err << "dictova-cli: 多余的参数 " << arg << "\n" << kUsage;
                return 2;
            } else {
                file = arg;
            }
        }
        if (!file) {
            err << "dictova-cli: 缺少 WAV 文件\n" << kUsage;
            return 2;
        }
        auto text = transcribe(machine.settings, std::filesystem::path(*file), options);
        if (!text) {
            err << fmt::format("dictova-cli: {:#}\n", text.error());
            return 1;
        }
        out << *text << "\n";
        return 0;
    }
    if (command == "doctor") {
        if (args.size() != 1) {
            err << "dictova-cli: doctor 不接受参数\n" << kUsage;
            return 2;
        }
        const auto report = doctor(machine);
        out << report.text;
        return report.all_ok ? 0 : 1;
    }
    if (command == "history") return run_history(args.subspan(1), out, err);
    if (command == "command") return run_page_command(machine.commands, args.subspan(1), std::cin, out, err);
    err << "dictova-cli: 未知命令 " << command << "\n" << kUsage;
    return 2;
}

}  // namespace dictova::cli
