#pragma once
// Key strokes through the XTest extension, into whatever window has the X keyboard focus.

#include "platform/key_synth.hpp"

namespace dictova::platform::x11 {

class XTestKeySynthFactory final : public KeySynthFactory {
public:
    const char* name() const override;
    voxlet_core::Result<std::unique_ptr<KeySynth>> open() override;
};

}  // namespace dictova::platform::x11
