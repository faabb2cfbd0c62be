// The dictation core end to end: real orchestrator, capture path, recognition client, polishing,
// configuration and history against dictova-peer; recording fakes only for the HUD window, the
// paste, the hotkey tap and the microphone (a WAV played through the real capture conversion).

#include "support/dictation.hpp"

#include "commands/table.hpp"
#include "commands/takes.hpp"
#include "takes/wav_header.hpp"
#include "voxlet_core/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

using namespace dictova;
using namespace dictova::test_support;
using hud::HudPayload;
using nlohmann::json;

namespace {

constexpr const char* kTranscript = "今天天气不错,我们出去走走。";

json asr_sessions(const json& log) { return log.value("asr", json::array()); }

std::size_t polish_calls(const json& log) {
    std::size_t n = 0;
    for (const auto& r : log.value("http", json::array())) n += r.value("path", "") == "/api/v3/responses";
    return n;
}

// The PCM a recognition session received matches the whole recording, byte for byte and in order.
void expect_whole_recording(const json& session, const std::vector<std::uint8_t>& pcm) {
    EXPECT_EQ(session.value("pcm_bytes", 0u), pcm.size());
    EXPECT_EQ(session.value("pcm_crc32", 0u), peer::testing::pcm_crc32(pcm));
    EXPECT_TRUE(session.value("last_packet", false));
}

std::vector<std::filesystem::path> take_files(const Dictation& d) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(d.takes().folder(), ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path());
    return out;
}

