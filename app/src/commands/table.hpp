#pragma once
// The page command table: what the shell's bridge dispatches. Each command takes the page's JSON
// arguments (camel case) and answers a JSON result (snake case, keys in a fixed order) or an error
// text that reaches the page unchanged as the promise's rejection.

#include "config/config.hpp"
#include "hotkey/desktop_key.hpp"
#include "platform/audio_host.hpp"
#include "platform/autostart.hpp"
#include "platform/clipboard.hpp"
#include "platform/desktop_methods.hpp"
#include "platform/opener.hpp"
#include "platform/save_dialog.hpp"
#include "takes/take_store.hpp"
#include "voxlet_core/error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dictova::commands {

using Json = nlohmann::ordered_json;

enum class Kind {
    Sync,   // runs to completion on the GTK main thread
    Async,  // runs on the shell's background runtime; answers when done
};

enum class ArgType { String, Boolean, Array, Count };  // Count: a non-negative integer

struct Arg {
    std::string name;
    ArgType type;

    // Whether `args` (a page's argument object) holds this argument with its type.
    bool present_in(const nlohmann::json& args) const {
        const auto it = args.is_object() ? args.find(name) : args.end();
        if (it == args.end()) return false;
        switch (type) {
            case ArgType::String: return it->is_string();
            case ArgType::Boolean: return it->is_boolean();
            case ArgType::Array: return it->is_array();
            case ArgType::Count: return it->is_number_unsigned() && it->get<std::uint64_t>() <= UINT32_MAX;
        }
        return false;
    }
};

struct Command {
    std::string name;
    Kind kind;
    std::vector<Arg> args;  // checked by the bridge before `run` is called: present and of this type
    // Error results carry the page's error text as the message.
    std::function<voxlet_core::Result<Json>(const nlohmann::json& args)> run;
};

// What the command bodies reach outside themselves; must outlive the table.
struct Context {
    const config::Settings& settings;
    platform::Autostart& autostart;
    platform::Opener& opener;
    // Without a take store the take commands answer an error.
    const takes::TakeStore* takes = nullptr;
    // Where a retried take's text goes; none (the command line) leaves it in the answer only.
    platform::Clipboard* clipboard = nullptr;
    // Shows a short message on the HUD.
    std::function<void(std::string_view)> flash{};
    // The running app's desktop; none in the command-line tool, whose desktop commands then fail.
    const platform::DesktopMethods* desktop = nullptr;
    hotkey::DesktopKey* desktop_key = nullptr;
    // Where an export goes; none in the command-line tool, which writes to standard output instead.
    platform::SaveDialog* save_dialog = nullptr;
    // The sound server, for the microphone picker; none: only the system default is offered.
    platform::AudioHost* audio = nullptr;
    // Tells the open pages that something they show changed (an event they listen to); none in the
    // command-line tool.
    std::function<void(std::string_view event)> notify{};
};

// All commands, in table order.
std::vector<Command> make_table(const Context& context);

}  // namespace dictova::commands
