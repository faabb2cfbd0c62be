/*
 * Turns the desktop's methods and the state of its dictation key into one JSON object, copying the
 * values it is given without probing anything itself.
 */
#include "commands/desktop.hpp"

namespace dictova::commands {

Json desktop_json(const platform::DesktopMethods& methods, const hotkey::DesktopKeyStatus& key,
                  std::string_view program) {
    // Created as an explicit array so that a session without gaps yields [] and not null.
    Json gaps = Json::array();
    for (const auto& gap : methods.gaps) gaps.push_back(gap);
    return Json{
        {"session", methods.session},
        {"clipboard", methods.clipboard.name},
        {"paste", methods.paste.name},
        {"pill", methods.pill},
        {"gaps", std::move(gaps)},
        {"key",
         {{"available", key.available},
          {"facility", key.facility},
          {"name", key.key},
          {"wanted", key.wanted},
          {"bound", key.bound},
          {"hold", key.hold}}},
        {"toggle_command", std::string(program) + " --toggle"},
    };
}

}  // namespace dictova::commands