// Takes are removed by their writer once the file is complete, just after the dictation ends.
bool wait_no_take_files(const Dictation& d, Clock::duration limit = 5s) {
    const auto deadline = Clock::now() + limit;
    while (!take_files(d).empty()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::optional<takes::TakeInfo> wait_failed_take(const Dictation& d, Clock::duration limit = 10s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (auto listed = d.takes().list(); !listed.empty()) return listed.front();
        if (Clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

// The writer is done with the n-th kept take: its log line follows the store's change.
bool wait_kept(Dictation& d, std::size_t n, Clock::duration limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (d.log().count("已保留,可在统计页重试") < n) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::vector<HudPayload::Mode> modes(const std::vector<HudPayload>& payloads) {
    std::vector<HudPayload::Mode> out;
    for (const auto& p : payloads) out.push_back(p.mode);
    return out;
}

// The running transcripts are what the service said so far: each a start of the whole text.
void expect_growing_starts(const std::vector<std::string>& texts, const std::string& whole) {
    std::size_t longest = 0;
    for (const auto& t : texts) {
        EXPECT_TRUE(whole.starts_with(t)) << t;
        EXPECT_GE(t.size(), longest) << "the text shrank to " << t;
        longest = std::max(longest, t.size());
    }
}

// Writes config.json beside the takes folder, as the settings page would.
std::function<void(const std::filesystem::path&)> with_config(json config) {
    return [config = std::move(config)](const std::filesystem::path& takes_folder) {
        std::filesystem::create_directories(takes_folder.parent_path());
        std::ofstream(takes_folder.parent_path() / "config.json") << config.dump();
    };
}

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(Dictation, SpeechIsRecognisedPolishedPastedAndRecorded) {
    Dictation d(
        {.tls = true, .script = {{"asr", {{"transcript", kTranscript}}}, {"polish", {{"reply", "整理:{input}"}}}}});
    d.record_whole_wav();
    ASSERT_TRUE(d.wait_delivered());
    ASSERT_TRUE(d.hud().wait_for(HudPayload::hide()));

    const std::string polished = std::string("整理:") + kTranscript;
    EXPECT_EQ(d.pasted(), std::vector<std::string>{polished});
    EXPECT_EQ(d.last_result().get(), polished);

    const auto log = d.peer().log();
    ASSERT_EQ(asr_sessions(log).size(), 1u);
    expect_whole_recording(asr_sessions(log)[0], d.wav_pcm());
    EXPECT_EQ(polish_calls(log), 1u);

    const auto history = d.history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].text, polished);
    EXPECT_EQ(history[0].chars, voxlet_core::text::scalar_count(polished));
    EXPECT_GT(history[0].duration_ms, 0u);
    EXPECT_GT(history[0].ts, 1'600'000'000u);
    EXPECT_TRUE(history[0].latency_ms.has_value());
    EXPECT_EQ(history[0].polished, std::optional<bool>(true));

    EXPECT_EQ(modes(d.hud().payloads()),
              (std::vector<HudPayload::Mode>{HudPayload::Mode::Recording, HudPayload::Mode::Thinking,
                                             HudPayload::Mode::Hide}));
    // Delivered: its audio is not kept.
    EXPECT_TRUE(wait_no_take_files(d));
    EXPECT_TRUE(d.log().wait_for("[session] 事件 FnTap -> 状态 Recording | 动作 [HudRecording, StartCapture]", 0s));
    EXPECT_TRUE(d.log().wait_for("[session] 事件 FnTap -> 状态 Thinking | 动作 [StopCapture, HudThinking]", 0s));
    EXPECT_TRUE(d.log().wait_for(std::string("[session] 事件 PolishOk(\"") + polished +
                                     "\") -> 状态 Idle | 动作 [Inject(\"" + polished + "\"), HudHide]",
                                 0s));
    EXPECT_TRUE(d.log().wait_for(fmt::format("[session] 采集已停止,整段 PCM {} 字节", d.wav_pcm().size()), 0s));
    EXPECT_TRUE(d.log().wait_for("[session] StopCapture:采集已停止,pcm sender 已关闭(结束包已触发)", 0s));
    EXPECT_EQ(d.log().count("[asr] 识别失败"), 0u);
    EXPECT_FALSE(d.session_active());
}

// Over a network with distance (the peer's relay), the polish call goes on a connection opened
// while the user still spoke, and everything arrives whole.
TEST(Dictation, PolishGoesOnAConnectionOpenedWhileTheUserSpeaks) {
    Dictation d({.tls = true,
                 .script = {{"asr", {{"transcript", kTranscript}}}, {"polish", {{"reply", "整理:{input}"}}}},
                 .mic = tone_wav(2.0),
                 .mic_pace = 10ms,
                 .peer_args = {"--delay-ms", "15"}});
    d.tap_fn();
    // The recognition's connection and the polish one, both open before the stop.
    json open;
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        open = d.peer().log()["connections"];
        if (open.size() >= 2 || d.mic().wait_played(1, 0s)) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(open.size(), 2u) << "not both connections were open while recording: " << open.dump();
    ASSERT_TRUE(d.mic().wait_played(1, 20s));
    d.tap_fn();
    ASSERT_TRUE(d.wait_delivered());

    EXPECT_EQ(d.pasted(), std::vector<std::string>{std::string("整理:") + kTranscript});
    const auto log = d.peer().log();
    ASSERT_EQ(asr_sessions(log).size(), 1u);
    expect_whole_recording(asr_sessions(log)[0], d.wav_pcm());
    ASSERT_EQ(polish_calls(log), 1u);
    json polish_connection;
    for (const auto& c : open)
        if (c["requests"] == 0) polish_connection = c["id"];
    EXPECT_EQ(log["http"][0]["connection"], polish_connection);
    EXPECT_EQ(log["connections"].size(), 2u);
}

// The connection dies while the user still speaks: one retry, whose new connection first gets
// everything recorded so far and then the live audio, so it hears the whole recording.
TEST(Dictation, ConnectionLostMidRecordingIsRetriedWithTheWholeBacklog) {
    Dictation d(
        {.script = {{"asr",
                     {{"transcript", kTranscript},
                      {"sessions", json::array({{{"events", json::array({{{"after_packets", 3}, {"send", "reset"}}})}},
                                                json::object()})}}}},
         .mic = tone_wav(2.0),
         .mic_pace = 3ms});
    d.tap_fn();
    // The retry happens while the microphone is still playing.
    ASSERT_TRUE(d.log().wait_for("[asr] 识别失败,重试 1 次:"));
    EXPECT_FALSE(d.mic().wait_played(1, 0s));
    ASSERT_TRUE(d.mic().wait_played(1, 20s));
    d.tap_fn();
    ASSERT_TRUE(d.wait_delivered());

    EXPECT_EQ(d.log().count("[asr] 识别失败,重试 1 次:"), 1u);
    EXPECT_EQ(d.log().count("[asr] 识别失败(已重试 1 次)"), 0u);
    const auto sessions = asr_sessions(d.peer().log());
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].value("audio_packets", 0u), 3u);
    expect_whole_recording(sessions[1], d.wav_pcm());
    EXPECT_EQ(d.pasted(), std::vector<std::string>{kTranscript});
    EXPECT_TRUE(d.log().wait_for(std::string("[asr] 终稿:") + kTranscript, 0s));
}

// The failure comes after the user stopped: the retry gets the whole recording and an
// immediately ended stream.
TEST(Dictation, FailureAfterStopIsRetriedWithTheWholeRecording) {
    Dictation d(
        {.script = {{"asr",
                     {{"transcript", kTranscript},
                      {"sessions", json::array({{{"events", json::array({{{"at_last", true}, {"send", "close"}}})}},
                                                json::object()})}}}}});
    d.record_whole_wav();
    ASSERT_TRUE(d.wait_delivered());

    EXPECT_TRUE(d.log().wait_for("[asr] 识别失败,重试 1 次:ASR 连接在终稿前被关闭", 0s));
    const auto sessions = asr_sessions(d.peer().log());
    ASSERT_EQ(sessions.size(), 2u);
    expect_whole_recording(sessions[0], d.wav_pcm());
    expect_whole_recording(sessions[1], d.wav_pcm());
    EXPECT_EQ(d.pasted(), std::vector<std::string>{kTranscript});
}

TEST(Dictation, TwoFailuresEndTheDictationWithTheRightMessage) {
    struct Row {
        const char* name;
        json error;
        std::string flash;
    };
    const Row rows[] = {
        {"credits exhausted",
         {{"send", "error"}, {"code", 45000292}, {"message", R"({"error":"402 Payment Required: no credits left"})"}},
         "额度用完了,联系作者充值"},
        {"any other failure",
         {{"send", "error"}, {"code", 55000031}, {"message", R"({"error":"server busy"})"}},
         R"(语音识别失败:ASR 握手被拒: code=55000031 body={"error":"server busy"})"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Dictation d({.script = {{"asr", {{"first", r.error}}}}});
        // The recording goes on into the take until the user stops it; then the failure is told.
        d.record_whole_wav();
        ASSERT_TRUE(d.hud().wait_for(HudPayload::flash(r.flash)));
        ASSERT_TRUE(d.wait_idle());
        EXPECT_EQ(d.log().count("[asr] 识别失败,重试 1 次:"), 1u);
        EXPECT_EQ(d.log().count("[asr] 识别失败(已重试 1 次):"), 1u);
        EXPECT_TRUE(d.log().wait_for("[session] CancelSession:已 abort 在途任务、丢弃采集", 5s));
        EXPECT_EQ(asr_sessions(d.peer().log()).size(), 2u);
        EXPECT_TRUE(d.pasted().empty());
        EXPECT_TRUE(d.history().empty());
    }
}

// A service that takes the connection and never answers the upgrade: the attempt and its retry
// each give up after the connection limit, and the dictation ends with the failure on the HUD
// instead of waiting in "thinking" for ever.
TEST(Dictation, SilentServiceEndsTheDictationWithTheTimeout) {
    constexpr auto kLimit = std::chrono::seconds(1);
    Dictation d({.script = {{"asr", {{"silent", true}}}}, .recognition = {.connect_timeout = kLimit, .on_text = {}}});
    const auto begun = Clock::now();
    d.record_whole_wav();
    const std::string message = "语音识别失败:连接语音识别服务超时(1 秒内未完成握手)";
    ASSERT_TRUE(d.hud().wait_for(HudPayload::flash(message), begun + 2 * kLimit + 4s - Clock::now()));
    ASSERT_TRUE(d.wait_idle());

    EXPECT_EQ(d.hud().payloads(),
              (std::vector<HudPayload>{HudPayload::recording(), HudPayload::thinking(), HudPayload::flash(message)}));
    EXPECT_TRUE(d.log().wait_for(
        fmt::format("[session] 事件 Fatal(\"{0}\") -> 状态 Idle | 动作 [HudFlash(\"{0}\"), CancelSession]", message),
        0s));
    EXPECT_EQ(d.log().count("[asr] 识别失败,重试 1 次:连接语音识别服务超时(1 秒内未完成握手)"), 1u);
    EXPECT_EQ(d.log().count("[asr] 识别失败(已重试 1 次):连接语音识别服务超时(1 秒内未完成握手)"), 1u);
    EXPECT_FALSE(d.session_active());
    EXPECT_TRUE(d.pasted().empty());
    EXPECT_TRUE(d.history().empty());
    // Two attempts, both left unanswered and both let go by the client.
    json sessions;
    for (int i = 0; i < 200; ++i) {
        sessions = asr_sessions(d.peer().log());
        if (sessions.size() == 2 && sessions[1].contains("end")) break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(sessions.size(), 2u);
    for (const auto& s : sessions) {
        EXPECT_FALSE(s.contains("status")) << s;
        EXPECT_EQ(s.value("end", ""), "client left unanswered") << s;
    }
}

TEST(Dictation, SlowPolishFallsBackToTheRawTextAfterTheConfiguredTimeout) {
    Dictation d(
        {.script = {{"asr", {{"transcript", kTranscript}}}, {"polish", {{"delay_ms", 3000}, {"reply", "太迟了"}}}},
         .polish_timeout = std::chrono::milliseconds(300)});
    d.record_whole_wav();
    ASSERT_TRUE(d.wait_delivered());

    EXPECT_TRUE(d.log().wait_for("[polish] 超时(300ms),降级用 ASR 原文", 0s));
    EXPECT_EQ(d.pasted(), std::vector<std::string>{kTranscript});
    EXPECT_TRUE(d.hud().wait_for(HudPayload::flash("润色失败,已用原文"), 0s));
    const auto history = d.history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].text, kTranscript);
    EXPECT_EQ(history[0].polished, std::optional<bool>(false)) << "the raw text was kept";
    // The wait for the polish lies between the stop and the paste.
    ASSERT_TRUE(history[0].latency_ms.has_value());
    EXPECT_GE(*history[0].latency_ms, 300u);
}

// Esc while the transcript or the polish is still awaited: everything of the dictation stops and
// nothing reaches the user's application or the history; the spoken words stay as a take to retry.
TEST(Dictation, EscWhileThinkingOrPolishingDeliversNothing) {
    struct Row {
        const char* name;
        json script;
        const char* wait_before_esc;
    };
    const Row rows[] = {
        {"waiting for the transcript", {{"asr", {{"final", {{"delay_ms", 600}}}}}}, "-> 状态 Thinking"},
        {"polishing", {{"polish", {{"delay_ms", 600}}}}, "[session] 事件 AsrFinal("},
        {"the service not answering yet",
         {{"asr", {{"first", {{"send", "response"}, {"delay_ms", 2000}}}, {"final", {{"delay_ms", 600}}}}}},
         "-> 状态 Thinking"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Dictation d({.script = r.script});
        d.record_whole_wav();
        ASSERT_TRUE(d.log().wait_for(r.wait_before_esc));
        d.tap_esc();
        ASSERT_TRUE(d.wait_idle());
        EXPECT_TRUE(d.log().wait_for("[session] 事件 EscTap -> 状态 Idle | 动作 [CancelSession, HudHide]", 0s));
        // Past the moment the late answer would have come.
        std::this_thread::sleep_for(1s);
        EXPECT_TRUE(d.pasted().empty());
        EXPECT_TRUE(d.history().empty());
        EXPECT_EQ(d.log().count("[polish] 完成"), 0u);
        // The abort is no failure: nothing retried, nothing reported.
        EXPECT_EQ(d.log().count("[asr] 识别失败"), 0u);
        EXPECT_EQ(d.hud().payloads().back(), HudPayload::hide());
        EXPECT_FALSE(d.session_active());
        const auto kept = wait_failed_take(d);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->cause, dictova::session::kEscKeptCause);
        EXPECT_EQ(kept->duration_ms, d.wav_pcm().size() / 32);
    }
}

TEST(Dictation, BlankTranscriptFlashesNothingHeard) {
    Dictation d({.script = {{"asr", {{"transcript", ""}}}}});
    d.record_whole_wav();
    ASSERT_TRUE(d.hud().wait_for(HudPayload::flash("没听到")));
    ASSERT_TRUE(d.wait_idle());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(polish_calls(d.peer().log()), 0u);
    EXPECT_EQ(d.log().count("[polish]"), 0u);
    EXPECT_TRUE(d.pasted().empty());
    EXPECT_TRUE(d.history().empty());
}

TEST(Dictation, MissingConfigurationIsFlashedAndNothingStarts) {
    Dictation d({.keys = false});
    EXPECT_TRUE(d.log().wait_for(
        "[session] 启动时诊断:配置暂不可用(不影响后续录音,真正用于录音的配置在每次开始录音时重新读取):", 0s));
    d.tap_fn();
    ASSERT_TRUE(d.hud().wait_for(HudPayload::flash("配置缺失,请先设置密钥")));
    ASSERT_TRUE(d.wait_idle());
    EXPECT_EQ(d.hud().payloads().front(), HudPayload::recording());
    EXPECT_TRUE(d.log().wait_for("[session] 配置加载失败,无法开始录音:", 0s));
    EXPECT_TRUE(d.log().wait_for(
        R"([session] 事件 Fatal("配置缺失,请先设置密钥") -> 状态 Idle | 动作 [HudFlash("配置缺失,请先设置密钥"), CancelSession])",
        0s));
    // The microphone started with the tap is stopped by the refusal; nothing reaches the service.
    EXPECT_TRUE(d.log().wait_for("[session] 采集已停止"));
    EXPECT_TRUE(asr_sessions(d.peer().log()).empty());
}

// The recording limit stops a recording exactly as a second Fn tap would.
TEST(Dictation, RecordingLimitStopsTheRecording) {
    Dictation d({.script = {{"asr", {{"transcript", kTranscript}}}},
                 .mic = tone_wav(5.0),
                 .mic_pace = 10ms,
                 .recording_limit = std::chrono::milliseconds(300)});
    d.tap_fn();
    ASSERT_TRUE(d.wait_delivered());
    EXPECT_TRUE(
        d.log().wait_for("[session] 事件 RecordingTimeout -> 状态 Thinking | 动作 [StopCapture, HudThinking]", 0s));
    EXPECT_EQ(d.pasted(), std::vector<std::string>{kTranscript});
    const auto sessions = asr_sessions(d.peer().log());
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(sessions[0].value("last_packet", false));
    EXPECT_LT(sessions[0].value("pcm_bytes", 0u), d.wav_pcm().size());
    const auto history = d.history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_GE(history[0].duration_ms, 300u);
}

// A failed paste still leaves the text in the history and the tray, and its flash is not
// hidden by the hide that follows it.
TEST(Dictation, FailedPasteIsStillRecordedAndStaysVisible) {
    Dictation d({.script = {{"asr", {{"transcript", kTranscript}}}}, .paste_fails = true});
    d.record_whole_wav();
    ASSERT_TRUE(d.wait_delivered());
    ASSERT_TRUE(d.wait_idle());
    EXPECT_TRUE(d.log().wait_for("[inject] 注入失败:模拟的粘贴失败", 5s));
    EXPECT_EQ(d.last_result().get(), kTranscript);
    ASSERT_EQ(d.history().size(), 1u);
    EXPECT_EQ(d.hud().payloads().back(), HudPayload::flash("注入失败,可从托盘取回"));
}

// Both attempts fail: the take keeps exactly the PCM the service was sent, all of it, though the
// service failed at once, and it is listed as failed with the message the user saw.
TEST(Takes, BothAttemptsFailedKeepsTheWholeRecordingAsAFailedTake) {
    struct Row {
        const char* name;
        json script;
        std::optional<std::string> endpoint;
        std::string cause;
    };
    const Row rows[] = {
        {"service refuses", {{"asr", {{"refuse", {{"status", 503}, {"body", "维护中"}}}}}}, std::nullopt, ""},
        {"service unreachable", json::object(), "ws://127.0.0.1:1/api/v3/sauc/bigmodel_async",
         std::string(session::kServiceUnreachable)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Dictation d({.script = r.script, .mic = tone_wav(1.5)});
        ScopedEnv env;
        if (r.endpoint) env.set("DICTOVA_ASR_ENDPOINT", *r.endpoint);
        d.tap_fn();
        ASSERT_TRUE(d.log().wait_for("[asr] 识别失败(已重试 1 次)"));
        EXPECT_TRUE(d.session_active());  // still recording
        ASSERT_TRUE(d.mic().wait_played(1, 20s));
        d.tap_fn();
        ASSERT_TRUE(d.wait_idle());
        const auto take = wait_failed_take(d);
        ASSERT_TRUE(take);
        // The take is kept on its own thread: the flash may reach the HUD a moment later.
        auto payloads = d.hud().payloads();
        auto is_flash = [](const HudPayload& p) { return p.mode == HudPayload::Mode::Flash; };
        for (int i = 0; i < 200 && std::none_of(payloads.begin(), payloads.end(), is_flash); ++i) {
            std::this_thread::sleep_for(50ms);
            payloads = d.hud().payloads();
        }
        const auto flash = std::find_if(payloads.rbegin(), payloads.rend(), is_flash);
        ASSERT_NE(flash, payloads.rend());
        // The pill shows the cause's first words, the take keeps it whole.
        EXPECT_EQ(dictova::hud::flash_line(take->cause), flash->msg);
        if (!r.cause.empty()) {
            EXPECT_EQ(take->cause, r.cause);
        }

        const auto pcm = d.wav_pcm();
        const auto bytes = file_bytes(d.takes().wav_path(take->id));
        ASSERT_GE(bytes.size(), 44u);
        EXPECT_EQ(takes::check_header(bytes, bytes.size()), takes::HeaderCheck::Valid);
        EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 44, bytes.end()), pcm);
        EXPECT_EQ(take->duration_ms, pcm.size() / 32);
        EXPECT_TRUE(d.pasted().empty());
        EXPECT_TRUE(d.history().empty());
    }
}

// What the service is sent and what the take keeps are the same bytes: the first attempt's
// audio up to its failure, then the rest, which the retry also heard from the start.
TEST(Takes, TheTakeHoldsWhatTheServiceReceived) {
    Dictation d({.script = {{"asr",
                             {{"sessions",
                               json::array({{{"events", json::array({{{"after_packets", 4}, {"send", "reset"}}})}},
                                            {{"events", json::array({{{"at_last", true}, {"send", "close"}}})}}})}}}}});
    d.record_whole_wav();
    const auto take = wait_failed_take(d);
    ASSERT_TRUE(take);
    const auto sessions = asr_sessions(d.peer().log());
    ASSERT_EQ(sessions.size(), 2u);
    const auto bytes = file_bytes(d.takes().wav_path(take->id));
    ASSERT_GE(bytes.size(), 44u);
    const std::vector<std::uint8_t> kept(bytes.begin() + 44, bytes.end());
    EXPECT_EQ(kept, d.wav_pcm());
    const auto first = sessions[0].value("pcm_bytes", std::size_t{0});
    ASSERT_GT(first, 0u);
    ASSERT_LT(first, kept.size());
    EXPECT_EQ(sessions[0].value("pcm_crc32", 0u), peer::testing::pcm_crc32(std::vector<std::uint8_t>(
                                                      kept.begin(), kept.begin() + static_cast<long>(first))));
    expect_whole_recording(sessions[1], kept);
}

// A kill left a take whose header claims nothing: the next start lists it with a repaired header.
TEST(Takes, ATakeCutShortByAKillIsListedAtTheNextStart) {
    const std::string id = "1765800000123-0a1b2c3d";
    std::vector<std::uint8_t> pcm(6400, 0x11);
    Dictation d({.before_start = [&](const std::filesystem::path& folder) {
        std::filesystem::create_directories(folder);
        const auto header = takes::wav_header(0);
        std::ofstream out(folder / (id + ".wav"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(header.data()), header.size());
        out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size()));
    }});
    const auto listed = d.takes().list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, id);
    EXPECT_EQ(listed[0].cause, "程序意外退出");
    EXPECT_EQ(listed[0].duration_ms, 200u);
    const auto bytes = file_bytes(d.takes().wav_path(id));
    EXPECT_EQ(takes::check_header(bytes, bytes.size()), takes::HeaderCheck::Valid);

    // A new dictation that is delivered leaves the old failed take alone.
    d.record_whole_wav();
    ASSERT_TRUE(d.wait_delivered());
    ASSERT_TRUE(d.wait_idle());
    // Only the old take's .wav and .json stay once the new one's writer is done.
    const auto deadline = Clock::now() + 5s;
    while (take_files(d).size() != 2 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(take_files(d).size(), 2u);
    EXPECT_EQ(d.takes().list().size(), 1u);
}

