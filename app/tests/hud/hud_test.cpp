/*
 * Checks the dictation HUD by keeping the calls it makes on its view, and its log lines, in one
 * ordered list and comparing that list with the expected one. The same recorder serves as view and
 * log sink. The fixture runs the HUD's timers on a two-thread pool, so its timer tests wait for a
 * timer's outcome line before they compare. The notice table instead runs timers on an io_context
 * when a step says so, which makes their place in the list exact. The remaining tests are tables
 * over the free functions that cut text, format time and place the panel.
 */
#include "hud/hud.hpp"
#include "support/hud_json.hpp"

#include "audio/chosen_input.hpp"

#include "voxlet_core/log.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using dictova::hud::Hud;
using dictova::hud::HudPayload;
using dictova::hud::HudView;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The text a flash timer logs when it comes due and finds that the generation has moved on. Tests
// match the whole line, so a change of wording in the HUD has to be made here as well, or their
// waits run into the ten-second limit.
constexpr const char* kSkipLine = "[hud] flash 定时器到点,但代次已变(被新会话打断),跳过隐藏";

// Records what the panel was asked to do, and every log line, in one timeline.
class Recorder : public HudView {
public:
    // The sink captures this object's address, so the recorder has to stay where it is until its
    // destructor takes the sink away. The "log " prefix keeps log lines apart from view calls in
    // the shared list.
    Recorder() {
        voxlet_core::log::set_sink(
            [this](voxlet_core::log::Stream, std::string_view line) { push("log " + std::string(line)); }, false);
    }
    // Detaches the sink before the members it pushes into are destroyed.
    ~Recorder() override { voxlet_core::log::set_sink(nullptr); }

    voxlet_core::Result<void> emit(const HudPayload& p) override {
        push("emit " + dictova::test_support::hud_json(p));
        // The call is already in the list at this point, so a test sees the attempted emit as well
        // as what the HUD does about the error.
        if (fail_emit) return voxlet_core::Error("页面不在了");
        return {};
    }
    voxlet_core::Result<void> show_panel() override {
        push("show");
        return {};
    }
    voxlet_core::Result<void> hide_panel() override {
        push("hide");
        return {};
    }
    voxlet_core::Result<void> show_text(const std::string& text) override {
        push("text " + text);
        return {};
    }
    voxlet_core::Result<void> show_notice(const std::string& message) override {
        push("notice " + message);
        return {};
    }

    // Returns a copy taken under the lock, because timers may still be adding lines from pool
    // threads.
    std::vector<std::string> lines() {
        std::lock_guard lk(mu_);
        return lines_;
    }
    // Waits (bounded) until `n` timer outcomes (a hide or a skip) have been seen.
    bool wait_for(const std::string& line, int n) {
        // The count covers the whole list, so an outcome that came before this call satisfies it
        // at once. After ten seconds the result is false.
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, 10s, [&] { return std::count(lines_.begin(), lines_.end(), line) >= n; });
    }

    // Read without the lock. The test that uses it sets it before its first call on the HUD, when
    // no timer exists that could read it.
    bool fail_emit = false;

