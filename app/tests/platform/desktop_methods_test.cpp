/*
 * Checks the choice of clipboard, paste and pill methods for a desktop session, using made-up
 * facts and no real display. The interface lists below imitate what different compositors offer.
 * The tables feed them to choose_methods and compare the methods, the number of gaps and whether
 * the active application is known. The last test passes the choice on to describe and checks the
 * summary derived from it.
 */
#include "platform/linux/methods.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dictova::platform::linux_desktop {
namespace {

using C = ClipboardMethod;
using P = PasteMethod;
using H = PillMethod;

// No layer shell, data control or virtual keyboard here, so these cases have to fall back on X11
// or the remote-desktop service.
const std::vector<std::string> kMutter = {"wl_compositor", "wl_seat", "xdg_wm_base",
                                          "zwp_primary_selection_device_manager_v1"};
// Keep the window-listing interface last: a later test drops the final element to get a compositor
// that doesn't list windows.
const std::vector<std::string> kSway = {"wl_compositor",
                                        "wl_seat",
                                        "xdg_wm_base",
                                        "zwlr_layer_shell_v1",
                                        "zwlr_data_control_manager_v1",
                                        "zwp_virtual_keyboard_manager_v1",
                                        "zwlr_foreign_toplevel_manager_v1"};
// Fake input must stay last, because the ungranted list is made by cutting off the final element.
const std::vector<std::string> kKwin = {
    "wl_compositor",          "wl_seat", "xdg_wm_base", "zwlr_layer_shell_v1", "zwlr_data_control_manager_v1",
    "org_kde_kwin_fake_input"};
// Must be defined after kKwin, since namespace-scope objects in one file are initialised in order
// of definition.
const std::vector<std::string> kKwinUngranted(kKwin.begin(), kKwin.end() - 1);

TEST(DesktopMethods, ChosenFromWhatTheSessionOffers) {
    struct Case {
        const char* name;
        // Filled by position: session type, whether a compositor answers, whether an X display
        // exists, the offered interfaces, then optionally the remote-desktop service and the
        // desktop names.
        SessionFacts facts;
        bool wayland;
        C clipboard;
        P paste;
        H pill;
        // Not simply the number of None methods: with no display both clipboard and paste are
        // None, yet one gap is expected.
        std::size_t gaps;
    };
    // Wayland is chosen when a compositor answers and the session type is not "x11"; an empty type
    // still counts, while "wayland" without an answer falls back to X11. On GNOME without XWayland
    // there are three gaps, and the remote-desktop service brings them to two by supplying the
    // paste. Without wl_seat, data control and the virtual keyboard go unused although offered, so
    // just the layer-shell pill remains.
    const Case cases[] = {
        {"X11 session", {"x11", false, true, {}}, false, C::X11Selection, P::XTest, H::X11Window, 0},
        {"X11 session, a nested compositor reachable",
         {"x11", true, true, kSway},
         false,
         C::X11Selection,
         P::XTest,
         H::X11Window,
         0},
        {"no session type, only an X display",
         {"", false, true, {}},
         false,
         C::X11Selection,
         P::XTest,
         H::X11Window,
         0},
        {"no display at all", {"", false, false, {}}, false, C::None, P::None, H::X11Window, 1},
        {"says wayland, but no compositor answers",
         {"wayland", false, true, {}},
         false,
         C::X11Selection,
         P::XTest,
         H::X11Window,
         0},
        {"sway with XWayland",
         {"wayland", true, true, kSway},
         true,
         C::WlrDataControl,
         P::WlrVirtualKeyboard,
         H::LayerShell,
         0},
        {"sway without XWayland",
         {"wayland", true, false, kSway},
         true,
         C::WlrDataControl,
         P::WlrVirtualKeyboard,
         H::LayerShell,
         0},
        {"no session type, a compositor answers",
         {"", true, true, kSway},
         true,
         C::WlrDataControl,
         P::WlrVirtualKeyboard,
         H::LayerShell,
         0},
        {"GNOME: XWayland clipboard and pill",
         {"wayland", true, true, kMutter},
         true,
         C::X11Selection,
         P::XTest,
         H::X11Window,
         1},
        {"GNOME without XWayland", {"wayland", true, false, kMutter}, true, C::None, P::None, H::WaylandToplevel, 3},
        {"GNOME with its remote-desktop service",
         {"wayland", true, true, kMutter, true},
         true,
         C::X11Selection,
         P::GnomeRemoteDesktop,
         H::X11Window,
         0},
        {"GNOME's remote-desktop service, no XWayland",
         {"wayland", true, false, kMutter, true},
         true,
         C::None,
         P::GnomeRemoteDesktop,
         H::WaylandToplevel,
         2},
        {"the remote-desktop service in an X11 session",
         {"x11", true, true, kMutter, true},
         false,
         C::X11Selection,
         P::XTest,
         H::X11Window,
         0},
        {"KDE, fake input granted by the desktop entry",
         {"wayland", true, true, kKwin, false, "KDE"},
         true,
         C::WlrDataControl,
         P::KdeFakeInput,
         H::LayerShell,
         0},
        {"KDE, not granted: XTest for XWayland windows, and what to do",
         {"wayland", true, true, kKwinUngranted, false, "KDE"},
         true,
         C::WlrDataControl,
         P::XTest,
         H::LayerShell,
         1},
        {"KDE among other desktop names, not granted, no XWayland",
         {"wayland", true, false, kKwinUngranted, false, "ubuntu:KDE"},
         true,
         C::WlrDataControl,
         P::None,
         H::LayerShell,
         1},
        {"a seatless compositor",
         {"wayland",
          true,
          false,
          {"zwlr_data_control_manager_v1", "zwp_virtual_keyboard_manager_v1", "zwlr_layer_shell_v1"}},
         true,
         C::None,
         P::None,
         H::LayerShell,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto m = choose_methods(c.facts);
        EXPECT_EQ(m.wayland, c.wayland);
        EXPECT_EQ(method_name(m.clipboard), method_name(c.clipboard));
        EXPECT_EQ(method_name(m.paste), method_name(c.paste));
        EXPECT_EQ(method_name(m.pill), method_name(c.pill));
        EXPECT_EQ(m.gaps.size(), c.gaps);
    }
}

// Where the paste can name the focused application, terminals get their own paste key.
TEST(DesktopMethods, TheActiveApplicationIsKnownUnderX11AndWhereTheCompositorListsWindows) {
    EXPECT_TRUE(choose_methods({"x11", false, true, {}}).knows_active_app);
    EXPECT_TRUE(choose_methods({"wayland", true, true, kSway}).knows_active_app);
    // The sway list without its final element, the window-listing interface; everything else stays
    // equal, so that interface alone decides the answer.
    const std::vector<std::string> unlisted(kSway.begin(), kSway.end() - 1);
    EXPECT_FALSE(choose_methods({"wayland", true, true, unlisted}).knows_active_app);
    EXPECT_FALSE(choose_methods({"wayland", true, true, kKwin, false, "KDE"}).knows_active_app);
    // A copy, so the shared list keeps its order and its last element for the other tests.
    auto kwin_windows = kKwin;
    kwin_windows.emplace_back("org_kde_plasma_window_management");
    EXPECT_TRUE(choose_methods({"wayland", true, true, kwin_windows, false, "KDE"}).knows_active_app);
    // The remote-desktop service can press keys but does not tell which application is active, and
    // having XWayland does not change that.
    EXPECT_FALSE(choose_methods({"wayland", true, true, kMutter, true}).knows_active_app);
}

// What the programs act on follows from the choice: the doctor never opens a facility that would
// press a key or that only the desktop program is granted; the keys that need it are opened at start.
TEST(DesktopMethods, WhatTheProgramsSeeOfTheChoice) {
    struct Case {
        const char* name;
        SessionFacts facts;
        PasteCheck check;
        // True in the rows that paste through the virtual keyboard, KDE fake input or GNOME's
        // service, false for XTest and for no paste method.
        bool open_at_start;
        PillSurface surface;
        bool display;
        bool hears_every_window;
    };
    // The two KDE rows differ in one interface. With fake input the check is GrantedToApp and the
    // keys open at start; without it paste falls back to XTest, so the check is Open and nothing
    // opens early. The pill is an overlay in both.
    const Case cases[] = {
        {"X11", {"x11", false, true, {}}, PasteCheck::Open, false, PillSurface::UnfocusedWindow, true, true},
        {"no display", {"", false, false, {}}, PasteCheck::Open, false, PillSurface::UnfocusedWindow, false, true},
        {"sway", {"wayland", true, false, kSway}, PasteCheck::Open, true, PillSurface::Overlay, true, false},
        {"KDE, granted",
         {"wayland", true, true, kKwin, false, "KDE"},
         PasteCheck::GrantedToApp,
         true,
         PillSurface::Overlay,
         true,
         false},
        {"KDE, not granted",
         {"wayland", true, true, kKwinUngranted, false, "KDE"},
         PasteCheck::Open,
         false,
         PillSurface::Overlay,
         true,
         false},
        {"GNOME's remote desktop",
         {"wayland", true, true, kMutter, true},
         PasteCheck::ServiceFound,
         true,
         PillSurface::UnfocusedWindow,
         true,
         false},
        {"GNOME without XWayland",
         {"wayland", true, false, kMutter},
         PasteCheck::Open,
         false,
         PillSurface::FocusingWindow,
         true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto chosen = choose_methods(c.facts);
        const auto seen = describe(chosen);
        EXPECT_EQ(seen.paste_check, c.check);
        EXPECT_EQ(seen.open_keys_at_start, c.open_at_start);
        EXPECT_EQ(seen.pill_surface, c.surface);
        // Sway without an X display still counts as having a display, so a Wayland compositor is
        // enough.
        EXPECT_EQ(seen.display, c.display);
        EXPECT_EQ(seen.watch_hears_every_window, c.hears_every_window);
        // Follows the chosen side and not the session type, so the row with no display reads
        // "X11".
        EXPECT_EQ(seen.session, chosen.wayland ? "Wayland" : "X11");
        // The facility keeps the method's name even for None; its flag is what marks it as
        // unavailable.
        EXPECT_EQ(seen.clipboard,
                  (Facility{std::string(method_name(chosen.clipboard)), chosen.clipboard != ClipboardMethod::None}));
        EXPECT_EQ(seen.paste, (Facility{std::string(method_name(chosen.paste)), chosen.paste != PasteMethod::None}));
        EXPECT_EQ(seen.pill, method_name(chosen.pill));
        EXPECT_EQ(seen.knows_active_app, chosen.knows_active_app);
        EXPECT_EQ(seen.gaps, chosen.gaps);
    }
}

}  // namespace
}  // namespace dictova::platform::linux_desktop
