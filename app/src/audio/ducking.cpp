/*
 * Lowers other playback streams while a microphone stream runs. DuckingInput wraps the default
 * device, the wrapped device wraps each stream it builds, and that stream calls duck() once it
 * plays and restore() when it is destroyed. Ducker and its watch callback share one State, whose
 * list of lowered streams is written to disk before each change of volume. restore_saved() reads
 * that same file, so it has to run before the first duck(), whose first lowering replaces the
 * contents.
 */
#include "audio/ducking.hpp"

#include "voxlet_core/files.hpp"
#include "voxlet_core/json.hpp"
#include "voxlet_core/log.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace dictova::audio {

namespace log = voxlet_core::log;
using platform::PlaybackStream;
using voxlet_core::Result;

namespace {

// `before` and `set` run in parallel, one entry for each entry of the stream's volume. The owner
// is kept beside the index so that an index now held by another owner's stream is not taken for
// the lowered one.
struct Lowered {
    std::uint32_t index = 0;
    std::string owner;
    std::vector<std::uint32_t> before;
    std::vector<std::uint32_t> set;
};

std::string to_text(const std::vector<Lowered>& lowered) {
    nlohmann::json doc = nlohmann::json::array();
    for (const auto& l : lowered)
        doc.push_back({{"index", l.index}, {"owner", l.owner}, {"before", l.before}, {"set", l.set}});
    // With the default handler, dump() throws on text that is not valid UTF-8, which an owner's
    // name might contain; `replace` substitutes such bytes instead.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A damaged file restores nothing: better a quiet stream than a volume nobody chose.
std::vector<Lowered> from_text(std::string_view text) {
    std::vector<Lowered> out;
    auto doc = voxlet_core::json::parse_strict(text);
    if (!doc || !doc->is_array()) return out;
    try {
        for (const auto& e : *doc)
            out.push_back({e.at("index").get<std::uint32_t>(), e.at("owner").get<std::string>(),
                           e.at("before").get<std::vector<std::uint32_t>>(), e.at("set").get<std::vector<std::uint32_t>>()});
    } catch (const nlohmann::json::exception&) {
        return {};
    }
    return out;
}

// Puts back every stream still at the volume it was lowered to.
void put_back(platform::PlaybackVolumes& volumes, const std::vector<Lowered>& lowered) {
    if (lowered.empty()) return;
    auto now = volumes.streams();
    if (!now) {
        log::err("[audio] 读取播放流失败,无法恢复音量:{:#}", now.error());
        return;
    }
    for (const auto& l : lowered) {
        const auto it = std::find_if(now->begin(), now->end(), [&](const PlaybackStream& s) {
            return s.index == l.index && s.owner == l.owner;
        });
        if (it == now->end()) continue;  // ended meanwhile
        // With 65536 lowered to 16384, a stream now at 30000 no longer matches `set` and keeps its
        // 30000. One differing entry is enough to leave the whole stream alone.
        if (it->volume != l.set) {
            log::out("[audio] {} 的音量在录音时被改过,不再恢复", l.owner);
            continue;
        }
        if (auto r = volumes.set_volume(l.index, l.before); !r)
            log::err("[audio] 恢复 {} 的音量失败:{:#}", l.owner, r.error());
    }
}

}  // namespace

// `mu` guards `ducking`, `lowered` and `watch`; the other two members are fixed at construction.
struct Ducker::State {
    platform::PlaybackVolumes& volumes;
    std::filesystem::path saved_file;
    std::mutex mu;
    bool ducking = false;
    std::vector<Lowered> lowered;
    std::unique_ptr<platform::PlaybackVolumes::Watch> watch;

    State(platform::PlaybackVolumes& v, std::filesystem::path f) : volumes(v), saved_file(std::move(f)) {}

