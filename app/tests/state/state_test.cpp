/*
 * Drives step() from a table: a row gives a state and an event, then the state and the action list
 * that must come back. Nothing is carried from one row to the next, since the starting state is
 * passed in each time. Action lists are compared through their debug() text, so the order of
 * actions and their escaped arguments are checked too; the second test pins that text on its own.
 */
#include "state/state.hpp"

#include <gtest/gtest.h>

using namespace dictova::state;

namespace {
struct Row {
    State from;
    Event event;
    State to;
    std::string actions;  // debug text of the action list
};
}  // namespace

// Each of the seven event kinds meets each of the three states. Ignored pairs are listed too: they
// keep the state and give "[]". Thinking has extra AsrFinal rows because the text decides:
// whitespace alone, U+3000 included, goes back to Idle with a flash, while "  好 " stays in
// Thinking.
TEST(StateMachine, WholeTransitionTable) {
    const Row rows[] = {
        {State::Idle, event::FnTap{}, State::Recording, "[HudRecording, StartCapture]"},
        {State::Idle, event::EscTap{}, State::Idle, "[]"},
        {State::Idle, event::AsrFinal{"x"}, State::Idle, "[]"},
        {State::Idle, event::PolishOk{"x"}, State::Idle, "[]"},
        {State::Idle, event::PolishErr{"x"}, State::Idle, "[]"},
        {State::Idle, event::RecordingTimeout{}, State::Idle, "[]"},
        {State::Idle, event::Fatal{"m"}, State::Idle, "[]"},
        {State::Recording, event::FnTap{}, State::Thinking, "[StopCapture, HudThinking]"},
        {State::Recording, event::EscTap{}, State::Idle, "[CancelSession, HudHide]"},
        {State::Recording, event::AsrFinal{"x"}, State::Recording, "[]"},
        {State::Recording, event::PolishOk{"x"}, State::Recording, "[]"},
        {State::Recording, event::PolishErr{"x"}, State::Recording, "[]"},
        {State::Recording, event::RecordingTimeout{}, State::Thinking, "[StopCapture, HudThinking]"},
        {State::Recording, event::Fatal{"识别失败"}, State::Idle, R"([HudFlash("识别失败"), CancelSession])"},
        {State::Thinking, event::FnTap{}, State::Thinking, "[]"},
        {State::Thinking, event::EscTap{}, State::Idle, "[CancelSession, HudHide]"},
        {State::Thinking, event::AsrFinal{""}, State::Idle, R"([HudFlash("没听到")])"},
        {State::Thinking, event::AsrFinal{" \n\u3000\t"}, State::Idle, R"([HudFlash("没听到")])"},
        {State::Thinking, event::AsrFinal{"  好 "}, State::Thinking, "[]"},
        {State::Thinking, event::PolishOk{"你好。"}, State::Idle, R"([Inject("你好。"), HudHide])"},
        {State::Thinking, event::PolishErr{"原文\n\"引号\""}, State::Idle,
         R"([HudFlash("润色失败,已用原文"), Inject("原文\n\"引号\"")])"},
        {State::Thinking, event::RecordingTimeout{}, State::Thinking, "[]"},
        {State::Thinking, event::Fatal{"余额不足"}, State::Idle, R"([HudFlash("余额不足"), CancelSession])"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(debug(r.from) + " + " + debug(r.event));
        auto s = step(r.from, r.event);
        EXPECT_EQ(s.next, r.to);
        EXPECT_EQ(debug(s.actions), r.actions);
        // Counted on the vector itself, apart from its text; the longest lists in the table hold
        // two actions.
        EXPECT_LE(s.actions.size(), 2u);
    }
}

TEST(StateMachine, DebugTexts) {
    EXPECT_EQ(debug(State::Recording), "Recording");
    EXPECT_EQ(debug(Event{event::RecordingTimeout{}}), "RecordingTimeout");
    // Arguments come out escaped: the single backslash is printed as two characters and the tab as
    // \t.
    EXPECT_EQ(debug(Event{event::AsrFinal{"a\\b\tc"}}), R"(AsrFinal("a\\b\tc"))");
    EXPECT_EQ(debug(std::vector<Action>{}), "[]");
}
