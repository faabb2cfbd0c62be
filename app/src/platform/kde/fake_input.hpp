#pragma once
// Key strokes through KDE Plasma's fake input protocol (org_kde_kwin_fake_input). KWin offers it
// only to a program that a desktop entry names by absolute path and grants the interface
// (X-KDE-Wayland-Interfaces); the packaged entry does.

#include "platform/key_synth.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace dictova::platform::kde {

inline constexpr char kFakeInputInterface[] = "org_kde_kwin_fake_input";

class FakeInputSynthFactory final : public KeySynthFactory {
public:
    const char* name() const override;
    // One device for the whole run, made on first use and again once the connection is lost.
    voxlet_core::Result<std::unique_ptr<KeySynth>> open() override;

    struct Device;

private:
    std::mutex mutex_;
    std::shared_ptr<Device> device_;
};

// The desktop entry under the XDG data folders that grants `program` (an absolute path) one of
// KWin's restricted protocols, as KWin looks for it; none when no entry does.
std::optional<std::filesystem::path> kwin_grant(const std::filesystem::path& program, std::string_view interface);

}  // namespace dictova::platform::kde