    // The caller must hold `mu`.
    void lower(const PlaybackStream& s) {
        // A new stream can arrive both from the watch and from the list duck() reads. Lowering it
        // twice would leave a sixteenth of its volume and record the already lowered value as the
        // one to put back.
        if (std::any_of(lowered.begin(), lowered.end(), [&](const Lowered& l) { return l.index == s.index; })) return;
        Lowered l{s.index, s.owner, s.volume, {}};
        // Rounds to nearest, halves upward: 65536 becomes 16384, and 10 gives 2.5, so 3.
        for (auto v : s.volume) l.set.push_back(static_cast<std::uint32_t>(std::lround(v * kDuckedShare)));
        lowered.push_back(l);
        // Kept on disk before the change: a crash right after still finds the volume to put back.
        if (auto saved = voxlet_core::fs::write_atomically(saved_file, to_text(lowered)); !saved) {
            log::err("[audio] 保存原音量失败,不降低 {} 的音量:{:#}", s.owner, saved.error());
            // The stream was not touched, so it must not stay listed for restore().
            lowered.pop_back();
            return;
        }
        if (auto r = volumes.set_volume(s.index, l.set); !r) log::err("[audio] 降低 {} 的音量失败:{:#}", s.owner, r.error());
    }
};

Ducker::Ducker(platform::PlaybackVolumes& volumes, std::filesystem::path saved_file)
    : state_(std::make_shared<State>(volumes, std::move(saved_file))) {}

Ducker::~Ducker() { restore(); }

void Ducker::duck() {
    std::unique_lock lock(state_->mu);
    // Calls are not counted: a second duck() does nothing, and a single restore() ends the
    // ducking.
    if (std::exchange(state_->ducking, true)) return;
    // The callback below takes the same mutex, so it must be free while the watch is set up and
    // the streams are read.
    lock.unlock();
    // Streams that start while recording are lowered as they come.
    auto watch = state_->volumes.watch_new([weak = std::weak_ptr<State>(state_)](std::uint32_t index) {
        // State owns the watch and the watch owns this callback, so a strong pointer here would
        // form a cycle and keep State alive for good.
        auto st = weak.lock();
        if (!st) return;
        auto streams = st->volumes.streams();
        if (!streams) return;
        std::lock_guard l(st->mu);
        // restore() may have run while this callback was reading the streams or waiting for the
        // lock; a stream lowered now would have nobody to put it back.
        if (!st->ducking) return;
        for (const auto& s : *streams)
            if (s.index == index) st->lower(s);
    });
    if (!watch) log::err("[audio] 无法跟踪新的播放流:{:#}", watch.error());
    // Read after the watch is in place, so a stream that starts between the two steps is not
    // missed; lower() drops the duplicate if both report it.
    auto streams = state_->volumes.streams();
    if (!streams) log::err("[audio] 读取播放流失败,不降低其他声音:{:#}", streams.error());
    lock.lock();
    if (watch) state_->watch = std::move(*watch);
    for (const auto& s : streams.value_or(std::vector<PlaybackStream>{})) state_->lower(s);
    if (!state_->lowered.empty()) log::out("[audio] 录音中,已降低 {} 个播放流的音量", state_->lowered.size());
}

void Ducker::restore() {
    std::unique_lock lock(state_->mu);
    // Makes a restore() without a duck() harmless, as when the destructor follows an earlier
    // restore().
    if (!std::exchange(state_->ducking, false)) return;
    auto watch = std::move(state_->watch);
    auto lowered = std::exchange(state_->lowered, {});
    lock.unlock();
    // Ended without the lock: a callback already running may be waiting for `mu`, and a watch that
    // waits for its callback would then never finish.
    watch.reset();
    put_back(state_->volumes, lowered);
    std::error_code ec;
    // Removed only after the volumes are put back, so a crash in between leaves the file for the
    // next start. The error code form does not throw, and a file that was never written is no
    // error.
    std::filesystem::remove(state_->saved_file, ec);
}

void Ducker::restore_saved(platform::PlaybackVolumes& volumes, const std::filesystem::path& saved_file) {
    auto text = voxlet_core::fs::read_file(saved_file);
    if (!text) return;
    const auto lowered = from_text(*text);
    log::out("[audio] 上次运行降低的 {} 个播放流音量未恢复,现在恢复", lowered.size());
    put_back(volumes, lowered);
    std::error_code ec;
    std::filesystem::remove(saved_file, ec);
}

namespace {

class DuckingStream final : public platform::InputStream {
public:
    DuckingStream(std::unique_ptr<platform::InputStream> inner, Ducker& ducker, std::function<bool()> wanted)
        : inner_(std::move(inner)), ducker_(ducker), wanted_(std::move(wanted)) {}
    ~DuckingStream() override {
        // The recording ends before the other sounds come back up, so their return is not
        // recorded.
        inner_.reset();
        if (ducked_) ducker_.restore();
    }
    Result<void> play() override {
        auto played = inner_->play();
        // Asked at each play, and only after the microphone has started, so a failed start leaves
        // the other streams alone. An empty `wanted_` means no ducking.
        if (played && wanted_ && wanted_()) {
            ducker_.duck();
            ducked_ = true;
        }
        return played;
    }
    bool current() const override { return inner_->current(); }

private:
    std::unique_ptr<platform::InputStream> inner_;
    Ducker& ducker_;
    std::function<bool()> wanted_;
    bool ducked_ = false;
};

class DuckingDevice final : public platform::InputDevice {
public:
    DuckingDevice(std::unique_ptr<platform::InputDevice> inner, Ducker& ducker, std::function<bool()> wanted)
        : inner_(std::move(inner)), ducker_(ducker), wanted_(std::move(wanted)) {}
    Result<std::string> name() override { return inner_->name(); }
    Result<platform::InputConfig> default_input_config() override { return inner_->default_input_config(); }
    Result<std::unique_ptr<platform::InputStream>> build_input_stream(const platform::InputConfig& config,
                                                                      platform::DataCallback data,
                                                                      platform::ErrorFn error) override {
        auto stream = inner_->build_input_stream(config, std::move(data), std::move(error));
        if (!stream) return stream;
        // `wanted_` is copied, not moved, because one device may build several streams.
        return std::unique_ptr<platform::InputStream>(
            std::make_unique<DuckingStream>(std::move(*stream), ducker_, wanted_));
    }

private:
    std::unique_ptr<platform::InputDevice> inner_;
    Ducker& ducker_;
    std::function<bool()> wanted_;
};

}  // namespace

Result<std::unique_ptr<platform::InputDevice>> DuckingInput::default_input_device() {
    auto device = host_.default_input_device();
    // An error or a null device goes back unwrapped, since the wrapper calls through its inner
    // pointer unchecked.
    if (!device || !*device) return device;
    return std::unique_ptr<platform::InputDevice>(std::make_unique<DuckingDevice>(std::move(*device), ducker_, wanted_));
}

}  // namespace dictova::audio
