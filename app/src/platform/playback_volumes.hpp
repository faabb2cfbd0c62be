#pragma once
// Other programs' playback streams and their volumes, as the sound server keeps them: what
// "lower other audio while recording" changes and puts back.

#include "voxlet_core/error.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dictova::platform {

struct PlaybackStream {
    std::uint32_t index = 0;               // the server's id of the stream, unique while it runs
    std::string owner;                     // the program playing it, to tell a reused index apart
    std::vector<std::uint32_t> volume{};   // per channel, in the server's units (65536 = 100 %)
    bool operator==(const PlaybackStream&) const = default;
};

class PlaybackVolumes {
public:
    virtual ~PlaybackVolumes() = default;
    // Every playback stream but this process's own.
    virtual voxlet_core::Result<std::vector<PlaybackStream>> streams() = 0;
    virtual voxlet_core::Result<void> set_volume(std::uint32_t index, const std::vector<std::uint32_t>& volume) = 0;

    // Until the handle is dropped, `appeared` is called (on the sound server's thread) with each
    // playback stream that starts.
    class Watch {
    public:
        virtual ~Watch() = default;
    };
    virtual voxlet_core::Result<std::unique_ptr<Watch>> watch_new(std::function<void(std::uint32_t index)> appeared) = 0;
};

}  // namespace dictova::platform