namespace {

// What a retried take put on the clipboard.
class RecordingClipboard final : public platform::Clipboard {
public:
    voxlet_core::Result<std::string> read_text() override { return text; }
    voxlet_core::Result<void> write_text(std::string_view t) override {
        text = t;
        return voxlet_core::ok();
    }
    voxlet_core::Result<void> write_paste(std::string_view t) override { return write_text(t); }
    platform::ClipboardSnapshot snapshot() override { return {}; }
    voxlet_core::Result<void> restore(const platform::ClipboardSnapshot&) override { return voxlet_core::ok(); }
    void after_taken(std::chrono::steady_clock::time_point, std::chrono::milliseconds,
                     std::function<void(bool)> done) override {
        done(false);
    }
    voxlet_core::Result<bool> hand_over() override { return false; }
    std::string text;
};

struct NoAutostart final : platform::Autostart {
    voxlet_core::Result<void> enable() override { return voxlet_core::ok(); }
    voxlet_core::Result<void> disable() override { return voxlet_core::ok(); }
};
struct NoOpener final : platform::Opener {
    voxlet_core::Result<void> open_keyboard_settings() override { return voxlet_core::ok(); }
};

// The command context the desktop builds, over the test's take store, with a clipboard and HUD
// flashes that record.
struct TakeCommands {
    explicit TakeCommands(const Dictation& d)
        : context{.settings = settings,
                  .autostart = autostart,
                  .opener = opener,
                  .takes = &d.takes(),
                  .clipboard = &clipboard,
                  .flash = [this](std::string_view m) { flashes.emplace_back(m); }} {}
    EmptyStore store;
    const config::Settings settings{store};
    NoAutostart autostart;
    NoOpener opener;
    RecordingClipboard clipboard;
    std::vector<std::string> flashes;
    const commands::Context context;
};

const commands::Command& command(const std::vector<commands::Command>& table, std::string_view name) {
    return *std::ranges::find(table, name, &commands::Command::name);
}

}  // namespace

