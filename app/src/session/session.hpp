#pragma once
// The running heart of the dictation core: one thread owns the dictation state, takes every event
// from one channel, asks `state::step` what to do and carries the actions out; the slow work of a
// dictation (microphone start, streaming recognition, recording limit, polishing) runs as tasks on
// the dictation runtime and reports back through the same channel. The loop itself never waits.

#include "audio/capture.hpp"
#include "config/config.hpp"
#include "hotkey/hotkey.hpp"
#include "hud/hud.hpp"
#include "inject/inject.hpp"
#include "platform/audio_host.hpp"
#include "state/state.hpp"
#include "takes/take_store.hpp"

#include "voxlet_core/asr/client.hpp"
#include "voxlet_core/channel.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

namespace dictova::session {

using EventSender = voxlet_core::Sender<state::Event>;
using EventReceiver = voxlet_core::Receiver<state::Event>;

inline constexpr std::size_t kPcmChannelCapacity = 4096;
inline constexpr std::size_t kAttemptChannelCapacity = 4096;

// Messages the HUD flashes for failures of the session itself.
inline constexpr std::string_view kConfigMissing = "配置缺失,请先设置密钥";
inline constexpr std::string_view kCaptureThreadGone = "采集线程异常退出";
inline constexpr std::string_view kCreditsExhausted = "额度用完了,联系作者充值";
inline constexpr std::string_view kPasteFailed = "注入失败,可从托盘取回";
// No connection to the recognition service, the recording kept as a take for a retry.
inline constexpr std::string_view kServiceUnreachable = "连不上语音服务,录音已保存,可稍后重试";
// The cause kept with a take whose dictation Esc ended after the words were spoken.
inline constexpr std::string_view kEscKeptCause = "已按 Esc 取消,录音已保留";

// Everything the dictation core reaches outside itself, as interfaces. The desktop hands in its
// adapters; tests put recording fakes behind the same seams. Each must outlive the core.
struct Deps {
    std::string app_name = "dictova";
    const config::ConfigSource& config;
    hotkey::KeyWatch& keys;
    platform::AudioHost& audio;
    inject::Paster& paste;
    std::chrono::steady_clock::duration recording_limit = audio::kRecordingLimit;
    voxlet_core::asr::client::RecognizeOptions recognition = {};
    // Where every take is kept until delivered; none keeps no takes.
    const takes::TakeStore* takes = nullptr;
    // The polish connection is opened while the user speaks; off only to measure what that saves.
    bool polish_connection_ahead = true;
};

struct Orchestrator {
    // Starts the "session-orchestrator" thread with its own runtime; never joined.
    static void spawn(Deps deps, hud::Hud hud, inject::LastResult last_result);
};

// The orchestrator thread's body: start-up, then the event loop. Returns only when `stop` is
// requested (the desktop never does), after aborting the tasks of the current dictation.
void run(const Deps& deps, hud::Hud hud, inject::LastResult last_result, boost::asio::any_io_executor runtime,
         const std::stop_token& stop = {});

}  // namespace dictova::session
