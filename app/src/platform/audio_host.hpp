#pragma once
// The audio system as the capture code sees it: the default input device, its name and native
// configuration, and an input stream that hands every buffer of interleaved samples, in the
// device's own sample type, to a data callback. Dropping the stream stops the callbacks.

#include "voxlet_core/error.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dictova::platform {

// Order matches the alternatives of DataCallback.
enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

const char* format_name(SampleFormat format);

struct InputConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::I16;
    bool operator==(const InputConfig&) const = default;
};

template <typename T>
using DataFn = std::function<void(std::span<const T>)>;

// One alternative per sample type; the one that matches the stream's format is called.
using DataCallback = std::variant<DataFn<std::int8_t>, DataFn<std::int16_t>, DataFn<std::int32_t>, DataFn<std::int64_t>,
                                  DataFn<std::uint8_t>, DataFn<std::uint16_t>, DataFn<std::uint32_t>,
                                  DataFn<std::uint64_t>, DataFn<float>, DataFn<double>>;

// Receives the audio system's description of a stream failure (device lost, server gone).
using ErrorFn = std::function<void(const std::string&)>;

class InputStream {
public:
    virtual ~InputStream() = default;  // stops the stream; no callback runs after it returns
    virtual voxlet_core::Result<void> play() = 0;
    // False once a stream not yet played could no longer record the default input device: it
    // failed, or another device became the default.
    virtual bool current() const { return true; }
};

class InputDevice {
public:
    virtual ~InputDevice() = default;
    virtual voxlet_core::Result<std::string> name() = 0;
    virtual voxlet_core::Result<InputConfig> default_input_config() = 0;
    // The stream is built paused; play() starts it. Callbacks run on the audio system's thread.
    virtual voxlet_core::Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config,
                                                                                 DataCallback data, ErrorFn error) = 0;
};

// An input device as the desktop lists it: `id` stays the same across restarts and re-plugging
// (the sound server's name of it); `description` is what the desktop shows.
struct InputDeviceInfo {
    std::string id;
    std::string description;
    bool operator==(const InputDeviceInfo&) const = default;
};

// Kept while a page shows the device list; ends the watch when it goes.
class DeviceWatch {
public:
    virtual ~DeviceWatch() = default;
};

class AudioHost {
public:
    virtual ~AudioHost() = default;
    // nullptr when there is no default input device; an error when the audio system cannot be asked.
    virtual voxlet_core::Result<std::unique_ptr<InputDevice>> default_input_device() = 0;
    // The input devices present now, monitors of outputs left out. A host that cannot list has none.
    virtual voxlet_core::Result<std::vector<InputDeviceInfo>> input_devices() {
        return std::vector<InputDeviceInfo>{};
    }
    // Calls `changed` (on a thread of the audio system) whenever an input device appears or vanishes,
    // while the watch is kept. A host that cannot tell gives no watch (nullptr).
    // NOLINTNEXTLINE(performance-unnecessary-value-param): an override keeps it
    virtual voxlet_core::Result<std::unique_ptr<DeviceWatch>> watch_input_devices(std::function<void()> /*changed*/) {
        return std::unique_ptr<DeviceWatch>();
    }
    // The device `id` names; nullptr when it is not present.
    virtual voxlet_core::Result<std::unique_ptr<InputDevice>> input_device(std::string_view /*id*/) {
        return std::unique_ptr<InputDevice>();
    }
};

}  // namespace dictova::platform
