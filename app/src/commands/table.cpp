#include "commands/table.hpp"

#include "commands/account.hpp"
#include "commands/desktop.hpp"
#include "commands/local.hpp"
#include "commands/takes.hpp"

#include "voxlet_core/task.hpp"

namespace dictova::commands {

using voxlet_core::Error;
using voxlet_core::Result;
namespace asio = boost::asio;

namespace {

// The bridge calls an async command on its background runtime and waits there for the answer;
// the request runs on an event loop of its own.
Result<Json> finish(asio::awaitable<Result<CreditsInfo>> op) {
    return voxlet_core::run_blocking(std::move(op)).and_then([](CreditsInfo info) -> Result<Json> {
        return to_json(info);
    });
}

Result<Json> null_or(Result<void> r) {
    if (!r) return std::move(r).error();
    return Json(nullptr);
}

template <typename T>
Result<Json> json_or(Result<T> r) {
    if (!r) return std::move(r).error();
    return to_json(*r);
}

std::string text_arg(const nlohmann::json& args, const char* name) { return args.at(name).get<std::string>(); }

// The bridge checks the arguments before a body runs; this second look keeps a call that slipped
// through from throwing into the shell or acting on a default.
Command checked(Command c) {
    c.run = [args = c.args, run = std::move(c.run)](const nlohmann::json& a) -> Result<Json> {
        for (const auto& arg : args) {
            if (!arg.present_in(a)) return Error(fmt::format("参数 {} 缺失或类型不对", arg.name));
        }
        return run(a);
    };
    return c;
}

Result<hotkey::DesktopKey*> desktop_key(const Context& context) {
    if (!context.desktop || !context.desktop_key) return Error("只有运行中的 Dictova 能查看和设置桌面");
    return context.desktop_key;
}

Result<const takes::TakeStore*> take_store(const Context& context) {
    if (!context.takes) return Error("没有数据目录,无法保存录音");
    return context.takes;
}

// The switch "说话时显示文字" as stored; on unless switched off.
bool show_live_text(const config::RawConfig& raw) { return raw.show_live_text.value_or(true); }

// The settings page's view of the configuration carries the switch as stored.
Json with_live_text(Json config, const config::Settings& settings) {
    config["show_live_text"] = show_live_text(settings.read_raw().value_or(config::RawConfig{}));
    return config;
}

}  // namespace

std::vector<Command> make_table(const Context& context) {
    const auto& settings = context.settings;
    auto& autostart = context.autostart;
    auto& opener = context.opener;
    std::vector<Command> list = {
        {"get_config",
         Kind::Sync,
         {},
         [&settings](const nlohmann::json&) -> Result<Json> {
             return with_live_text(to_json(get_config(settings)), settings);
         }},
        {"set_config",
         Kind::Sync,
         {{"doubaoAppKey", ArgType::String},
          {"doubaoAccessKey", ArgType::String},
          {"arkApiKey", ArgType::String},
          {"launchAtLogin", ArgType::Boolean}},
         [&settings, &autostart](const nlohmann::json& a) -> Result<Json> {
             auto saved = json_or(set_config(settings, autostart, text_arg(a, "doubaoAppKey"),
                                             text_arg(a, "doubaoAccessKey"), text_arg(a, "arkApiKey"),
                                             a.at("launchAtLogin").get<bool>()));
             if (!saved) return saved;
             return with_live_text(std::move(*saved), settings);
         }},
        {"import_zshrc",
         Kind::Sync,
         {},
         [&settings](const nlohmann::json&) { return json_or(import_zshrc(settings)); }},
        {"get_stats", Kind::Sync, {}, [](const nlohmann::json&) -> Result<Json> { return to_json(get_stats()); }},
        {"clear_history", Kind::Sync, {}, [](const nlohmann::json&) { return null_or(clear_history()); }},
        {"open_keyboard_settings",
         Kind::Sync,
         {},
         [&opener](const nlohmann::json&) { return null_or(open_keyboard_settings(opener)); }},
        {"redeem_invite",
         Kind::Async,
         {{"code", ArgType::String}},
         [&settings](const nlohmann::json& a) { return finish(redeem_invite(settings, text_arg(a, "code"))); }},
        {"get_credits", Kind::Async, {}, [&settings](const nlohmann::json&) { return finish(get_credits(settings)); }},
        {"list_takes",
         Kind::Sync,
         {},
         [context](const nlohmann::json&) -> Result<Json> {
             auto store = take_store(context);
             if (!store) return std::move(store).error();
             return list_takes(**store);
         }},
        {"retry_take",
         Kind::Async,
         {{"id", ArgType::String}},
         [context](const nlohmann::json& a) -> Result<Json> {
             auto store = take_store(context);
             if (!store) return std::move(store).error();
             auto text = retry_take(context.settings, **store, text_arg(a, "id"));
             if (!text) return std::move(text).error();
             hand_over_retried(context, *text);
             return Json(std::move(*text));
         }},
        {"delete_take",
         Kind::Sync,
         {{"id", ArgType::String}},
         [context](const nlohmann::json& a) -> Result<Json> {
             auto store = take_store(context);
             if (!store) return std::move(store).error();
             return null_or(delete_take(**store, text_arg(a, "id")));
         }},
        {"get_desktop",
         Kind::Sync,
         {},
         [context](const nlohmann::json&) -> Result<Json> {
             auto key = desktop_key(context);
             if (!key) return std::move(key).error();
             return desktop_json(*context.desktop, (*key)->status(), (*key)->program());
         }},
        {"set_desktop_key",
         Kind::Sync,
         {{"bind", ArgType::Boolean}},
         [context](const nlohmann::json& a) -> Result<Json> {
             auto key = desktop_key(context);
             if (!key) return std::move(key).error();
             auto status = (*key)->set_wanted(a.at("bind").get<bool>());
             if (!status) return std::move(status).error();
             return desktop_json(*context.desktop, *status, (*key)->program());
         }},
        {"set_show_live_text",
         Kind::Sync,
         {{"show", ArgType::Boolean}},
         [&settings](const nlohmann::json& a) -> Result<Json> {
             const bool show = a.at("show").get<bool>();
             auto saved = settings.update([show](config::RawConfig& raw) { raw.show_live_text = show; });
             if (!saved) return Error(fmt::format("保存配置失败:{:#}", saved.error()));
             return Json{{"show_live_text", show_live_text(*saved)}};
         }},
    };
    for (auto& c : list) c = checked(std::move(c));
    return list;
}

}  // namespace dictova::commands
