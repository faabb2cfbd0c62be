/*
 * Takes a page's message through parsing, command lookup, the access check and the argument
 * checks, then runs the command and turns its outcome into a BridgeReply. A step that fails
 * answers and returns at once, so a command body runs only when all of them have passed.
 * Synchronous commands run on the calling thread; the others run on the background executor and
 * their reply travels back through post_to_main_.
 */
#include "ui/bridge.hpp"

#include "voxlet_core/json.hpp"
#include "voxlet_core/log.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <exception>

namespace dictova::ui {

namespace {

namespace log = voxlet_core::log;

std::string_view type_name(commands::ArgType type) {
    switch (type) {
        case commands::ArgType::String: return "文本";
        case commands::ArgType::Boolean: return "布尔值";
        case commands::ArgType::Array: return "列表";
        case commands::ArgType::Count: return "非负整数";
    }
    // The switch has no default, so a compiler can warn about an ArgType left out; this covers a
    // value outside the listed cases.
    return "?";
}

// Runs a command body; whatever it throws becomes an error text, never an escaped exception.
BridgeReply run(const commands::Command& cmd, const nlohmann::json& args) {
    // An exception leaving a background job would skip the step that posts the reply, and the page
    // would get no answer.
    try {
        auto r = cmd.run(args);
        if (!r) return BridgeReply::failure(r.error().message());
        return BridgeReply::success(std::move(*r));
    } catch (const std::exception& e) {
        return BridgeReply::failure(fmt::format("命令 {} 执行失败:{}", cmd.name, e.what()));
    } catch (...) {
        return BridgeReply::failure(fmt::format("命令 {} 执行失败", cmd.name));
    }
}

}  // namespace

std::string encode_reply(const BridgeReply& reply) {
    commands::Json envelope = reply.ok ? commands::Json{{"ok", true}, {"value", reply.value}}
                                       : commands::Json{{"ok", false}, {"error", reply.error}};
    // Invalid UTF-8 from a file or a peer must not throw here; it reaches the page as U+FFFD.
    return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Bridge::Bridge(const std::vector<commands::Command>& table, const ui::AccessTable& access,
               boost::asio::any_io_executor background, PostToMain post_to_main)
    : table_(table), access_(access), background_(std::move(background)), post_to_main_(std::move(post_to_main)) {}

void Bridge::invoke(std::string_view label, std::string_view message, Respond respond) const {
    auto parsed = voxlet_core::json::parse_strict(message);
    if (!parsed || !parsed->is_object() || !parsed->contains("name") || !(*parsed)["name"].is_string())
        return respond(BridgeReply::failure("无效的命令调用"));
    const std::string name = (*parsed)["name"].get<std::string>();
    nlohmann::json args = parsed->contains("args") ? (*parsed)["args"] : nlohmann::json::object();
    // Null is treated like missing args, so a command that requires no arguments can be called
    // with either.
    if (args.is_null()) args = nlohmann::json::object();

    const auto cmd =
        std::find_if(table_.begin(), table_.end(), [&](const commands::Command& c) { return c.name == name; });
    if (cmd == table_.end()) return respond(BridgeReply::failure(fmt::format("未知命令:{}", name)));

    // Comes before the argument checks, so a page without the permission learns nothing about
    // which arguments a command takes.
    if (!access_.allows(label, name)) {
        log::err("[commands] 已拒绝:{} 页面无权调用 {}", label, name);
        return respond(BridgeReply::failure(fmt::format("{} 页面无权调用命令 {}", label, name)));
    }

    if (!args.is_object()) return respond(BridgeReply::failure(fmt::format("命令 {} 的参数必须是对象", name)));
    // Only listed arguments are checked; extra names in args are not refused here and reach the
    // command body.
    for (const auto& arg : cmd->args) {
        if (!arg.present_in(args))
            return respond(BridgeReply::failure(
                fmt::format("命令 {} 缺少参数 {} 或类型不对(应为{})", name, arg.name, type_name(arg.type))));
    }

    if (cmd->kind == commands::Kind::Sync) return respond(run(*cmd, args));

    // The table outlives the bridge, so the command may be referred to from the background.
    boost::asio::post(
        background_, [c = &*cmd, args = std::move(args), respond = std::move(respond), post = post_to_main_]() mutable {
            // The job owns its arguments and callbacks and captures neither `this` nor the `label`
            // and `message` views, which may be gone once invoke has returned.
            auto reply = run(*c, args);
            // respond is called inside the posted job, not here, because it belongs on the GUI
            // thread.
            post([respond = std::move(respond), reply = std::move(reply)] { respond(reply); });
        });
}

}  // namespace dictova::ui
