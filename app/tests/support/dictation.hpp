#pragma once
// A whole dictation core for tests and benchmarks: the real orchestrator, capture path,
// recognition, polishing, configuration and usage history, talking to dictova-peer over real
// sockets. Only the HUD's window, the paste, the hotkey tap and the microphone are stand-ins: the
// microphone is a WAV played through the real capture conversion.

#include "support/log_capture.hpp"

#include "audio/wav.hpp"
#include "audio/wav_audio_host.hpp"
#include "hud/hud.hpp"
#include "session/session.hpp"
#include "stats/stats.hpp"
#include "support/empty_store.hpp"
#include "support/hud_json.hpp"
#include "takes/take_store.hpp"
#include "testing/peer_process.hpp"

#include "audio/resampler.hpp"
#include "voxlet_core/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace dictova::test_support {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the HUD was asked to show, in order.
class RecordingHudView : public hud::HudView {
public:
    voxlet_core::Result<void> emit(const hud::HudPayload& payload) override {
        {
            std::lock_guard lk(mu_);
            payloads_.push_back(payload);
            timeline_.push_back(test_support::hud_json(payload));
        }
        cv_.notify_all();
        return voxlet_core::ok();
    }
    voxlet_core::Result<void> show_panel() override { return voxlet_core::ok(); }
    voxlet_core::Result<void> hide_panel() override { return voxlet_core::ok(); }
    voxlet_core::Result<void> show_text(const std::string& text) override {
        {
            std::lock_guard lk(mu_);
            texts_.push_back(text);
            timeline_.push_back("text " + text);
        }
        cv_.notify_all();
        return voxlet_core::ok();
    }
    voxlet_core::Result<void> show_notice(const std::string& message) override {
        {
            std::lock_guard lk(mu_);
            timeline_.push_back("notice " + message);
        }
        cv_.notify_all();
        return voxlet_core::ok();
    }

    std::vector<hud::HudPayload> payloads() const {
        std::lock_guard lk(mu_);
        return payloads_;
    }
    // The running transcripts the pill was given.
    std::vector<std::string> texts() const {
        std::lock_guard lk(mu_);
        return texts_;
    }
    // Payloads (as JSON) and transcripts ("text …") in the order the pill got them.
    std::vector<std::string> timeline() const {
        std::lock_guard lk(mu_);
        return timeline_;
    }
    bool wait_for(const hud::HudPayload& wanted, Clock::duration limit = 20s) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit,
                            [&] { return std::find(payloads_.begin(), payloads_.end(), wanted) != payloads_.end(); });
    }
    bool wait_text(const std::string& wanted, Clock::duration limit = 20s) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return std::find(texts_.begin(), texts_.end(), wanted) != texts_.end(); });
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<hud::HudPayload> payloads_;
    std::vector<std::string> texts_;
    std::vector<std::string> timeline_;
};

// Sets environment variables for its lifetime.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (const auto& [name, old] : saved_) {
            if (old) ::setenv(name.c_str(), old->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }

private:
    void remember(const std::string& name) {
        if (saved_.contains(name)) return;
        const char* v = std::getenv(name.c_str());
        saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// A private home folder: configuration and history of one test.
class TempHome {
public:
    TempHome() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "dictova-home-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        env_.set("HOME", dir_.string());
        env_.set("XDG_CONFIG_HOME", (dir_ / ".config").string());
        // No credential store in tests: secrets come from the environment.
        env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string());
    }
    ~TempHome() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::filesystem::path& dir() const { return dir_; }
    ScopedEnv& env() { return env_; }

private:
    std::filesystem::path dir_;
    ScopedEnv env_;
};

// The peer's keys and endpoints in the environment, as a user of direct mode would set them.
inline void use_peer(ScopedEnv& env, const peer::testing::PeerProcess& peer, bool keys = true) {
    if (keys) {
        env.set("DOUBAO_APP_KEY", "test-app-key");
        env.set("DOUBAO_ACCESS_KEY", "test-access-key");
        env.set("ARK_API_KEY", "test-ark-key");
    } else {
        for (const char* k : {"DOUBAO_APP_KEY", "DOUBAO_ACCESS_KEY", "ARK_API_KEY", "DICTOVA_TOKEN"}) env.unset(k);
    }
    env.unset("DICTOVA_TOKEN");
    env.unset("ARK_MODEL");
    env.set("DICTOVA_ASR_ENDPOINT", peer.ws_url("/api/v3/sauc/bigmodel_async"));
    env.set("DICTOVA_ARK_ENDPOINT", peer.http_url("/api/v3/responses"));
    env.set("DICTOVA_HOSTED_BASE_URL", peer.http_url());
    env.set("SSL_CERT_FILE", peer::testing::test_ca().ca);
}

