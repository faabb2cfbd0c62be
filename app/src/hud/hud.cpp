/*
 * Drives the panel that shows recording, thinking, short messages and the running transcript. Each
 * call takes one lock, updates the shared state and passes the work to the view. Changes of what
 * the panel shows also bump a generation number, which lets a flash's timer see that something
 * newer has replaced it; notices carry a serial number for the same purpose. The timers are
 * coroutines that hold the shared state, so they may outlast the Hud that started them.
 */
#include "hud/hud.hpp"

#include "voxlet_core/log.hpp"
#include "voxlet_core/task.hpp"
#include "voxlet_core/text.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <utility>

namespace dictova::hud {

namespace log = voxlet_core::log;

struct Hud::Shared {
    std::shared_ptr<HudView> view;
    boost::asio::any_io_executor timers;
    HudTimings timings;
    // Changed under order, but atomic because generation() reads it without the lock.
    std::atomic<std::uint64_t> generation{0};
    // Held while a call bumps the generation and queues its work, so the panel sees the calls of
    // several threads in generation order (a stale flash timer can never queue a hide after a newer show).
    std::mutex order;
    // Under `order`: what is shown now, and the running transcript shown with it.
    HudPayload::Mode mode = HudPayload::Mode::Hide;
    std::string text;
    // A notice holds the transcript's line; its timer gives the line back only to the notice it
    // belongs to.
    bool notice_up = false;
    std::uint64_t notice_serial = 0;

