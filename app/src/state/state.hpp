/*
 * Defines the states, events and actions of a dictation and the function that ties them together.
 * The caller keeps the current State, passes it to step() with each Event, performs the returned
 * actions and stores the next state for the following call.
 */
#pragma once
// The whole life of a dictation as one pure function: (state, event) -> (next state, actions).

#include <fmt/format.h>

#include <string>
#include <variant>
#include <vector>

namespace dictova::state {

// Thinking lasts from the end of the capture until a text is injected or the session ends without
// one.
enum class State { Idle, Recording, Thinking };

namespace event {
struct FnTap {};
struct EscTap {};
struct AsrFinal {
    std::string text;
};
struct PolishOk {
    std::string text;
};
// Carries the text to inject even though polishing failed.
struct PolishErr {
    std::string text;
};
struct RecordingTimeout {};
struct Fatal {
    std::string message;
};
}  // namespace event

using Event = std::variant<event::FnTap, event::EscTap, event::AsrFinal, event::PolishOk, event::PolishErr,
                           event::RecordingTimeout, event::Fatal>;

namespace action {
struct StartCapture {};
struct StopCapture {};
struct HudRecording {};
struct HudThinking {};
struct HudHide {};
struct HudFlash {
    std::string message;
};
struct Inject {
    std::string text;
};
struct CancelSession {};
}  // namespace action

using Action = std::variant<action::StartCapture, action::StopCapture, action::HudRecording, action::HudThinking,
                            action::HudHide, action::HudFlash, action::Inject, action::CancelSession>;

// The actions are listed in the order they are meant to run; an empty list means the event was
// ignored or only awaited.
struct Step {
    State next;
    std::vector<Action> actions;
};

Step step(State current, Event event);

inline constexpr const char* kNothingHeard = "没听到";
inline constexpr const char* kPolishFailed = "润色失败,已用原文";

// Debug texts used in the session log.
std::string debug(State s);
std::string debug(const Event& e);
std::string debug(const Action& a);
std::string debug(const std::vector<Action>& actions);

bool operator==(const Event& a, const Event& b);
bool operator==(const Action& a, const Action& b);

}  // namespace dictova::state
