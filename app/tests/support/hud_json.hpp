#pragma once
// A HUD payload as one line of JSON: how the tests log and compare what the pill was asked to show.

#include "hud/hud.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace dictova::test_support {

inline std::string hud_json(const hud::HudPayload& p) {
    using Mode = hud::HudPayload::Mode;
    nlohmann::ordered_json j;
    switch (p.mode) {
        case Mode::Recording: j = {{"mode", "recording"}}; break;
        case Mode::Thinking:
            j = {{"mode", "thinking"}};
            if (!p.text.empty()) j["text"] = p.text;
            break;
        case Mode::Hide: j = {{"mode", "hide"}}; break;
        case Mode::Flash: j = {{"mode", "flash"}, {"msg", p.msg}}; break;
    }
    return j.dump();
}

}  // namespace dictova::test_support