// A tone of `seconds` as interleaved 32-bit float samples, every channel alike.
inline audio::Wav tone_wav(double seconds, std::uint32_t rate = 48'000, std::uint16_t channels = 2) {
    audio::Wav wav;
    wav.sample_rate = rate;
    wav.channels = channels;
    wav.format = audio::WavSampleFormat::F32;
    const auto frames = static_cast<std::size_t>(seconds * rate);
    wav.data.reserve(frames * channels * 4);
    for (std::size_t i = 0; i < frames; ++i) {
        const float v =
            0.3f * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 440.0 * static_cast<double>(i) / rate));
        for (std::uint16_t c = 0; c < channels; ++c) {
            std::uint32_t u;
            std::memcpy(&u, &v, 4);
            for (int b = 0; b < 4; ++b) wav.data.push_back(static_cast<std::uint8_t>(u >> (8 * b)));
        }
    }
    return wav;
}

// The PCM the capture path must make of `samples` (interleaved floats at `rate`/`channels`).
inline std::vector<std::uint8_t> expected_pcm(const std::vector<float>& samples, std::uint32_t rate,
                                              std::uint16_t channels) {
    audio::Resampler resampler(rate, channels);
    std::vector<std::uint8_t> pcm;
    for (const auto s : resampler.push(samples)) {
        const auto u = static_cast<std::uint16_t>(s);
        pcm.push_back(static_cast<std::uint8_t>(u & 0xFF));
        pcm.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return pcm;
}

inline std::vector<float> f32_samples(const audio::Wav& wav) {
    std::vector<float> out(wav.data.size() / 4);
    std::memcpy(out.data(), wav.data.data(), out.size() * 4);
    return out;
}

struct DictationOptions {
    bool tls = false;
    nlohmann::json script = nlohmann::json::object();
    bool keys = true;
    audio::Wav mic = tone_wav(1.0);
    // Wall-clock time per 10 ms of microphone audio.
    Clock::duration mic_pace = 2ms;
    Clock::duration recording_limit = std::chrono::seconds(300);
    voxlet_core::asr::client::RecognizeOptions recognition = {};
    // Replaces the configured polishing time limit.
    std::optional<std::chrono::milliseconds> polish_timeout{};
    bool paste_fails = false;
    bool echo_log = true;
    std::uint64_t takes_cap = takes::kDefaultCapBytes;
    bool keep_takes = true;  // false: the core gets no take store, as without a data folder
    bool polish_connection_ahead = true;
    std::vector<std::string> peer_args{};  // e.g. {"--delay-ms", "30"}
    // Runs in the fresh home before the orchestrator starts (to leave files a crash would leave).
    std::function<void(const std::filesystem::path& takes_folder)> before_start{};
};

inline peer::testing::PeerOptions peer_options(bool tls, nlohmann::json script, std::vector<std::string> args = {}) {
    peer::testing::PeerOptions o;
    o.tls = tls;
    o.script = std::move(script);
    o.extra_args = std::move(args);
    o.quiet = true;
    return o;
}

// Settings over a store that holds nothing: secrets come from the environment, and the polishing
// time limit can be replaced.
class TestConfig final : public config::ConfigSource {
public:
    explicit TestConfig(std::optional<std::chrono::milliseconds> polish_timeout) : timeout_(polish_timeout) {}
    voxlet_core::Result<config::AppConfig> load() const override {
        auto config = settings_.load();
        if (config && timeout_) config->polish.timeout = *timeout_;
        return config;
    }

private:
    EmptyStore store_;
    config::Settings settings_{store_};
    std::optional<std::chrono::milliseconds> timeout_;
};

// One orchestrator with its peer, its fakes and its own home folder.
class Dictation {
public:
    explicit Dictation(DictationOptions options = {})
        : options_(std::move(options)),
          peer_(peer_options(options_.tls, options_.script, options_.peer_args)),
          log_(options_.echo_log) {
        use_peer(home_.env(), peer_, options_.keys);
        mic_ = std::make_unique<audio::WavAudioHost>(options_.mic,
                                                   audio::WavAudioHost::Options{"测试麦克风", 10ms, options_.mic_pace});
        view_ = std::make_shared<RecordingHudView>();
        runtime_ = std::make_unique<boost::asio::thread_pool>(2);

        takes_.emplace(home_.dir() / ".config" / "com.corvane.dictova" / "takes", options_.takes_cap);
        if (options_.before_start) options_.before_start(takes_->folder());
        // As the desktop starts: recovery first.
        takes_->recover();
        hud::Hud hud(view_, runtime_->get_executor());
        deps_ =
            std::make_unique<session::Deps>(session::Deps{.config = config_,
                                                          .keys = keys_watch_,
                                                          .audio = *mic_,
                                                          .paste = paster_,
                                                          .recording_limit = options_.recording_limit,
                                                          .recognition = options_.recognition,
                                                          .takes = options_.keep_takes ? &*takes_ : nullptr,
                                                          .polish_connection_ahead = options_.polish_connection_ahead});
        loop_ = std::jthread([deps = deps_.get(), hud, last = last_result_,
                              ex = runtime_->get_executor()](std::stop_token stop) mutable {
            session::run(*deps, std::move(hud), std::move(last), ex, stop);
        });
        std::unique_lock lk(mu_);
        if (!cv_.wait_for(lk, 20s, [&] { return keys_.has_value(); }))
            throw std::runtime_error("the orchestrator did not start its hotkey source");
    }

    ~Dictation() {
        {
            std::lock_guard lk(mu_);
            keys_.reset();
        }
        const auto before = log_.size();
        loop_.request_stop();
        loop_.join();
        runtime_->stop();
        runtime_->join();
        runtime_.reset();
        // Leave nothing of this test running into the next one.
        log_.wait_for("[session] 采集线程退出(命令通道已关闭)", 5s, before);
    }

    void tap_fn() { send(hotkey::HotkeyEvent::FnTap); }
    void tap_esc() { send(hotkey::HotkeyEvent::EscTap); }

    // Taps Fn, waits until the microphone has played the whole WAV `recordings` times in all,
    // taps Fn again.
    void record_whole_wav(std::size_t recordings = 1) {
        tap_fn();
        if (!mic_->wait_played(recordings, 20s)) throw std::runtime_error("the microphone did not play");
        tap_fn();
    }

    // Waits for the dictation to come back to Idle `n` times in all.
    bool wait_idle(std::size_t n = 1, Clock::duration limit = 20s) {
        const auto deadline = Clock::now() + limit;
        while (log_.count("-> 状态 Idle") < n) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    bool session_active() const {
        std::lock_guard lk(mu_);
        return active_ && active_->load();
    }

    std::vector<std::string> pasted() const {
        std::lock_guard lk(mu_);
        return pasted_;
    }
    // Waits until the n-th delivery has finished: pasted, recorded, kept as the last result.
    bool wait_delivered(std::size_t n = 1, Clock::duration limit = 20s) {
        const auto deadline = Clock::now() + limit;
        if (!wait_pasted(n, limit)) return false;
        const auto text = pasted().at(n - 1);
        while (last_result_.get() != text) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    // When the n-th paste (from 0) was asked for.
    Clock::time_point pasted_at(std::size_t n) const {
        std::lock_guard lk(mu_);
        return pasted_at_.at(n);
    }
    bool wait_pasted(std::size_t n = 1, Clock::duration limit = 20s) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return pasted_.size() >= n; });
    }

    const takes::TakeStore& takes() const { return *takes_; }
    LogCapture& log() { return log_; }
    const config::ConfigSource& config() const { return config_; }
    peer::testing::PeerProcess& peer() { return peer_; }
    RecordingHudView& hud() { return *view_; }
    audio::WavAudioHost& mic() { return *mic_; }
    const inject::LastResult& last_result() const { return last_result_; }
    std::vector<stats::Record> history() const { return stats::load(); }
    // The PCM that one whole play of the microphone's WAV must produce.
    std::vector<std::uint8_t> wav_pcm() const {
        return expected_pcm(f32_samples(options_.mic), options_.mic.sample_rate, options_.mic.channels);
    }

private:
    // The hotkey tap: the test sends the keys itself.
    class Keys final : public hotkey::KeyWatch {
    public:
        explicit Keys(Dictation& d) : d_(d) {}
        bool usable() override { return true; }
        voxlet_core::Result<void> spawn(voxlet_core::Sender<hotkey::HotkeyEvent> tx,
                                        hotkey::SessionFlag active) override {
            {
                std::lock_guard lk(d_.mu_);
                d_.keys_ = std::move(tx);
                d_.active_ = std::move(active);
            }
            d_.cv_.notify_all();
            return voxlet_core::ok();
        }

    private:
        Dictation& d_;
    };

    // The paste: recorded, and failing when told to.
    class Paste final : public inject::Paster {
    public:
        explicit Paste(Dictation& d) : d_(d) {}
        voxlet_core::Result<void> paste(std::string_view text, const boost::asio::any_io_executor&) override {
            {
                std::lock_guard lk(d_.mu_);
                d_.pasted_.emplace_back(text);
                d_.pasted_at_.push_back(Clock::now());
            }
            d_.cv_.notify_all();
            if (d_.options_.paste_fails) return voxlet_core::Error("模拟的粘贴失败");
            return voxlet_core::ok();
        }

    private:
        Dictation& d_;
    };

    void send(hotkey::HotkeyEvent e) {
        std::lock_guard lk(mu_);
        if (!keys_) throw std::runtime_error("the hotkey source was not started");
        keys_->try_send(e);
    }

    DictationOptions options_;
    TempHome home_;
    peer::testing::PeerProcess peer_;
    LogCapture log_;
    std::optional<takes::TakeStore> takes_;
    std::unique_ptr<audio::WavAudioHost> mic_;
    std::shared_ptr<RecordingHudView> view_;
    std::unique_ptr<boost::asio::thread_pool> runtime_;
    inject::LastResult last_result_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::optional<voxlet_core::Sender<hotkey::HotkeyEvent>> keys_;
    std::shared_ptr<std::atomic<bool>> active_;
    std::vector<std::string> pasted_;
    std::vector<Clock::time_point> pasted_at_;
    TestConfig config_{options_.polish_timeout};
    Keys keys_watch_{*this};
    Paste paster_{*this};
    std::unique_ptr<session::Deps> deps_;
    std::jthread loop_;
};

}  // namespace dictova::test_support
