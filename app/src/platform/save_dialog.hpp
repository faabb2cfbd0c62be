#pragma once
// Asking the user where a file should go, in the desktop's own save dialog.

#include <filesystem>
#include <optional>
#include <string_view>

namespace dictova::platform {

class SaveDialog {
public:
    virtual ~SaveDialog() = default;
    // Blocks until the user has chosen (the path) or cancelled (none). Called off the GUI thread.
    virtual std::optional<std::filesystem::path> choose(std::string_view title, std::string_view suggested_name) = 0;
};

}  // namespace dictova::platform
