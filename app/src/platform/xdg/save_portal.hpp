#pragma once
// The desktop's save dialog through the file-chooser portal (org.freedesktop.portal.FileChooser),
// which every portal-equipped session draws in its own style; where the session has no portal,
// the dialog given as `fallback`.

#include "platform/save_dialog.hpp"

namespace dictova::platform::xdg {

class PortalSaveDialog final : public SaveDialog {
public:
    explicit PortalSaveDialog(SaveDialog& fallback) : fallback_(fallback) {}
    std::optional<std::filesystem::path> choose(std::string_view title, std::string_view suggested_name) override;

private:
    SaveDialog& fallback_;
};

}  // namespace dictova::platform::xdg
