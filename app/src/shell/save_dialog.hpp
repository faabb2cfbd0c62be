#pragma once
// GTK's own save dialog, for sessions without a file-chooser portal: shown on the GUI thread over
// the statistics window while the asking thread waits.

#include "platform/save_dialog.hpp"

namespace dictova::shell {

class GtkSaveDialog final : public platform::SaveDialog {
public:
    std::optional<std::filesystem::path> choose(std::string_view title, std::string_view suggested_name) override;
};

}  // namespace dictova::shell
