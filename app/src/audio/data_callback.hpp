/*
 * Turns a sample format known only at run time into a sample type fixed at compile time. The
 * switch picks the type once, when the callback is made, so no buffer needs a test of the format
 * afterwards.
 */
#pragma once
// A stream's data callback for its sample format, handing every buffer to `sink->on_data`, a
// member template over the sample type.

#include "platform/audio_host.hpp"

#include <memory>
#include <span>

namespace dictova::audio {

template <typename T, typename Sink>
platform::DataCallback callback_for(std::shared_ptr<Sink> sink) {
    // The callback owns a share of the sink, so the sink stays alive as long as the callback does,
    // even if its creator lets go first.
    return platform::DataFn<T>([sink = std::move(sink)](std::span<const T> samples) { sink->on_data(samples); });
}

template <typename Sink>
platform::DataCallback data_callback(platform::SampleFormat format, std::shared_ptr<Sink> sink) {
    using platform::SampleFormat;
    switch (format) {
        case SampleFormat::I8: return callback_for<std::int8_t>(std::move(sink));
        case SampleFormat::I16: return callback_for<std::int16_t>(std::move(sink));
        case SampleFormat::I32: return callback_for<std::int32_t>(std::move(sink));
        case SampleFormat::I64: return callback_for<std::int64_t>(std::move(sink));
        case SampleFormat::U8: return callback_for<std::uint8_t>(std::move(sink));
        case SampleFormat::U16: return callback_for<std::uint16_t>(std::move(sink));
        case SampleFormat::U32: return callback_for<std::uint32_t>(std::move(sink));
        case SampleFormat::U64: return callback_for<std::uint64_t>(std::move(sink));
        case SampleFormat::F32: return callback_for<float>(std::move(sink));
        case SampleFormat::F64: return callback_for<double>(std::move(sink));
    }
    // Reached only for a value outside the cases above; `sink` is still intact here, since each
    // case that moves it returns.
    return callback_for<float>(std::move(sink));
}

}  // namespace dictova::audio