private:
    // View calls and log lines both end up here, from test threads and timer threads alike. Their
    // order in the list is the order in which they took the lock.
    void push(std::string s) {
        {
            std::lock_guard lk(mu_);
            lines_.push_back(std::move(s));
        }
        // Notifies after the lock is released, so a woken waiter can take it straight away.
        cv_.notify_all();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

class HudTest : public ::testing::Test {
protected:
    // The order of these members matters: the HUD is destroyed first, then the pool its timers run
    // on, then the recorder.
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    boost::asio::thread_pool pool{2};
    // The flash is short to keep the tests quick, yet it must outlast the calls that follow it
    // directly. ShowDuringFlashKeepsTheRecordingPill, for one, needs its show to arrive within
    // these 50 ms, or the timer hides the panel instead of skipping.
    Hud hud{rec, pool.get_executor(), {.flash = 50ms}};
    // Waits for timers still pending while the HUD and the recorder exist, since the members are
    // destroyed after this body.
    ~HudTest() override { pool.join(); }
};

// The pill has room for one short line, whatever a service answered.
TEST(HudFlashLine, FirstLineCutToFit) {
    const std::string sixty(60, 'a');
    // The limit is 60 characters, not bytes. Sixty letters pass unchanged and a 61st is replaced
    // by an ellipsis. In the last row 2 Chinese characters and 58 letters make 60 characters in 64
    // bytes, and the next character is the one cut off. Blank lines and spaces before the text are
    // skipped, and a second line of 16 MiB must not matter.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"没听到", "没听到"},
        {"first\nsecond", "first"},
        {"\r\n after a blank line\n", "after a blank line"},
        {sixty, sixty},
        {sixty + "b", sixty + "…"},
        {std::string(100, 'x') + "\n" + std::string(16 << 20, 'y'), std::string(60, 'x') + "…"},
        {"网络" + std::string(58, 'z') + "错", "网络" + std::string(58, 'z') + "…"},
    };
    for (const auto& [message, shown] : cases) {
        // Cut to 80 bytes because one of the messages is over 16 MiB long.
        SCOPED_TRACE(message.substr(0, 80));
        EXPECT_EQ(dictova::hud::flash_line(message), shown);
    }
}

// The running transcript: shown only while recording or polishing, each change once, kept
// (dimmed) under "润色中…", gone with the dictation.
TEST_F(HudTest, RunningTextFollowsTheDictationAndEndsWithIt) {
    hud.show_text("早到的");  // nothing shown yet
    hud.show_recording();
    hud.show_text("今天");
    hud.show_text("今天");  // unchanged: no redraw
    hud.show_text("今天天气");
    hud.show_text("今天天");  // a correction replaces the text in place
    // The payload of this step carries the transcript as it stood, so the polishing view starts
    // with the corrected text and not an empty line.
    hud.show_thinking();
    hud.show_text("今天天气不错");
    hud.hide();
    hud.show_text("晚到的");
    // A second dictation goes straight to polishing without any transcript. Its payload has no
    // text, which shows that the first dictation's words did not survive the hide.
    hud.show_recording();
    hud.show_thinking();
    EXPECT_THAT(rec->lines(),
                ElementsAre("log [hud] 显示:recording", R"(emit {"mode":"recording"})", "show", "text 今天",
                            "text 今天天气", "text 今天天", "log [hud] 显示:thinking",
                            R"(emit {"mode":"thinking","text":"今天天"})", "show", "text 今天天气不错",
                            "log [hud] 隐藏", R"(emit {"mode":"hide"})", "hide", "log [hud] 显示:recording",
                            R"(emit {"mode":"recording"})", "show", "log [hud] 显示:thinking",
                            R"(emit {"mode":"thinking"})", "show"));
}