// A failed take, the service healthy again: the retry answers the text, puts it on the
// clipboard, counts it once in the history and removes the take; ids from outside are checked.
TEST(Takes, RetryDeliversAFailedTakeAndDeleteRemovesOne) {
    Dictation d({.script = {{"asr", {{"refuse", {{"status", 503}, {"body", "维护中"}}}}}}});
    d.record_whole_wav();
    const auto failed = wait_failed_take(d);
    ASSERT_TRUE(failed);
    ASSERT_TRUE(wait_kept(d, 1));

    TakeCommands fakes(d);
    auto& clipboard = fakes.clipboard;
    auto& flashes = fakes.flashes;
    std::atomic<int> changes = 0;
    d.takes().on_change([&] { ++changes; });
    const int before_retry = changes;
    const auto table = commands::make_table(fakes.context);

    auto listed = command(table, "list_takes").run(json::object());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["id"], failed->id);
    EXPECT_EQ((*listed)[0]["cause"], failed->cause);
    EXPECT_EQ((*listed)[0]["duration_ms"], failed->duration_ms);

    for (const char* bad : {"../history", "/etc/passwd", "1765800000123-0a1b2c3d"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(command(table, "retry_take").run({{"id", bad}}));
        EXPECT_FALSE(command(table, "delete_take").run({{"id", bad}}));
    }

    d.peer().set_script({{"asr", {{"transcript", kTranscript}}}, {"polish", {{"reply", "整理:{input}"}}}});
    auto retried = command(table, "retry_take").run({{"id", failed->id}});
    ASSERT_TRUE(retried) << retried.error().chain();
    const std::string polished = std::string("整理:") + kTranscript;
    EXPECT_EQ(*retried, polished);
    EXPECT_EQ(clipboard.text, polished);
    EXPECT_EQ(flashes, std::vector<std::string>{"重试成功,文字已复制到剪贴板"});
    EXPECT_EQ(changes, before_retry + 1);
    const auto history = d.history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].text, polished);
    EXPECT_FALSE(std::filesystem::exists(d.takes().wav_path(failed->id)));
    EXPECT_TRUE(take_files(d).empty());
    // The peer heard the very audio the take kept.
    const auto sessions = asr_sessions(d.peer().log());
    ASSERT_FALSE(sessions.empty());
    expect_whole_recording(sessions.back(), d.wav_pcm());

    // Another failed take, deleted.
    d.peer().set_script({{"asr", {{"refuse", {{"status", 503}, {"body", "维护中"}}}}}});
    d.record_whole_wav(2);
    const auto second = wait_failed_take(d);
    ASSERT_TRUE(second);
    ASSERT_TRUE(wait_kept(d, 2));
    const int before_delete = changes;
    ASSERT_TRUE(command(table, "delete_take").run({{"id", second->id}}));
    EXPECT_TRUE(take_files(d).empty());
    EXPECT_EQ(changes, before_delete + 1);
    d.takes().on_change({});
}

