#include "session/internal.hpp"

#include "voxlet_core/log.hpp"
#include "voxlet_core/overloaded.hpp"
#include "voxlet_core/thread.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

namespace dictova::session {

namespace log = voxlet_core::log;
using voxlet_core::overloaded;

namespace {

double ms_since(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The microphone's stream for the next dictation, opened paused so that a tap only has to resume
// it. Without one the tap opens the stream itself and reports what fails.
std::optional<audio::Capture> prepare_capture(platform::AudioHost& host) {
    auto capture = audio::Capture::prepare(host);
    if (!capture) {
        log::out("[audio] 录音流未能预先打开,按键时再试:{:#}", capture.error());
        return std::nullopt;
    }
    return std::move(*capture);
}

// The prepared stream if it still records the default device, else one opened now.
voxlet_core::Result<audio::Capture> take_prepared(platform::AudioHost& host, std::optional<audio::Capture>& prepared) {
    if (prepared && !prepared->usable()) {
        log::out("[audio] 预先打开的录音流已失效(服务重启或默认设备已变),重新打开");
        prepared.reset();
    }
    if (!prepared) return audio::Capture::prepare(host);
    auto capture = std::move(*prepared);
    prepared.reset();
    return capture;
}

// How long after the tap the recording's first sample was captured: speech before it is lost.
void log_first_sample(std::chrono::steady_clock::time_point tapped_at,
                      std::optional<std::chrono::steady_clock::time_point> first) {
    if (!first) {
        log::out("[audio] 录音期间没有收到任何音频");
        return;
    }
    // Estimated back from the audio delivered; a source that hands over faster than real time
    // would put it before the tap.
    log::out("[audio] 按键到首个采样 {:.1f} ms", std::max(0.0, ms_since(tapped_at, *first)));
}

}  // namespace

CaptureSender spawn_capture_thread(platform::AudioHost& host) {
    auto [tx, rx] = voxlet_core::unbounded_channel<CaptureCmd>();
    try {
        std::thread([commands = std::move(rx), &host]() mutable {
            voxlet_core::set_current_thread_name("capture-thread");
            std::optional<audio::Capture> current;
            std::optional<audio::Capture> prepared = prepare_capture(host);
            std::chrono::steady_clock::time_point tapped_at{};
            while (auto command = commands.recv()) {
                std::visit(overloaded{
                               [&](CaptureCmd::Start& start) {
                                   auto capture = take_prepared(host, prepared);
                                   if (!capture) {
                                       start.started.send(std::move(capture).error());
                                       return;
                                   }
                                   if (auto recording = capture->record(std::move(start.pcm_tx)); !recording) {
                                       start.started.send(std::move(recording).error());
                                       return;
                                   }
                                   current.emplace(std::move(*capture));
                                   tapped_at = start.tapped_at;
                                   log::out("[audio] 录音流已开始(按键后 {:.1f} ms)",
                                            ms_since(tapped_at, std::chrono::steady_clock::now()));
                                   start.started.send(voxlet_core::ok());
                               },
                               [&](CaptureCmd::Stop& stop) {
                                   if (current) {
                                       const auto first = current->first_sample_at();
                                       auto recording = audio::Capture::stop(std::move(*current));
                                       current.reset();
                                       log::out("[session] 采集已停止,整段 PCM {} 字节", recording.size());
                                       log_first_sample(tapped_at, first);
                                   }
                                   stop.done.send(voxlet_core::Unit{});
                                   if (!prepared) prepared = prepare_capture(host);
                               },
                           },
                           command->cmd);
            }
            log::out("[session] 采集线程退出(命令通道已关闭)");
        }).detach();
    } catch (const std::system_error& e) {
        voxlet_core::panic("[session] 启动采集线程失败", e.what());
    }
    return std::move(tx);
}

}  // namespace dictova::session