// A notice (the chosen microphone missing) is told on the transcript's line while the dictation
// goes on: the recording pill is never replaced by a flash nor hidden. Transcripts that come
// meanwhile wait behind it and the newest takes the line when its time is over; a stop, a hide or
// a new dictation ends it early, and its timer then leaves the line alone. Steps: "recording",
// "thinking", "hide", "text T", "notice M", and "due" (every timer runs out).
TEST(HudNotice, ToldOnTheTranscriptLineWhileTheDictationGoesOn) {
    // Taken from the audio code's constant, so the expected lines follow its wording.
    const std::string missing(dictova::audio::kChosenMicrophoneMissing);
    const std::string rec_shown = R"(emit {"mode":"recording"})";
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        std::vector<std::string> want;
    };
    // In the first row two transcripts arrive while the notice stands: neither is drawn, and when
    // the time is up only the newer one is. The one after that is drawn directly. An expected
    // "text " with nothing behind it is a show_text call with an empty string, which clears the
    // line.
    const std::vector<Case> cases = {
        {"transcripts wait behind the notice; the newest follows it",
         {"recording", "text 今天", "notice " + missing, "text 今天天气", "text 今天天气不错", "due", "text 今天天气不错我们"},
         {"log [hud] 显示:recording", rec_shown, "show", "text 今天", "log [hud] 提示:" + missing, "notice " + missing,
          "text 今天天气不错", "text 今天天气不错我们"}},
        {"with no transcripts (the switch off) the line is emptied after it",
         {"recording", "notice " + missing, "due"},
         {"log [hud] 显示:recording", rec_shown, "show", "log [hud] 提示:" + missing, "notice " + missing, "text "}},
        {"a message is cut to one short line, as a flash's",
         {"recording", "notice first line\nsecond line", "due"},
         {"log [hud] 显示:recording", rec_shown, "show", "log [hud] 提示:first line", "notice first line", "text "}},
        {"stopped during the notice: polishing shows the transcript, not the notice",
         {"recording", "text 今天", "notice " + missing, "text 今天天气", "thinking", "due"},
         {"log [hud] 显示:recording", rec_shown, "show", "text 今天", "log [hud] 提示:" + missing,
          "notice " + missing, "log [hud] 显示:thinking", "text 今天天气",
          R"(emit {"mode":"thinking","text":"今天天气"})", "show"}},
        {"told while polishing, the kept text comes back after it",
         {"recording", "text 今天", "thinking", "notice " + missing, "due"},
         {"log [hud] 显示:recording", rec_shown, "show", "text 今天", "log [hud] 显示:thinking",
          R"(emit {"mode":"thinking","text":"今天"})", "show", "log [hud] 提示:" + missing, "notice " + missing,
          "text 今天"}},
        {"cancelled during the notice: its timer leaves the next dictation's line alone",
         {"recording", "notice " + missing, "hide", "recording", "text 新的", "due"},
         {"log [hud] 显示:recording", rec_shown, "show", "log [hud] 提示:" + missing, "notice " + missing,
          "log [hud] 隐藏", R"(emit {"mode":"hide"})", "hide", "log [hud] 显示:recording", rec_shown, "show",
          "text 新的"}},
        {"no dictation shown: a flash, which hides itself",
         {"notice " + missing, "due"},
         {"log [hud] 闪现:" + missing, R"(emit {"mode":"flash","msg":")" + missing + R"("})", "show",
          R"(emit {"mode":"hide"})", "hide"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rec = std::make_shared<Recorder>();
        // Timers run only when the steps say so.
        boost::asio::io_context timers;
        // The timers belong to an io_context that nobody runs in the background, so the 10 ms may
        // pass during the steps without any effect until "due".
        Hud hud{rec, timers.get_executor(), {.flash = 10ms, .notice = 10ms}};
        for (const auto& step : c.steps) {
            const auto space = step.find(' ');
            const auto verb = step.substr(0, space);
            // Splits at the first space only, so "notice first line" keeps the space inside its
            // argument. Without the npos check, npos + 1 would wrap to 0 and a bare "hide" would
            // get itself as argument.
            const auto arg = space == std::string::npos ? std::string() : step.substr(space + 1);
            if (verb == "recording") hud.show_recording();
            else if (verb == "thinking") hud.show_thinking();
            else if (verb == "hide") hud.hide();
            else if (verb == "text") hud.show_text(arg);
            else if (verb == "notice") hud.notice(arg);
            else if (verb == "due") {
                // An io_context that has run out of work stays stopped, and run() would then
                // return at once. The restart comes first so that a later "due" works too.
                timers.restart();
                // Blocks until no timer is left, so the outcomes are in the list when the next
                // step begins.
                timers.run();
            } else FAIL() << "unknown step " << step;
        }
        EXPECT_THAT(rec->lines(), ::testing::ElementsAreArray(c.want));
    }
}

TEST(HudLiveTail, KeepsTheNewestCharactersWhole) {
    // Exactly as many characters as the limit allows, each three bytes long in UTF-8, so a cut
    // counted in bytes would give a different result.
    const std::string cjk_run = [] {
        std::string s;
        for (std::size_t i = 0; i < dictova::hud::kLiveTextLength; ++i) s += "字";
        return s;
    }();
    // A text at the limit is kept whole. One character more loses its oldest, and the four-byte
    // emoji in front are dropped as whole characters. No ellipsis marks the cut.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"short text", "short text"},
        {cjk_run, cjk_run},
        {"前" + cjk_run, cjk_run},
        {"😀😀" + cjk_run, cjk_run},
        {std::string(500, 'a') + cjk_run, cjk_run},
    };
    for (const auto& [text, kept] : cases) {
        SCOPED_TRACE(text.substr(0, 20));
        EXPECT_EQ(dictova::hud::live_tail(text), kept);
    }
}