// The tray's retry: every failed take, oldest first; the texts reach the clipboard together and
// each counts once in the history. A take that fails again stays, with the new cause.
TEST(Takes, TheTrayRetriesEveryFailedTake) {
    Dictation d({.script = {{"asr", {{"refuse", {{"status", 503}, {"body", "维护中"}}}}}}});
    d.record_whole_wav();
    ASSERT_TRUE(wait_kept(d, 1));
    d.record_whole_wav(2);
    ASSERT_TRUE(wait_kept(d, 2));
    ASSERT_EQ(d.takes().list().size(), 2u);

    TakeCommands fakes(d);
    auto& clipboard = fakes.clipboard;
    auto& flashes = fakes.flashes;
    const auto& context = fakes.context;

    // Still down: nothing on the clipboard, the failure flashed, both takes kept with the new cause.
    commands::retry_all_takes(context);
    EXPECT_EQ(clipboard.text, "");
    ASSERT_EQ(flashes.size(), 1u);
    EXPECT_TRUE(flashes[0].starts_with("重试失败:")) << flashes[0];
    const auto still = d.takes().list();
    ASSERT_EQ(still.size(), 2u);
    for (const auto& take : still) EXPECT_EQ(take.cause, flashes[0]);

    d.peer().set_script({{"asr", {{"transcript", kTranscript}}}, {"polish", {{"reply", "整理:{input}"}}}});
    commands::retry_all_takes(context);
    const std::string polished = std::string("整理:") + kTranscript;
    EXPECT_EQ(clipboard.text, polished + "\n" + polished);
    EXPECT_EQ(flashes.back(), "重试成功,文字已复制到剪贴板");
    EXPECT_EQ(d.history().size(), 2u);
    EXPECT_TRUE(d.takes().list().empty());
    EXPECT_TRUE(take_files(d).empty());
}

