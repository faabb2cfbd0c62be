/*
 * Checks which of three shortcut facilities choose_shortcuts picks, given whether the session is
 * Wayland and which facilities are up. Each row sets the availability of three stubs, and the
 * winner is recognised by the name it reports.
 */
#include "platform/shortcuts.hpp"

#include <gtest/gtest.h>

namespace dictova::platform {
namespace {

class Offered final : public DesktopShortcuts {
public:
    explicit Offered(std::string_view name) : name_(name) {}
    bool up = false;
    bool available() override { return up; }
    std::string_view name() const override { return name_; }
    voxlet_core::Result<void> bind(const Shortcut&) override { return voxlet_core::ok(); }
    voxlet_core::Result<void> unbind(const Shortcut&) override { return voxlet_core::ok(); }

private:
    std::string_view name_;
};

TEST(ShortcutsChoice, TheSessionsOwnFacility) {
    struct Case {
        const char* session;
        bool wayland, sway, kde, gnome;
        std::string_view chosen;
    };
    // On X11 the answer is sway even with kde and gnome up. On Wayland, sway wins over gnome when
    // both are up, and gnome wins over kde. With none up the choice falls to kde, which may still
    // be starting.
    const Case cases[] = {
        {"X11: the keyboard watch hears every key", false, false, false, false, "sway"},
        {"X11 on GNOME or Plasma", false, false, true, true, "sway"},
        {"sway", true, true, false, true, "sway"},
        {"Plasma", true, false, true, false, "kde"},
        {"GNOME", true, false, false, true, "gnome"},
        {"GNOME where a KDE application started kglobalaccel", true, false, true, true, "gnome"},
        {"Plasma before kglobalaccel is up", true, false, false, false, "kde"},
    };
    for (const auto& c : cases) {
        Offered sway("sway"), kde("kde"), gnome("gnome");
        sway.up = c.sway;
        kde.up = c.kde;
        gnome.up = c.gnome;
        EXPECT_EQ(choose_shortcuts(c.wayland, sway, kde, gnome).name(), c.chosen) << c.session;
    }
}

}  // namespace
}  // namespace dictova::platform
