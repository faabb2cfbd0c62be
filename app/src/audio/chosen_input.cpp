/*
 * Picks the input device by the wanted name, falling back to the host's default when the name is
 * empty or its lookup yields no device. The device comes back wrapped, and so does each stream
 * built from it: the stream counts as current only while the inner one does and the choice behind
 * it still holds. The name is asked for again at each such check, so a changed choice makes an
 * already prepared stream stale. The fallback is announced when a stream starts playing, not when
 * it is prepared, through state shared by all streams.
 */
#include "audio/chosen_input.hpp"

#include "voxlet_core/log.hpp"

#include <utility>

namespace dictova::audio {

namespace log = voxlet_core::log;
using platform::InputDevice;
using platform::InputStream;
using voxlet_core::Result;

// Held by shared pointer in the play callbacks, so a stream can still use it after the ChosenInput
// is gone.
struct ChosenInput::State {
    std::function<void(std::string_view)> notice;
    std::mutex mu;
    bool announced = false;  // the fallback was told; cleared once the chosen device is used again

    // Tells once per absence: fallback, fallback, chosen, fallback gives a notice at the first and
    // the fourth start. The lock is released before the notice runs, so the callback does not run
    // under it.
    void started_on_fallback() {
        {
            std::lock_guard lock(mu);
            if (std::exchange(announced, true)) return;
        }
        log::err("[audio] {}", kChosenMicrophoneMissing);
        if (notice) notice(kChosenMicrophoneMissing);
    }
    void chosen_in_use() {
        std::lock_guard lock(mu);
        announced = false;
    }
};

namespace {

// A stream that also asks whether what it was opened for still holds.
class CheckedStream final : public InputStream {
public:
    CheckedStream(std::unique_ptr<InputStream> inner, std::function<bool()> still_right, std::function<void()> on_play)
        : inner_(std::move(inner)), still_right_(std::move(still_right)), on_play_(std::move(on_play)) {}
    Result<void> play() override {
        auto played = inner_->play();
        // A stream that failed to start neither announces the fallback nor clears the flag.
        if (played && on_play_) on_play_();
        return played;
    }
    // The inner stream is asked first, which spares a device lookup when it is already stale.
    bool current() const override { return inner_->current() && still_right_(); }

private:
    std::unique_ptr<InputStream> inner_;
    std::function<bool()> still_right_;
    std::function<void()> on_play_;
};

class CheckedDevice final : public InputDevice {
public:
    CheckedDevice(std::unique_ptr<InputDevice> inner, std::function<bool()> still_right, std::function<void()> on_play)
        : inner_(std::move(inner)), still_right_(std::move(still_right)), on_play_(std::move(on_play)) {}
    Result<std::string> name() override { return inner_->name(); }
    Result<platform::InputConfig> default_input_config() override { return inner_->default_input_config(); }
    Result<std::unique_ptr<InputStream>> build_input_stream(const platform::InputConfig& config,
                                                            platform::DataCallback data,
                                                            platform::ErrorFn error) override {
        auto stream = inner_->build_input_stream(config, std::move(data), std::move(error));
        if (!stream) return stream;
        // The checks are copied, not moved, so the device can build further streams.
        return std::unique_ptr<InputStream>(std::make_unique<CheckedStream>(std::move(*stream), still_right_, on_play_));
    }

private:
    std::unique_ptr<InputDevice> inner_;
    std::function<bool()> still_right_;
    std::function<void()> on_play_;
};

}  // namespace

ChosenInput::ChosenInput(platform::AudioHost& host, std::function<std::string()> wanted,
                         std::function<void(std::string_view)> notice)
    : host_(host), wanted_(std::move(wanted)), state_(std::make_shared<State>()) {
    state_->notice = std::move(notice);
}

Result<std::unique_ptr<InputDevice>> ChosenInput::default_input_device() {
    const std::string wanted = wanted_ ? wanted_() : std::string();
    // Captures copies of the function and of the name as it was now, so it does not depend on this
    // object's lifetime.
    auto same_choice = [wanted_fn = wanted_, wanted] { return (wanted_fn ? wanted_fn() : std::string()) == wanted; };
    auto wrap = [](std::unique_ptr<InputDevice> device, std::function<bool()> still_right,
                   std::function<void()> on_play) -> std::unique_ptr<InputDevice> {
        // A missing device stays null instead of becoming a wrapper around nothing, so callers can
        // still test for it.
        if (!device) return device;
        return std::make_unique<CheckedDevice>(std::move(device), std::move(still_right), std::move(on_play));
    };

    if (wanted.empty()) {
        auto device = host_.default_input_device();
        if (!device) return device;
        // No play callback: using the default by choice leaves the announced flag as it was.
        return wrap(std::move(*device), same_choice, {});
    }
    auto chosen = host_.input_device(wanted);
    if (chosen && *chosen) {
        return wrap(std::move(*chosen), same_choice, [state = state_] { state->chosen_in_use(); });
    }
    if (!chosen) log::err("[audio] 查找所选麦克风 {} 失败,改用默认麦克风:{:#}", wanted, chosen.error());
    else log::out("[audio] 所选麦克风 {} 不在,改用默认麦克风", wanted);

    auto device = host_.default_input_device();
    if (!device) return device;
    // On the default device until the chosen one is back.
    auto chosen_still_missing = [&host = host_, wanted, same_choice] {
        // The name is compared first, so a changed choice needs no lookup. The host is held by
        // reference and must outlive the stream.
        if (!same_choice()) return false;
        auto back = host.input_device(wanted);
        // A lookup that fails ends the stream's validity just as finding the device does.
        return back && !*back;
    };
    return wrap(std::move(*device), chosen_still_missing, [state = state_] { state->started_on_fallback(); });
}

}  // namespace dictova::audio