// The user's words: the hotwords open the recognition and reach the polishing as terms to keep;
// the replacements change what is pasted and recorded — live in direct mode, and for a failed
// take retried in hosted mode.
TEST(Vocabulary, HotwordsAndReplacementsApplyLiveAndToARetriedTakeInHostedMode) {
    const std::vector<std::string> hotwords = {"张三", "Dictova"};
    Dictation d({.script = {{"asr", {{"transcript", "张三说天气不错"}}}, {"polish", {{"reply", "整理:{input}"}}}},
                 .before_start = [&](const std::filesystem::path& takes_folder) {
                     std::filesystem::create_directories(takes_folder.parent_path());
                     std::ofstream(takes_folder.parent_path() / "config.json")
                         << json{{"hotwords", hotwords},
                                 {"replacements",
                                  {{{"heard", "天气"}, {"written", "天儿"}}, {{"heard", "整理"}, {"written", "已整理"}}}}}
                                .dump();
                 }});
    const std::string expected = "已整理:张三说天儿不错";
    // The last recognition opened with the hotwords, and the last polish kept them.
    const auto check_last = [&] {
        const auto log = d.peer().log();
        ASSERT_FALSE(asr_sessions(log).empty());
        EXPECT_EQ(asr_sessions(log).back()["request"]["request"]["corpus"]["context"],
                  R"({"hotwords":[{"word":"张三"},{"word":"Dictova"}]})");
        const auto& http = log.value("http", json::array());
        ASSERT_FALSE(http.empty());
        EXPECT_NE(http.back().dump().find("「张三」、「Dictova」"), std::string::npos) << http.back().dump();
    };

    d.record_whole_wav();
    ASSERT_TRUE(d.wait_delivered());
    EXPECT_EQ(d.pasted(), std::vector<std::string>{expected});
    ASSERT_EQ(d.history().size(), 1u);
    EXPECT_EQ(d.history()[0].text, expected);
    check_last();

    d.peer().set_script({{"asr", {{"refuse", {{"status", 503}, {"body", "维护中"}}}}}});
    d.record_whole_wav(2);
    const auto failed = wait_failed_take(d);
    ASSERT_TRUE(failed);
    ASSERT_TRUE(wait_kept(d, 1));

    ScopedEnv hosted;
    for (const char* key : {"DOUBAO_APP_KEY", "DOUBAO_ACCESS_KEY", "ARK_API_KEY"}) hosted.unset(key);
    hosted.set("DICTOVA_TOKEN", "test-token");
    d.peer().set_script({{"asr", {{"transcript", "张三说天气不错"}}}, {"polish", {{"reply", "整理:{input}"}}}});
    TakeCommands fakes(d);
    auto retried = command(commands::make_table(fakes.context), "retry_take").run({{"id", failed->id}});
    ASSERT_TRUE(retried) << retried.error().chain();
    EXPECT_EQ(*retried, expected);
    EXPECT_EQ(fakes.clipboard.text, expected);
    const auto sessions = asr_sessions(d.peer().log());
    EXPECT_EQ(sessions.back()["path"], "/v1/asr");
    check_last();
}

