#pragma once
// A record stream from one PulseAudio source, its samples handed on in whole frames.

#include "platform/audio_host.hpp"
#include "platform/pulse/connection.hpp"
#include "platform/pulse/sample_layout.hpp"

#include <memory>
#include <string>

namespace dictova::platform::pulse {

// Connects a paused record stream to `source` in the stream format `sample`; returns once the
// server has set it up. A paused stream is handed no audio, and the desktop shows no microphone
// in use for it.
voxlet_core::Result<std::unique_ptr<InputStream>> open_record_stream(std::shared_ptr<Connection> conn,
                                                                     std::string source, FormatMapping mapping,
                                                                     const pa_sample_spec& sample, DataCallback data,
                                                                     ErrorFn error);

}  // namespace dictova::platform::pulse