TEST_F(HudTest, FlashHidesAfterItsTimeWithoutTheHideLine) {
    hud.flash("没听到");
    // The hide is the last line a timer adds when it hides its flash, so the list is complete once
    // it has been seen.
    ASSERT_TRUE(rec->wait_for("hide", 1));
    EXPECT_THAT(rec->lines(), ElementsAre("log [hud] 闪现:没听到", R"(emit {"mode":"flash","msg":"没听到"})", "show",
                                          R"(emit {"mode":"hide"})", "hide"));
    // The flash raised the generation once; the timer's own hide leaves it alone.
    EXPECT_EQ(hud.generation(), 1u);
}

TEST_F(HudTest, ShowDuringFlashKeepsTheRecordingPill) {
    hud.flash("A");
    hud.show_recording();
    ASSERT_TRUE(rec->wait_for(std::string("log ") + kSkipLine, 1));
    EXPECT_THAT(rec->lines(), ElementsAre("log [hud] 闪现:A", R"(emit {"mode":"flash","msg":"A"})", "show",
                                          "log [hud] 显示:recording", R"(emit {"mode":"recording"})", "show",
                                          std::string("log ") + kSkipLine));
}

TEST_F(HudTest, SecondFlashOvertakesTheFirstAndHidesItself) {
    hud.flash("A");
    hud.flash("B");
    ASSERT_TRUE(rec->wait_for("hide", 1));
    // The two timers run on a pool of two threads, so both outcomes are awaited before the list is
    // read.
    ASSERT_TRUE(rec->wait_for(std::string("log ") + kSkipLine, 1));
    const auto lines = rec->lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "hide"), 1);
    const auto b_shown = std::find(lines.begin(), lines.end(), R"(emit {"mode":"flash","msg":"B"})");
    // Searching from the second flash onwards proves that the hide came after it and not between
    // the two.
    EXPECT_NE(std::find(b_shown, lines.end(), R"(emit {"mode":"hide"})"), lines.end());
    EXPECT_EQ(hud.generation(), 2u);
}

TEST_F(HudTest, HideDuringFlashHidesAtOnceAndTheTimerSkips) {
    hud.flash("A");
    hud.hide();
    ASSERT_TRUE(rec->wait_for(std::string("log ") + kSkipLine, 1));
    EXPECT_THAT(rec->lines(),
                ElementsAre("log [hud] 闪现:A", R"(emit {"mode":"flash","msg":"A"})", "show", "log [hud] 隐藏",
                            R"(emit {"mode":"hide"})", "hide", std::string("log ") + kSkipLine));
}

TEST_F(HudTest, EmitFailureIsLoggedAndThePanelStillMoves) {
    // The failing emit must not stop the sequence: the error is logged and the panel is still
    // shown.
    rec->fail_emit = true;
    hud.show_thinking();
    EXPECT_THAT(rec->lines(), ElementsAre("log [hud] 显示:thinking", R"(emit {"mode":"thinking"})",
                                          "log [hud] 发送 hud 事件失败:页面不在了", "show"));
}