// The running transcript while the user speaks: in order, growing with the speech, the recognised
// text kept under "润色中…", and only the polished text pasted.
TEST(LiveText, RunningTranscriptReachesThePillInOrderAndThePasteIsUnchanged) {
    Dictation d({.script = {{"asr", {{"transcript", kTranscript}}}, {"polish", {{"reply", "整理:{input}"}}}},
                 .mic = tone_wav(2.0),
                 .mic_pace = 3ms});
    d.record_whole_wav();
    ASSERT_TRUE(d.wait_delivered());
    ASSERT_TRUE(d.hud().wait_for(HudPayload::hide()));

    EXPECT_EQ(d.pasted(), std::vector<std::string>{std::string("整理:") + kTranscript});
    const auto texts = d.hud().texts();
    ASSERT_GE(texts.size(), 2u);
    expect_growing_starts(texts, kTranscript);
    EXPECT_EQ(texts.back(), kTranscript);
    // Every text came between the recording pill and the hide; the one shown at the stop stays
    // under "润色中…".
    const auto timeline = d.hud().timeline();
    ASSERT_FALSE(timeline.empty());
    EXPECT_EQ(timeline.front(), R"({"mode":"recording"})");
    EXPECT_EQ(timeline.back(), R"({"mode":"hide"})");
    const auto thinking = std::find_if(timeline.begin(), timeline.end(),
                                       [](const std::string& l) { return l.starts_with(R"({"mode":"thinking")"); });
    ASSERT_NE(thinking, timeline.end());
    if (thinking != timeline.begin() + 1) {
        EXPECT_EQ(*thinking, json({{"mode", "thinking"}, {"text", (thinking - 1)->substr(5)}}).dump());
    }
}

