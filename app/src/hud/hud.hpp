#pragma once
// The HUD controller: tells the pill what to draw and orders the panel in and out.
//
// The controller is shared by handle between the shell and the dictation core and is safe to call
// from any thread. The windowing side sits behind `HudView`, so the core's tests can record what the
// HUD was asked to do without a display.

#include "voxlet_core/error.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace dictova::hud {

// What the pill is asked to show.
struct HudPayload {
    enum class Mode { Recording, Thinking, Hide, Flash };
    Mode mode = Mode::Hide;
    std::string msg;   // Flash only
    std::string text;  // Thinking only: the recognised text kept (dimmed) while it is polished

    static HudPayload recording() { return {Mode::Recording, {}, {}}; }
    static HudPayload thinking(std::string kept = {}) { return {Mode::Thinking, {}, std::move(kept)}; }
    static HudPayload hide() { return {Mode::Hide, {}, {}}; }
    static HudPayload flash(std::string message) { return {Mode::Flash, std::move(message), {}}; }

    bool operator==(const HudPayload&) const = default;
};

// The panel and its pill. Every operation returns at once (the work runs later on the GUI thread),
// and operations take effect in the order they were called.
class HudView {
public:
    virtual ~HudView() = default;
    virtual voxlet_core::Result<void> emit(const HudPayload& payload) = 0;
    virtual voxlet_core::Result<void> show_panel() = 0;
    virtual voxlet_core::Result<void> hide_panel() = 0;
    // The running transcript beside the recording clock (or under "润色中…"); "" shows none.
    virtual voxlet_core::Result<void> show_text(const std::string& text) = 0;
    // A message in the transcript's place, announced as a state is; the next show_text replaces it.
    virtual voxlet_core::Result<void> show_notice(const std::string& message) = 0;
};

// What a flash shows of a message: its first line, at most kFlashLength characters then "…". The
// pill has room for one short line; a service's error text can be megabytes over many lines.
inline constexpr std::size_t kFlashLength = 60;
std::string flash_line(std::string_view message);

// What the pill keeps of a running transcript: its last kLiveTextLength characters. Only the
// newest words fit on the line, and a five-minute dictation must not make each redraw slower.
inline constexpr std::size_t kLiveTextLength = 160;
std::string live_tail(std::string_view text);

struct HudTimings {
    std::chrono::steady_clock::duration flash = std::chrono::milliseconds(1500);
    std::chrono::steady_clock::duration notice = std::chrono::milliseconds(3000);
};

class Hud {
public:
    // `timers` runs the flash's delayed hide.
    Hud(std::shared_ptr<HudView> view, boost::asio::any_io_executor timers, HudTimings timings = {});

    void show_recording() const;
    void show_thinking() const;
    void hide() const;
    // Shows `message` (its first line, cut to fit: see flash_line), then hides the HUD after the
    // flash time unless something newer was shown.
    void flash(std::string_view message) const;
    // Tells `message` (cut as a flash's) on the transcript's line for the notice time while a
    // dictation is shown, which goes on as it was; running transcripts meanwhile wait behind it.
    // With no dictation shown it is a flash.
    void notice(std::string_view message) const;
    // The running transcript of the dictation shown now; ignored unless recording or polishing,
    // and when it shows no change.
    void show_text(std::string_view text) const;

    std::uint64_t generation() const;

    struct Shared;

private:
    std::shared_ptr<Shared> s_;
};

// The recording clock: "0:00", "1:15", "61:05".
std::string clock_text(std::int64_t seconds);

// Where the panel goes on a monitor, in logical points: centred horizontally, its bottom edge at
// 88 % of the monitor's height.
struct PanelFrame {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PanelFrame&) const = default;
};
inline constexpr int kPanelWidth = 230;
inline constexpr int kPanelHeight = 52;

// The monitor's position and size in physical pixels, and its scale factor.
PanelFrame panel_frame(double x, double y, double width, double height, double scale);

}  // namespace dictova::hud