// Flash timers fire while other threads keep showing the recording pill: a timer may hide only the
// flash it belongs to, never a view shown after it, whatever the interleaving.
TEST_F(HudTest, FlashTimersNeverHideAViewShownAfterThem) {
    // Four threads with 40 rounds each start 160 flash timers. A thread sleeps at least 40 × 2 ms
    // = 80 ms in total, longer than the 50 ms flash, so early timers come due while later rounds
    // are still calling.
    constexpr int kThreads = 4, kRounds = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this] {
            // Each round ends with a show, and the rounds last longer than the flash, so timers
            // come due in the middle of the calls and after the very last one.
            for (int i = 0; i < kRounds; ++i) {
                hud.flash("x");
                hud.show_recording();
                std::this_thread::sleep_for(2ms);
            }
        });
    for (auto& th : threads) th.join();
    pool.join();  // every flash timer has run

    const auto lines = rec->lines();
    const std::string flash = R"(emit {"mode":"flash","msg":"x"})", hide = R"(emit {"mode":"hide"})";
    const std::string recording = R"(emit {"mode":"recording"})";
    // Only timers hide here, and each may hide only while its flash is still what the HUD shows.
    std::string shown;
    std::size_t hides = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == hide) {
            ++hides;
            EXPECT_EQ(shown, flash) << "line " << i << ": a flash timer hid a newer view";
            // Stops the test here if the hide payload is the last line, since the next check reads
            // the line after it. That line must be the panel's hide, with no other thread's call
            // in between.
            ASSERT_LT(i + 1, lines.size());
            EXPECT_EQ(lines[i + 1], "hide") << "line " << i;
        }
        // Updated after the check above, so at a hide it still holds the view that was shown
        // before it.
        if (lines[i].starts_with("emit ")) shown = lines[i];
    }
    EXPECT_EQ(shown, recording);
    auto last_panel =
        std::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) { return l == "show" || l == "hide"; });
    ASSERT_NE(last_panel, lines.rend());
    EXPECT_EQ(*last_panel, "show");
    // Every timer made its decision once: hid its flash or skipped.
    const auto skips =
        static_cast<std::size_t>(std::count(lines.begin(), lines.end(), std::string("log ") + kSkipLine));
    // The 160 timers must leave 160 traces between them, a hide or a skip each. A lost timer or a
    // double decision would change the sum.
    EXPECT_EQ(hides + skips, static_cast<std::size_t>(kThreads * kRounds));
    // Each flash and each show raises the generation by one, giving 2 × 4 × 40 = 320. Hides by
    // timers add nothing.
    EXPECT_EQ(hud.generation(), 2u * kThreads * kRounds);
}

TEST(HudClockTest, MinutesAndTwoDigitSeconds) {
    struct Case {
        std::int64_t seconds;
        const char* want;
    };
    // Minutes do not roll over into hours: 3661 seconds are 61 × 60 + 1 and read "61:01". A
    // negative time is shown as zero.
    for (const auto& c : {Case{0, "0:00"}, Case{9, "0:09"}, Case{75, "1:15"}, Case{600, "10:00"}, Case{3599, "59:59"},
                          Case{3661, "61:01"}, Case{-1, "0:00"}}) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(dictova::hud::clock_text(c.seconds), c.want);
    }
}

TEST(HudGeometryTest, CentredWithItsBottomAtEightyEightPercent) {
    struct Case {
        double x, y, w, h, scale;
        dictova::hud::PanelFrame want;
    };
    // The screen is given in physical pixels and the frame is wanted in logical ones, so all is
    // divided by the scale first. Row one: x is (1440 − 230) / 2 = 605 and y is 0.88 × 900 − 52 =
    // 740. Row three starts at 2880 / 2 = 1440, to which (1920 − 230) / 2 = 845 is added. Row four
    // gives 0.88 × 720 − 52 = 581.6, rounded to 582.
    const std::vector<Case> cases = {
        {0, 0, 1440, 900, 1, {605, 740, 230, 52}},
        {0, 0, 2880, 1800, 2, {605, 740, 230, 52}},
        {2880, 0, 3840, 2160, 2, {1440 + 845, 898, 230, 52}},
        {0, 0, 1920, 1080, 1.5, {525, 582, 230, 52}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "@" << c.scale << "+" << c.x);
        EXPECT_EQ(dictova::hud::panel_frame(c.x, c.y, c.w, c.h, c.scale), c.want);
    }
}

}  // namespace
