/*
 * Measures how loud a microphone is: open() starts a stream whose callback raises a shared peak,
 * and take_peak() reads that peak and resets it to zero. The two sides meet only in one atomic, so
 * neither waits on a lock.
 */
#include "audio/level_meter.hpp"

#include "audio/data_callback.hpp"
#include "audio/sample_convert.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace dictova::audio {

using voxlet_core::Error;
using voxlet_core::Result;

struct LevelMeter::Peak {
    std::atomic<float> value{0.0f};

    template <typename T>
    void on_data(std::span<const T> samples) {
        float loudest = 0.0f;
        for (const T s : samples) loudest = std::max(loudest, std::fabs(to_float(s)));
        float seen = value.load(std::memory_order_relaxed);
        // A failed exchange reloads `seen`. If 0.5 meets a stored 0.3 that take_peak() has just
        // reset, the next round compares with 0 and stores 0.5.
        while (loudest > seen && !value.compare_exchange_weak(seen, loudest, std::memory_order_relaxed)) {}
    }
};

Result<LevelMeter> LevelMeter::open(platform::AudioHost& host, const std::string& id) {
    auto device = id.empty() ? host.default_input_device() : host.input_device(id);
    if (!device) return std::move(device).error().context("打开麦克风失败");
    if (!*device) return Error(id.empty() ? "找不到默认麦克风输入设备" : "所选麦克风不在");
    auto config = (*device)->default_input_config();
    if (!config) return std::move(config).error();
    auto name = (*device)->name();
    auto peak = std::make_shared<Peak>();
    auto stream = (*device)->build_input_stream(*config, data_callback(config->format, peak), [](const std::string&) {});
    if (!stream) return std::move(stream).error();
    if (auto played = (*stream)->play(); !played) return std::move(played).error();
    // A device that cannot tell its name is still usable; the id stands in.
    return LevelMeter(std::move(peak), std::move(*stream), name ? *name : id);
}

// Float devices can deliver samples beyond full scale, so 1.4 reads as 1.
float LevelMeter::take_peak() { return std::min(1.0f, peak_->value.exchange(0.0f, std::memory_order_relaxed)); }

}  // namespace dictova::audio
