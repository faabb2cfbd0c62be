#pragma once
// Key bindings through KDE Plasma's global shortcuts service (org.kde.kglobalaccel, which KWin
// hosts): the key is registered as an action of Dictova's own component and, when pressed, runs
// the shortcut's command line. The user sees and can change it in Plasma's shortcut settings.

#include "platform/shortcuts.hpp"

#include <memory>
#include <optional>
#include <string_view>

namespace dictova::platform::kde {

// Qt's code for the key an X keysym name names (what kglobalaccel takes); none for a modifier on
// its own, which Plasma does not take as a shortcut, and for names it does not know.
std::optional<int> qt_key_code(std::string_view keysym);

class GlobalShortcuts final : public DesktopShortcuts {
public:
    GlobalShortcuts();
    ~GlobalShortcuts() override;
    GlobalShortcuts(const GlobalShortcuts&) = delete;
    GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

    bool available() override;
    std::string_view name() const override { return "KDE 全局快捷键"; }
    bool binds_lone_modifier() const override { return false; }
    bool reports_release() const override { return true; }
    bool repeats_press() const override { return true; }
    voxlet_core::Result<void> bind(const Shortcut& shortcut) override;
    voxlet_core::Result<void> unbind(const Shortcut& shortcut) override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace dictova::platform::kde