    // A failure of the view is logged and goes no further, so callers are not told of it and the
    // state here changes all the same.
    void emit(const HudPayload& payload) const {
        if (auto r = view->emit(payload); !r) log::err("[hud] 发送 hud 事件失败:{:#}", r.error());
    }
    void show_panel() const {
        if (auto r = view->show_panel(); !r) log::err("[hud] 派发显示面板到主线程失败:{:#}", r.error());
    }
    void hide_panel() const {
        if (auto r = view->hide_panel(); !r) log::err("[hud] 派发隐藏面板到主线程失败:{:#}", r.error());
    }
    void show_text() const {
        if (auto r = view->show_text(text); !r) log::err("[hud] 派发识别中文字到主线程失败:{:#}", r.error());
    }
};

namespace {

// Takes the state by value, which keeps it alive during the sleep, and locks only after waking. If
// the flash had generation 5 and a recording made it 6, the timer finds 6 and leaves the panel
// alone.
boost::asio::awaitable<void> hide_after_flash(std::shared_ptr<Hud::Shared> s, std::uint64_t g) {
    co_await voxlet_core::sleep_for(s->timings.flash);
    std::lock_guard lk(s->order);
    if (s->generation.load() != g) {
        log::out("[hud] flash 定时器到点,但代次已变(被新会话打断),跳过隐藏");
        co_return;
    }
    s->mode = HudPayload::Mode::Hide;
    s->text.clear();
    s->emit(HudPayload::hide());
    s->hide_panel();
}

boost::asio::awaitable<void> end_notice_after(std::shared_ptr<Hud::Shared> s, std::uint64_t serial) {
    co_await voxlet_core::sleep_for(s->timings.notice);
    std::lock_guard lk(s->order);
    // With a second notice up, the first one's timer finds serial 2 instead of its own 1 and
    // leaves, so the newer notice gets its full time.
    if (!s->notice_up || s->notice_serial != serial) co_return;
    s->notice_up = false;
    s->show_text();
}

// Under `order`.
void flash_locked(const std::shared_ptr<Hud::Shared>& s, std::string_view message) {
    const auto g = ++s->generation;
    const auto shown = flash_line(message);
    log::out("[hud] 闪现:{}", shown);
    s->mode = HudPayload::Mode::Flash;
    s->text.clear();
    s->notice_up = false;
    s->emit(HudPayload::flash(shown));
    s->show_panel();
    voxlet_core::spawn(s->timers, hide_after_flash(s, g));
}

// The modes in which transcript text and notices have a place on the panel; in the others text is
// dropped and a notice becomes a flash.
bool dictation_shown(HudPayload::Mode mode) {
    return mode == HudPayload::Mode::Recording || mode == HudPayload::Mode::Thinking;
}

}  // namespace

Hud::Hud(std::shared_ptr<HudView> view, boost::asio::any_io_executor timers, HudTimings timings)
    : s_(std::make_shared<Shared>()) {
    s_->view = std::move(view);
    s_->timers = std::move(timers);
    s_->timings = timings;
}

void Hud::show_recording() const {
    std::lock_guard lk(s_->order);
    ++s_->generation;
    log::out("[hud] 显示:recording");
    s_->mode = HudPayload::Mode::Recording;
    // Keeps the last dictation's words out of the new one. The text stays through thinking, which
    // shows it again.
    s_->text.clear();
    s_->notice_up = false;
    s_->emit(HudPayload::recording());
    s_->show_panel();
}

void Hud::show_thinking() const {
    std::lock_guard lk(s_->order);
    ++s_->generation;
    log::out("[hud] 显示:thinking");
    s_->mode = HudPayload::Mode::Thinking;
    // The notice's line goes back to the transcript, which the view would otherwise keep showing.
    if (std::exchange(s_->notice_up, false)) s_->show_text();
    s_->emit(HudPayload::thinking(s_->text));
    s_->show_panel();
}

void Hud::hide() const {
    std::lock_guard lk(s_->order);
    // Makes a waiting flash timer stale, so it cannot hide whatever is shown after this.
    ++s_->generation;
    log::out("[hud] 隐藏");
    s_->mode = HudPayload::Mode::Hide;
    s_->text.clear();
    s_->notice_up = false;
    s_->emit(HudPayload::hide());
    s_->hide_panel();
}

// Trims before looking for the line end, so a message that starts with blank space does not come
// out empty. "no microphone\r\ndetails" gives "no microphone", then cut to kFlashLength.
std::string flash_line(std::string_view message) {
    message = voxlet_core::text::trim_start(message);
    const auto line = message.substr(0, message.find_first_of("\r\n"));
    return voxlet_core::text::clip(line, kFlashLength);
}

void Hud::flash(std::string_view message) const {
    std::lock_guard lk(s_->order);
    flash_locked(s_, message);
}

// During a dictation the notice borrows the transcript's line and leaves mode and generation as
// they are. Otherwise there is no such line, so it is flashed and hides the panel afterwards.
void Hud::notice(std::string_view message) const {
    std::lock_guard lk(s_->order);
    if (!dictation_shown(s_->mode)) {
        flash_locked(s_, message);
        return;
    }
    const auto shown = flash_line(message);
    log::out("[hud] 提示:{}", shown);
    s_->notice_up = true;
    const auto serial = ++s_->notice_serial;
    if (auto r = s_->view->show_notice(shown); !r) log::err("[hud] 派发提示到主线程失败:{:#}", r.error());
    voxlet_core::spawn(s_->timers, end_notice_after(s_, serial));
}

std::string live_tail(std::string_view text) {
    const auto count = voxlet_core::text::scalar_count(text);
    if (count <= kLiveTextLength) return std::string(text);
    // Counts in characters but cuts in bytes: three characters too many, each 3 bytes long in
    // UTF-8, make dropped 9, so the cut does not split a character.
    const auto dropped = voxlet_core::text::scalar_prefix(text, count - kLiveTextLength).size();
    return std::string(text.substr(dropped));
}

void Hud::show_text(std::string_view text) const {
    std::lock_guard lk(s_->order);
    // Text may still arrive after the dictation was hidden or replaced by a flash; it must not
    // show up then or be kept for later.
    if (!dictation_shown(s_->mode)) return;
    auto kept = live_tail(text);
    if (kept == s_->text) return;
    // Kept even while a notice is up, so the notice's timer brings back the newest text, not the
    // one it covered.
    s_->text = std::move(kept);
    // Not logged: a line per answer would flood the log; the final text is logged once.
    if (!s_->notice_up) s_->show_text();
}

std::uint64_t Hud::generation() const { return s_->generation.load(); }

// Minutes are not carried into hours: 75 gives 1:15 and 3600 gives 60:00. Negative input counts as
// 0:00.
std::string clock_text(std::int64_t seconds) {
    if (seconds < 0) seconds = 0;
    return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

// Centres the panel across the given area, with its bottom edge 88 percent of the way down, in
// units after scaling. An area of 3840 by 2160 at 0,0 with scale 2 becomes 1920 by 1080, so the
// centre is at 960 and the bottom edge at 950.4 before rounding.
PanelFrame panel_frame(double x, double y, double width, double height, double scale) {
    // Written as a negation so that NaN is caught as well as zero and negative scales.
    if (!(scale > 0)) scale = 1;
    const double left = x / scale + (width / scale - kPanelWidth) * 0.5;
    const double top = y / scale + height / scale * 0.88 - kPanelHeight;
    return {static_cast<int>(std::lround(left)), static_cast<int>(std::lround(top)), kPanelWidth, kPanelHeight};
}

}  // namespace dictova::hud
