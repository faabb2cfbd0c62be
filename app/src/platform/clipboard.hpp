#pragma once
// The desktop's clipboard, as plain text.

#include "voxlet_core/error.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace dictova::platform {

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // The clipboard's text; an error when it holds no text (nothing, an image, files) or cannot be read.
    virtual voxlet_core::Result<std::string> read_text() = 0;
    // Replaces whatever the clipboard holds with `text`.
    virtual voxlet_core::Result<void> write_text(std::string_view text) = 0;
};

}  // namespace dictova::platform
