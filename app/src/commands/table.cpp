/*
 * Builds the list of page commands: each entry pairs a name, a kind and its declared arguments
 * with a lambda that unpacks the JSON, calls a command body and turns the outcome into JSON or an
 * error. What a lambda needs comes from the context, by reference or as a copy of the whole
 * context. Two heap-allocated slots keep the level meter and the device watch alive between calls.
 * Before the list is returned each entry is wrapped in a second argument check, which is what lets
 * the lambdas read declared arguments directly.
 */
#include "commands/table.hpp"

#include "audio/level_meter.hpp"
#include "commands/account.hpp"
#include "commands/desktop.hpp"
#include "commands/history.hpp"
#include "commands/local.hpp"
#include "commands/preferences.hpp"
#include "commands/takes.hpp"
#include "commands/vocab.hpp"

#include "voxlet_core/task.hpp"

#include <mutex>
#include <optional>

namespace dictova::commands {

using voxlet_core::Error;
using voxlet_core::Result;
namespace asio = boost::asio;

namespace {

// The bridge calls an async command on its background runtime and waits there for the answer;
// the request runs on an event loop of its own.
Result<Json> finish(asio::awaitable<Result<CreditsInfo>> op) {
    // Blocks the calling thread until the coroutine is done, so it belongs in Async commands only;
    // in a Sync one it would freeze the GTK main thread. An error skips the lambda and is passed
    // on unchanged.
    return voxlet_core::run_blocking(std::move(op)).and_then([](const CreditsInfo& info) -> Result<Json> {
        return to_json(info);
    });
}

// Commands with nothing to report answer JSON null on success, which keeps every table entry on
// the same result type.
Result<Json> null_or(Result<void> r) {
    if (!r) return std::move(r).error();
    return Json(nullptr);
}

// The type T selects the to_json overload, so a further result type needs only an overload of its
// own to be usable here.
template <typename T>
Result<Json> json_or(Result<T> r) {
    if (!r) return std::move(r).error();
    return to_json(*r);
}

// at() throws on a missing key and get() on a wrong type, so name must be one of the command's
// declared string arguments, already tested by checked().
std::string text_arg(const nlohmann::json& args, const char* name) { return args.at(name).get<std::string>(); }

// The bridge checks the arguments before a body runs; this second look keeps a call that slipped
// through from throwing into the shell or acting on a default.
Command checked(Command c) {
    // The argument list is copied because the bridge still reads it from the command. The old body
    // is moved into the closure before the closure takes its place, so run(a) below calls that
    // body and not the wrapper itself.
    c.run = [args = c.args, run = std::move(c.run)](const nlohmann::json& a) -> Result<Json> {
        for (const auto& arg : args) {
            // The first argument that fails ends the call before the body runs. A command that
            // declares no arguments passes whatever it is given, so its body has to check anything
            // it reads.
            if (!arg.present_in(a)) return Error(fmt::format("参数 {} 缺失或类型不对", arg.name));
        }
        return run(a);
    };
    return c;
}

// Tests both pointers though it returns only one: after a success the callers also dereference
// context.desktop without a test of their own.
Result<hotkey::DesktopKey*> desktop_key(const Context& context) {
    if (!context.desktop || !context.desktop_key) return Error("只有运行中的 Dictova 能查看和设置桌面");
    return context.desktop_key;
}

// The open meter, if there is one, shared by the start, read and stop commands. The mutex must be
// held for each use of the optional, since a stop or a new start destroys the meter inside it.
struct MeterSlot {
    std::mutex mu;
    std::optional<audio::LevelMeter> meter;
};

// The device watch kept while the settings page is shown.
struct DeviceWatchSlot {
    std::mutex mu;
    std::unique_ptr<platform::DeviceWatch> watch;
};

// The event the settings page refreshes its microphone list on.
constexpr std::string_view kMicrophonesChanged = "microphones-changed";

// A successful result holds a non-null pointer, which is why the callers can write **store
// straight after testing the result.
Result<const takes::TakeStore*> take_store(const Context& context) {
    if (!context.takes) return Error("没有数据目录,无法保存录音");
    return context.takes;
}

// The switch "说话时显示文字" as stored; on unless switched off.
bool show_live_text(const config::RawConfig& raw) { return raw.show_live_text.value_or(true); }

// The settings page's view of the configuration carries the switch and the service address as
// stored (the address is no secret: shown as it is).
Json with_live_text(Json config, const config::Settings& settings) {
    // Reads the stored configuration afresh, so after a save the answer shows what is stored now.
    // If it cannot be read, the switch shows as on and the address as empty.
    const auto raw = settings.read_raw().value_or(config::RawConfig{});
    config["show_live_text"] = show_live_text(raw);
    config["hosted_base_url"] = raw.hosted_base_url.value_or(std::string());
    return config;
}

}  // namespace

std::vector<Command> make_table(const Context& context) {
    // These are references to the objects behind the context, so lambdas that capture them stay
    // valid after this function returns and its context argument is gone, as long as the objects
    // themselves live. Other lambdas copy the context to keep its pointers and callbacks.
    const auto& settings = context.settings;
    // The settings page's level meter: its stream is open from start to stop (the page stops it
    // when it is hidden).
    auto meter = std::make_shared<MeterSlot>();
    // A shared pointer, like the meter's, because std::function needs copyable lambdas and a mutex
    // cannot be copied. The initializer list below also copies every entry, and all the copies
    // must reach the same slot.
    auto devices = std::make_shared<DeviceWatchSlot>();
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
             // An error has to leave here, because the next step dereferences the result to add
             // keys to its JSON object.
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
        {"set_hosted_base_url",
         Kind::Sync,
         {{"url", ArgType::String}},
         [&settings](const nlohmann::json& a) -> Result<Json> {
             auto saved = set_hosted_base_url(settings, text_arg(a, "url"));
             if (!saved) return std::move(saved).error();
             // Answers the address the setter returned, not the text the page sent.
             return Json{{"hosted_base_url", *saved}};
         }},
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
             // Must come before the text is moved into the answer, or the clipboard could get an
             // emptied string. A failed retry has already returned, so only real text is handed
             // over.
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
             // The status returned by the change goes straight into the answer, so the page sees
             // the outcome of its request without a second call.
             auto status = (*key)->set_wanted(a.at("bind").get<bool>());
             if (!status) return std::move(status).error();
             return desktop_json(*context.desktop, *status, (*key)->program());
         }},
        {"search_history",
         Kind::Sync,
         {{"query", ArgType::String}},
         [](const nlohmann::json& a) { return search_history(a); }},
        {"export_history",
         Kind::Async,
         {{"format", ArgType::String}},
         [context](const nlohmann::json& a) -> Result<Json> {
             // The dialog is optional in the context, so it is tested before the dereference
             // below.
             if (!context.save_dialog) return Error("只有运行中的 Dictova 能选择导出位置");
             return export_to_chosen_file(*context.save_dialog, a);
         }},
        {"get_history_retention",
         Kind::Sync,
         {},
         [&settings](const nlohmann::json&) -> Result<Json> { return history_retention(settings); }},
        {"set_history_retention",
         Kind::Async,
         {},
         [&settings](const nlohmann::json& a) { return set_history_retention(settings, a); }},
        {"get_vocabulary",
         Kind::Sync,
         {},
         [&settings](const nlohmann::json&) -> Result<Json> { return to_json(get_vocabulary(settings)); }},
        {"set_vocabulary",
         Kind::Sync,
         {{"hotwords", ArgType::Array}, {"replacements", ArgType::Array}},
         [&settings](const nlohmann::json& a) -> Result<Json> {
             // The declared type only says that both arguments are arrays; their elements are
             // checked here, before anything is saved.
             auto wanted = vocabulary_from_args(a);
             if (!wanted) return std::move(wanted).error();
             return json_or(set_vocabulary(settings, *wanted));
         }},
        {"get_preferences",
         Kind::Sync,
         {},
         [&settings](const nlohmann::json&) -> Result<Json> { return to_json(get_preferences(settings)); }},
        {"set_preferences",
         Kind::Sync,
         {{"holdThresholdMs", ArgType::Count}, {"microphone", ArgType::String}, {"duckOtherAudio", ArgType::Boolean}},
         [&settings](const nlohmann::json& a) {
             // The conversion cannot wrap: the Count check has already refused -1, 300.5 and
             // 4294967296. The range the setting accepts is narrower and is tested in
             // set_preferences.
             return json_or(set_preferences(settings, {a.at("holdThresholdMs").get<std::uint32_t>(),
                                                       a.at("microphone").get<std::string>(),
                                                       a.at("duckOtherAudio").get<bool>()}));
         }},
        {"list_microphones",
         Kind::Sync,
         {},
         [context](const nlohmann::json&) -> Result<Json> {
             // A null sound server is passed on as it is; the list then holds the system default
             // and, if one is saved, the chosen device marked absent.
             return microphones_json(context.audio, get_preferences(context.settings).microphone);
         }},
        {"watch_microphones",
         Kind::Sync,
         {{"on", ArgType::Boolean}},
         [context, devices](const nlohmann::json& a) -> Result<Json> {
             std::lock_guard lock(devices->mu);
             // The old watch goes first on every path, so switching off, having no sound server or
             // page callback, and failing to open a new watch all leave none running. Switching on
             // twice still leaves one.
             devices->watch.reset();
             if (!a.at("on").get<bool>() || !context.audio || !context.notify) return Json{{"watching", false}};
             // The callback owns a copy of notify, so it does not depend on this call's variables,
             // which are gone by the time a device changes.
             auto watch = context.audio->watch_input_devices([notify = context.notify] { notify(kMicrophonesChanged); });
             if (!watch) return Error(fmt::format("{:#}", watch.error()));
             devices->watch = std::move(*watch);
             // Success may still come with a null watch, so the answer is taken from the slot and
             // not assumed to be true.
             return Json{{"watching", devices->watch != nullptr}};
         }},
        {"start_level_meter",
         Kind::Sync,
         {{"id", ArgType::String}},
         [context, meter](const nlohmann::json& a) -> Result<Json> {
             if (!context.audio) return Error("这里没有声音服务,无法显示音量");
             std::lock_guard lock(meter->mu);
             meter->meter.reset();  // one stream at a time: the old one closes first
             auto opened = audio::LevelMeter::open(*context.audio, text_arg(a, "id"));
             // The earlier meter is already closed at this point, so after a failed start the slot
             // is empty and read_level answers its error.
             if (!opened) return Error(fmt::format("{:#}", opened.error()));
             meter->meter.emplace(std::move(*opened));
             return Json{{"device", meter->meter->device_name()}};
         }},
        {"read_level",
         Kind::Sync,
         {},
         [meter](const nlohmann::json&) -> Result<Json> {
             // Held until the peak has been taken, so that a stop or restart cannot destroy the
             // meter in the middle of the read.
             std::lock_guard lock(meter->mu);
             if (!meter->meter) return Error("音量表没有打开");
             return Json{{"peak", meter->meter->take_peak()}};
         }},
        {"stop_level_meter",
         Kind::Sync,
         {},
         [meter](const nlohmann::json&) -> Result<Json> {
             std::lock_guard lock(meter->mu);
             // Resetting an empty slot does nothing, so a stop without a start, or a second stop,
             // also answers null.
             meter->meter.reset();
             return Json(nullptr);
         }},
        {"measure_hotwords",
         Kind::Sync,
         {{"hotwords", ArgType::Array}},
         [](const nlohmann::json& a) -> Result<Json> {
             // Measures the list the page sent, not the stored one, so the page can show the usage
             // of words it has not saved.
             auto hotwords = hotwords_from_args(a);
             if (!hotwords) return std::move(hotwords).error();
             return hotword_usage(*hotwords);
         }},
        {"set_show_live_text",
         Kind::Sync,
         {{"show", ArgType::Boolean}},
         [&settings](const nlohmann::json& a) -> Result<Json> {
             const bool show = a.at("show").get<bool>();
             auto saved = settings.update([show](config::RawConfig& raw) { raw.show_live_text = show; });
             if (!saved) return Error(fmt::format("保存配置失败:{:#}", saved.error()));
             // Read from the configuration the update returned and through the same function as
             // get_config, so both commands report the switch by one rule.
             return Json{{"show_live_text", show_live_text(*saved)}};
         }},
    };
    // Wraps each entry in place, so names, kinds and table order stay as written above. An entry
    // added to the list gets the check without further work.
    for (auto& c : list) c = checked(std::move(c));
    return list;
}

}  // namespace dictova::commands
