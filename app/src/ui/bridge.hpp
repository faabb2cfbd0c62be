#pragma once
// The page command bridge: a page's invocation {"name":…,"args":{…}} checked against the page
// access table and the command's argument list, then dispatched to the command table.
//
// Every answer reaches the page as JSON text ({"ok":true,"value":…} or {"ok":false,"error":"…"}),
// parsed there as data, so nothing native can ever run as script.

#include "commands/table.hpp"
#include "ui/app_manifest.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dictova::ui {

struct BridgeReply {
    bool ok = false;
    commands::Json value;  // when ok
    std::string error;     // when not

    static BridgeReply success(commands::Json v) { return {true, std::move(v), {}}; }
    static BridgeReply failure(std::string text) { return {false, nullptr, std::move(text)}; }
};

// The JSON text the page receives.
std::string encode_reply(const BridgeReply& reply);

class Bridge {
public:
    using Job = std::function<void()>;
    using PostToMain = std::function<void(Job)>;
    using Respond = std::function<void(const BridgeReply&)>;

    // `table` and `access` must outlive the bridge. Asynchronous commands run on `background`; their
    // answers are handed back through `post_to_main`.
    Bridge(const std::vector<commands::Command>& table, const ui::AccessTable& access,
           boost::asio::any_io_executor background, PostToMain post_to_main);

    // Called on the GUI thread for a message from the page in the window `label`. `respond` is
    // called exactly once, on the GUI thread: at once for a refusal or a synchronous command.
    void invoke(std::string_view label, std::string_view message, Respond respond) const;

private:
    const std::vector<commands::Command>& table_;
    const ui::AccessTable& access_;
    boost::asio::any_io_executor background_;
    PostToMain post_to_main_;
};

}  // namespace dictova::ui
