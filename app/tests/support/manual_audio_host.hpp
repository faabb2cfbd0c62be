/*
 * Plays the part of the audio backend from a script, with the test acting as the audio thread.
 * Host, device and stream share one Live record: building a stream stores its callbacks there,
 * play() marks it running, and deliver() and report_error() call the stored callbacks directly. A
 * test must therefore let the code under test open the device, build and play before it delivers
 * anything. Destroying the stream ends this, and the next delivery throws.
 */
#pragma once
// An audio host whose device the test describes and whose buffers the test delivers itself, one
// call at a time: exact control over how the audio is sliced, every sample type, every failure.

#include "platform/audio_host.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace dictova::test_support {

// What the device says and which of its operations fail.
struct ManualDeviceScript {
    bool has_device = true;
    std::optional<voxlet_core::Error> device_error;
    std::optional<voxlet_core::Error> name_error;
    std::optional<voxlet_core::Error> config_error;
    std::optional<voxlet_core::Error> build_error;
    std::optional<voxlet_core::Error> play_error;
    std::string name = "测试麦克风";
    platform::InputConfig config{48'000, 2, platform::SampleFormat::F32};
};

class ManualAudioHost : public platform::AudioHost {
public:
    using Script = ManualDeviceScript;

    explicit ManualAudioHost(Script script = {}) : script_(std::move(script)) {}

    // One device buffer, on the caller's thread as if it were the audio thread.
    template <typename T>
    void deliver(std::span<const T> samples) {
        if (!live_->playing) throw std::logic_error("no running stream");
        // T must be the sample type the stream was built with; for another type std::get throws
        // std::bad_variant_access.
        std::get<platform::DataFn<T>>(live_->data)(samples);
    }

    void report_error(const std::string& what) {
        if (!live_->playing) throw std::logic_error("no running stream");
        live_->error(what);
    }

    bool playing() const { return live_->playing; }

    voxlet_core::Result<std::unique_ptr<platform::InputDevice>> default_input_device() override {
        // A scripted error wins over has_device. Having no device is not an error here: the result
        // succeeds and holds a null pointer.
        if (script_.device_error) return *script_.device_error;
        if (!script_.has_device) return std::unique_ptr<platform::InputDevice>();
        return std::unique_ptr<platform::InputDevice>(std::make_unique<Device>(script_, live_));
    }

private:
    // Shared ownership lets the host check `playing` after the stream is gone. There is one record
    // per host, so building a second stream replaces the callbacks of the first.
    struct Live {
        platform::DataCallback data;
        platform::ErrorFn error;
        bool playing = false;
    };

    class Stream : public platform::InputStream {
    public:
        Stream(const Script& script, std::shared_ptr<Live> live) : script_(script), live_(std::move(live)) {}
        ~Stream() override {
            // Dropping the callbacks also releases whatever they captured, as closing a real
            // stream would.
            live_->playing = false;
            live_->data = {};
            live_->error = {};
        }
        voxlet_core::Result<void> play() override {
            // A scripted failure returns before `playing` is set, so deliver() still throws
            // afterwards.
            if (script_.play_error) return *script_.play_error;
            live_->playing = true;
            return {};
        }

    private:
        // Refers to the host's own script, so the host must outlive its devices and streams.
        const Script& script_;
        std::shared_ptr<Live> live_;
    };

    class Device : public platform::InputDevice {
    public:
        Device(const Script& script, std::shared_ptr<Live> live) : script_(script), live_(std::move(live)) {}
        voxlet_core::Result<std::string> name() override {
            if (script_.name_error) return *script_.name_error;
            return script_.name;
        }
        voxlet_core::Result<platform::InputConfig> default_input_config() override {
            if (script_.config_error) return *script_.config_error;
            return script_.config;
        }
        voxlet_core::Result<std::unique_ptr<platform::InputStream>> build_input_stream(
            const platform::InputConfig& config, platform::DataCallback data, platform::ErrorFn error) override {
            if (script_.build_error) return *script_.build_error;
            // The variant index is compared with the numeric value of the format, so the
            // alternatives of DataCallback must stay in the order of the SampleFormat enumerators.
            // With the default script, asking for 44'100 instead of 48'000 ends here, and so does
            // an F32 config paired with a callback for another sample type.
            if (!(config == script_.config) || data.index() != static_cast<std::size_t>(config.format)) {
                return voxlet_core::Error("stream asked for a configuration the device does not have");
            }
            live_->data = std::move(data);
            live_->error = std::move(error);
            return std::unique_ptr<platform::InputStream>(std::make_unique<Stream>(script_, live_));
        }

    private:
        const Script& script_;
        std::shared_ptr<Live> live_;
    };

    Script script_;
    std::shared_ptr<Live> live_ = std::make_shared<Live>();
};

}  // namespace dictova::test_support
