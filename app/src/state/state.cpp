/*
 * Decides what each event does to a dictation without carrying anything out. step() picks a helper
 * by the current state, and the helper returns the next state with an ordered list of actions for
 * the caller to perform. The normal path runs from Idle through Recording and Thinking back to
 * Idle, and an event that means nothing in the current state changes nothing. The debug texts
 * below also serve as the equality test for events and actions.
 */
#include "state/state.hpp"

#include "voxlet_core/overloaded.hpp"
#include "voxlet_core/text.hpp"

namespace dictova::state {
namespace {

using voxlet_core::overloaded;

// The answer for an ignored event: same state, empty action list.
Step stay(State s) { return {s, {}}; }

// Only a tap starts a session. A result that arrives late, such as a PolishOk after EscTap has
// already led back to Idle, is dropped here, so its text is not injected.
Step from_idle(Event& e) {
    if (std::holds_alternative<event::FnTap>(e))
        // The pill first: starting the capture reads the configuration, which can take a while.
        return {State::Recording, {action::HudRecording{}, action::StartCapture{}}};
    return stay(State::Idle);
}

Step from_recording(Event& e) {
    // The generic lambda at the end takes each event without a handler of its own. A new event
    // type would therefore compile and be ignored here until it is given one.
    return std::visit(overloaded{
                          [](event::FnTap&) -> Step {
                              return {State::Thinking, {action::StopCapture{}, action::HudThinking{}}};
                          },
                          [](event::RecordingTimeout&) -> Step {
                              // Running out of time ends the recording just as a second tap does,
                              // so what was said so far is still processed.
                              return {State::Thinking, {action::StopCapture{}, action::HudThinking{}}};
                          },
                          [](event::EscTap&) -> Step {
                              return {State::Idle, {action::CancelSession{}, action::HudHide{}}};
                          },
                          [](event::Fatal& f) -> Step {
                              // The message is moved out of the event, which is why the helpers
                              // take a non-const reference. No HudHide is issued along with the
                              // flash.
                              return {State::Idle, {action::HudFlash{std::move(f.message)}, action::CancelSession{}}};
                          },
                          [](auto&) -> Step { return stay(State::Recording); },
                      },
                      e);
}

// Covers the wait for both the recognized text and its polished form. A tap is ignored here; only
// EscTap, a result or a fatal error leads out.
Step from_thinking(Event& e) {
    return std::visit(
        overloaded{
            [](event::EscTap&) -> Step {
                return {State::Idle, {action::CancelSession{}, action::HudHide{}}};
            },
            [](event::AsrFinal& f) -> Step {
                // Blank text ends the session with a notice. Other text causes no action yet: the
                // state holds until PolishOk or PolishErr brings the text to inject.
                if (voxlet_core::text::is_blank(f.text)) return {State::Idle, {action::HudFlash{kNothingHeard}}};
                return stay(State::Thinking);
            },
            [](event::PolishOk& p) -> Step {
                return {State::Idle, {action::Inject{std::move(p.text)}, action::HudHide{}}};
            },
            [](event::PolishErr& p) -> Step {
                // A failed polish still injects the text that came with the event, so the
                // dictation is not lost.
                return {State::Idle, {action::HudFlash{kPolishFailed}, action::Inject{std::move(p.text)}}};
            },
            [](event::Fatal& f) -> Step {
                return {State::Idle, {action::HudFlash{std::move(f.message)}, action::CancelSession{}}};
            },
            [](auto&) -> Step { return stay(State::Thinking); },
        },
        e);
}

}  // namespace

// Takes the event by value so that the helpers can move its strings into the actions.
Step step(State current, Event event) {
    switch (current) {
        case State::Idle: return from_idle(event);
        case State::Recording: return from_recording(event);
        case State::Thinking: return from_thinking(event);
    }
    // Reached only if current holds a value outside the enumerators.
    return stay(current);
}

std::string debug(State s) {
    switch (s) {
        case State::Idle: return "Idle";
        case State::Recording: return "Recording";
        case State::Thinking: return "Thinking";
    }
    return "?";
}

namespace {
std::string with_text(const char* name, const std::string& s) {
    return std::string(name) + "(" + voxlet_core::text::debug_quote(s) + ")";
}
}  // namespace

// There is no catch-all here, so a new event type fails to compile until it has a name.
std::string debug(const Event& e) {
    return std::visit(overloaded{
                          [](const event::FnTap&) -> std::string { return "FnTap"; },
                          [](const event::EscTap&) -> std::string { return "EscTap"; },
                          [](const event::AsrFinal& v) { return with_text("AsrFinal", v.text); },
                          [](const event::PolishOk& v) { return with_text("PolishOk", v.text); },
                          [](const event::PolishErr& v) { return with_text("PolishErr", v.text); },
                          [](const event::RecordingTimeout&) -> std::string { return "RecordingTimeout"; },
                          [](const event::Fatal& v) { return with_text("Fatal", v.message); },
                      },
                      e);
}

std::string debug(const Action& a) {
    return std::visit(overloaded{
                          [](const action::StartCapture&) -> std::string { return "StartCapture"; },
                          [](const action::StopCapture&) -> std::string { return "StopCapture"; },
                          [](const action::HudRecording&) -> std::string { return "HudRecording"; },
                          [](const action::HudThinking&) -> std::string { return "HudThinking"; },
                          [](const action::HudHide&) -> std::string { return "HudHide"; },
                          [](const action::HudFlash& v) { return with_text("HudFlash", v.message); },
                          [](const action::Inject& v) { return with_text("Inject", v.text); },
                          [](const action::CancelSession&) -> std::string { return "CancelSession"; },
                      },
                      a);
}

// Two actions read as "[HudRecording, StartCapture]", and an empty list as "[]".
std::string debug(const std::vector<Action>& actions) {
    std::string out = "[";
    for (std::size_t i = 0; i < actions.size(); ++i) {
        if (i) out += ", ";
        out += debug(actions[i]);
    }
    return out + "]";
}

// Equal means the same debug text, that is, the same type name and the same quoted payload. A
// field added to an event or action but left out of debug() would not be compared.
bool operator==(const Event& a, const Event& b) { return debug(a) == debug(b); }
bool operator==(const Action& a, const Action& b) { return debug(a) == debug(b); }

}  // namespace dictova::state