// The connection dies mid-speech and the retry's service starts its text from the beginning: the
// pill keeps the longest text until the retry's is as long.
TEST(LiveText, ARetryNeverMakesTheTextShrink) {
    Dictation d(
        {.script = {{"asr",
                     {{"transcript", kTranscript},
                      {"sessions", json::array({{{"events", json::array({{{"after_packets", 8}, {"send", "reset"}}})}},
                                                json::object()})}}}},
         .mic = tone_wav(2.0),
         .mic_pace = 3ms});
    d.record_whole_wav();
    ASSERT_TRUE(d.wait_delivered());

    EXPECT_EQ(d.log().count("[asr] 识别失败,重试 1 次:"), 1u);
    EXPECT_EQ(d.pasted(), std::vector<std::string>{kTranscript});
    const auto texts = d.hud().texts();
    expect_growing_starts(texts, kTranscript);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), kTranscript);
}

// Esc: the pill is hidden and no later answer of the cancelled dictation shows again.
TEST(LiveText, EscClearsTheText) {
    Dictation d({.script = {{"asr", {{"transcript", kTranscript}, {"chars_per_packet", 0.2}}}},
                 .mic = tone_wav(3.0),
                 .mic_pace = 5ms});
    d.tap_fn();
    ASSERT_TRUE(d.hud().wait_text("今"));
    d.tap_esc();
    ASSERT_TRUE(d.wait_idle());
    std::this_thread::sleep_for(500ms);  // past the moment more answers would have come
    const auto timeline = d.hud().timeline();
    ASSERT_FALSE(timeline.empty());
    EXPECT_EQ(timeline.back(), R"({"mode":"hide"})");
    EXPECT_TRUE(d.pasted().empty());
    // Cancelled while still speaking: nothing is kept.
    EXPECT_TRUE(wait_no_take_files(d));
}

// The switch off: the pill is as it was, never a word of text.
TEST(LiveText, SwitchedOffThePillShowsNoText) {
    Dictation d({.script = {{"asr", {{"transcript", kTranscript}}}, {"polish", {{"reply", "整理:{input}"}}}},
                 .before_start = with_config({{"show_live_text", false}})});
    d.record_whole_wav();
    ASSERT_TRUE(d.wait_delivered());
    ASSERT_TRUE(d.hud().wait_for(HudPayload::hide()));
    EXPECT_TRUE(d.hud().texts().empty());
    EXPECT_EQ(d.hud().payloads(),
              (std::vector<HudPayload>{HudPayload::recording(), HudPayload::thinking(), HudPayload::hide()}));
    EXPECT_EQ(d.pasted(), std::vector<std::string>{std::string("整理:") + kTranscript});
}
