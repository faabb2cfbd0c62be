/*
 * Examines what dictation depends on and writes the findings as text, with one flag for the whole.
 * `doctor` runs the checks in a fixed order, and each appends its lines to a shared `Report`; a
 * failed check does not stop the later ones. The checks use the real facilities: they send an HTTP
 * request, query the credential store and, unless the paste check already settles it, open the key
 * synthesiser. One problem line is enough to clear `all_ok`, which decides the exit status of the
 * command.
 */
#include "cli/cli.hpp"

#include "config/config.hpp"
#include "platform/audio_host.hpp"
#include "platform/credential_store.hpp"
#include "platform/hotkey_source.hpp"
#include "platform/key_synth.hpp"
#include "voxlet_core/http.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <system_error>

namespace dictova::cli {

namespace {

// Collects the lines. `bad` clears `all_ok` and nothing sets it again, so a later `good` cannot
// hide an earlier problem. Both return void, which lets a check end with `return out.bad(...)`.
struct Report {
    DoctorReport r;
    void good(std::string_view item, std::string_view detail) { r.text += fmt::format("[正常] {}:{}\n", item, detail); }
    void bad(std::string_view item, std::string_view detail) {
        r.text += fmt::format("[问题] {}:{}\n", item, detail);
        r.all_ok = false;
    }
};

void check_config(const Machine& machine, Report& out) {
    auto config = machine.settings.load();
    if (!config) return out.bad("配置", fmt::format("{:#}", config.error()));
    // A stored token is what marks hosted mode; without one the configuration counts as direct.
    const bool hosted = config->asr.token.has_value();
    out.good("配置", hosted ? "托管模式(邀请令牌)" : "直连模式(自己的密钥)");
    // Continues the line above with the configuration's debug form, so it carries no status mark
    // of its own.
    out.r.text += fmt::format("       {:?}\n", *config);
}

// The hosted service in use, where its address came from, and whether it answers at all (any
// HTTP status does). A silent one is a problem only where dictation goes through it.
void check_hosted_service(const Machine& machine, Report& out) {
    constexpr std::string_view kItem = "托管服务";
    auto service = config::hosted_service();
    if (!service) return out.bad(kItem, fmt::format("{:#}", service.error()));
    const std::string_view source = service->source == config::kServiceUrlName ? "设置的服务地址" : service->source;
    const auto config = machine.settings.load();
    // Settings that fail to load count as direct mode here; `check_config` has already reported
    // that failure.
    const bool hosted = config && config->asr.token.has_value();

    voxlet_core::http::Request probe;
    probe.url = service->url + "/v1/me";
    // The send below blocks, so this limits how long a silent service can hold up the report.
    probe.timeout = std::chrono::seconds(5);
    // The token is sent only in hosted mode. A direct-mode probe goes out without it and tests
    // reachability alone.
    if (auto token = machine.settings.invite_token(); token && hosted)
        probe.headers.emplace_back("Authorization", "Bearer " + *token);
    const auto answer = voxlet_core::http::send_blocking(std::move(probe));
    const auto where = fmt::format("{}({})", service->url, source);
    if (!answer) {
        if (hosted) return out.bad(kItem, fmt::format("{} 无应答:{:#}", where, answer.error()));
        return out.good(kItem, fmt::format("{} 无应答;直连模式不经过它,只影响检查更新", where));
    }
    // These two statuses say something about the token only if one is in use. In direct mode a 401
    // still proves that the service answers, as does a 500 in either mode.
    if (hosted && (answer->status == 401 || answer->status == 404))
        return out.bad(kItem, fmt::format("{} 有应答,但邀请令牌已失效,请重新兑换邀请码", where));
    out.good(kItem, fmt::format("{} 有应答", where));
}

void check_credential_store(const Machine& machine, Report& out) {
    // Only the success of the lookup matters; the value that comes back is not looked at or
    // printed.
    auto answer = machine.credentials.get("doubao_app_key");
    if (!answer) return out.bad("凭据存储", fmt::format("无法访问:{:#}", answer.error()));
    out.good("凭据存储", "可以访问");
}

void check_microphone(const Machine& machine, Report& out) {
    auto device = machine.audio.default_input_device();
    if (!device) return out.bad("麦克风", fmt::format("{:#}", device.error()));
    // A lookup can succeed and still yield a null device, meaning there is no default microphone,
    // so both levels are tested before the pointer is used.
    if (!*device) return out.bad("麦克风", "找不到默认麦克风输入设备");
    // A name that cannot be read is no problem in itself: the lines below print a placeholder
    // instead.
    auto name = (*device)->name();
    auto input = (*device)->default_input_config();
    if (!input)
        return out.bad("麦克风", fmt::format("读不到 {} 的输入格式:{:#}", name ? *name : "<未知>", input.error()));
    // The audio host stands for the user's choice: say when it is the default standing in.
    const auto chosen = config::chosen_microphone();
    // With no microphone chosen, a null result stands in and the host is not asked.
    auto present = chosen.empty() ? voxlet_core::Result<std::unique_ptr<platform::InputDevice>>(nullptr)
                                  : machine.audio.input_device(chosen);
    // The note needs a choice, a lookup that worked and a null device. If the lookup itself
    // failed, it is unknown whether the chosen microphone is there, so nothing is said.
    const std::string note =
        !chosen.empty() && present && !*present ? fmt::format("(所选麦克风 {} 不在,已用默认麦克风)", chosen) : "";
    out.good("麦克风", fmt::format("{},{}Hz / {} 声道 / {}{}", name ? *name : "<未知>", input->sample_rate,
                                   input->channels, platform::format_name(input->format), note));
}

// The methods the app picks in this session, and what is missing where something is.
void check_methods(const Machine& machine, Report& out) {
    const auto& m = machine.methods;
    if (!m.display) {
        out.bad("会话", "没有图形会话(DISPLAY 与 WAYLAND_DISPLAY 都不可用)");
    } else {
        out.good("会话", m.session);
    }
    // Prints the method's name when it is usable, otherwise a problem line that leaves the name
    // out.
    auto method = [&](std::string_view item, bool usable, std::string_view name) {
        if (usable) {
            out.good(item, name);
        } else {
            out.bad(item, "没有可用的方式");
        }
    };
    method("剪贴板", m.clipboard.present, m.clipboard.name);
    method("粘贴键", m.paste.present, m.paste.name);
    if (!m.display) {
        out.bad("听写浮窗", "没有图形会话,无处显示");
    } else {
        out.good("听写浮窗", m.pill);
    }
    // `shortcuts` may be null. Both texts in this branch are reported as good, because an unbound
    // key is a choice left to the user and not a fault.
    if (machine.shortcuts && machine.shortcuts->available()) {
        auto raw = machine.settings.read_raw();
        // Unreadable settings and an unset value both count as not wanted, which leads to the text
        // explaining how to turn the binding on.
        const bool wanted = raw && raw->desktop_key_binding.value_or(false);
        out.good("开始/结束听写",
                 wanted ? fmt::format("听写键由桌面({})绑定,Dictova 运行时在任何窗口里都有效;可在设置页关掉",
                                      machine.shortcuts->name())
                        : fmt::format("桌面({})可以替 Dictova 绑定听写键:在设置页打开「由桌面绑定听写键」;"
                                      "或在桌面配置里绑定 `dictova --toggle`",
                                      machine.shortcuts->name()));
    } else if (!m.watch_hears_every_window) {
        out.good("开始/结束听写",
                 "在桌面的快捷键设置里绑定 `dictova --toggle`(取消:`dictova --cancel`);"
                 "XWayland 之外的窗口里按下的键 Dictova 看不到");
    }
    // Advice on pasting into terminals makes sense only where a paste method exists, so the line
    // is left out otherwise.
    if (m.paste.present) {
        out.good("终端", m.knows_active_app ? "按前台窗口的应用识别终端,终端里用 Ctrl+Shift+V 粘贴"
                                            : "此会话无法得知前台应用,终端里请用 Ctrl+Shift+V 从剪贴板手动粘贴");
    }
    // Each gap counts as a problem, so the report can fail even when every method above was
    // usable.
    for (const auto& gap : m.gaps) out.bad("缺少", gap);
}

void check_display(const Machine& machine, Report& out) {
    const char* display = std::getenv("DISPLAY");
    if (!machine.hotkeys.usable()) {
        // `display` is null when the variable is unset, so it is tested before being formatted,
        // here and in the branch below.
        out.bad("X 显示", display ? fmt::format("DISPLAY={} 连不上或缺少 XInput2 扩展,热键无法工作", display)
                                  : std::string("没有设置 DISPLAY,热键无法工作"));
    } else {
        out.good("X 显示", fmt::format("DISPLAY={},热键可用", display ? display : ""));
    }
    // This case and the next must return before `open` below, which would start a real session
    // just for the check.
    if (machine.methods.paste_check == platform::PasteCheck::ServiceFound) {
        // A session of its own would press a key in the user's window and move the focus when it ends.
        return out.good(fmt::format("按键合成({})", machine.keys.name()), "服务在会话总线上(体检不发送按键)");
    }
    if (machine.methods.paste_check == platform::PasteCheck::GrantedToApp) {
        // KWin grants it to the app alone, not to this tool.
        return out.good(fmt::format("按键合成({})", machine.keys.name()), "Dictova 的桌面文件已授权");
    }
    // Opened only to see whether it works; the result is dropped when the function returns.
    auto synth = machine.keys.open();
    if (!synth)
        return out.bad(fmt::format("按键合成({})", machine.keys.name()), fmt::format("{:#},无法粘贴", synth.error()));
    out.good(fmt::format("按键合成({})", machine.keys.name()), "可用");
}

// The input devices' watch is a trade the user makes knowingly: it takes membership of the group
// that lets every program of theirs read the keyboard.
void check_input_devices(const Machine& machine, Report& out) {
    constexpr std::string_view kItem = "输入设备监听";
    constexpr std::string_view kMeaning = "这样做之后,你运行的任何程序都能读到键盘上的每一次按键";
    const auto& found = machine.input_devices;
    // The order of the cases matters: not asked for is fine, one readable keyboard is enough even
    // if others were refused, and only then does a refusal or an empty folder count as a problem.
    if (!found.wanted) {
        return out.good(kItem, fmt::format("关闭。想在 GNOME 或 KDE 上单按一个修饰键(如右 Ctrl)听写,可以让 Dictova "
                                           "直接读取键盘设备:运行 sudo usermod -aG input $USER,注销后重新登录,"
                                           "再设置 DICTOVA_INPUT_DEVICES=1 启动;{}",
                                           kMeaning));
    }
    if (!found.keyboards.empty()) {
        std::string names;
        // Puts the separator before every name but the first: A and B give `A、B`.
        for (const auto& name : found.keyboards) names += (names.empty() ? "" : "、") + name;
        return out.good(kItem, fmt::format("已开启(DICTOVA_INPUT_DEVICES=1):直接读取键盘 {},代替 {};"
                                           "会话中按 Esc 会取消,但前台 App 也会收到。注意:Dictova 能读这些设备,"
                                           "就意味着你运行的任何程序都能读到键盘上的每一次按键",
                                           names, machine.hotkeys.name()));
    }
    if (found.refused > 0) {
        return out.bad(kItem, fmt::format("已设置 DICTOVA_INPUT_DEVICES=1,但无权读取 {} 下的键盘(当前用户不在 input "
                                          "组),仍用 {}。要开启:运行 sudo usermod -aG input $USER,"
                                          "注销后重新登录;{}",
                                          found.folder, machine.hotkeys.name(), kMeaning));
    }
    out.bad(kItem, fmt::format("已设置 DICTOVA_INPUT_DEVICES=1,但 {} 下没有找到键盘,仍用 {}", found.folder,
                               machine.hotkeys.name()));
}

void check_data_dir(Report& out) {
    auto dir = config::app_data_dir();
    if (!dir) return out.bad("数据目录", "HOME 与 XDG_CONFIG_HOME 都不可用,无法保存设置和历史");
    // Passing `ec` keeps the test from throwing; an error simply reads as not existing. A missing
    // directory is still reported as good, since the first save creates it.
    std::error_code ec;
    const bool exists = std::filesystem::is_directory(*dir, ec);
    out.good("数据目录", fmt::format("{}{}", dir->string(), exists ? "" : "(尚未创建,首次保存时创建)"));
}

}  // namespace

DoctorReport doctor(const Machine& machine) {
    Report out;
    check_config(machine, out);
    check_hosted_service(machine, out);
    check_credential_store(machine, out);
    check_microphone(machine, out);
    check_methods(machine, out);
    check_display(machine, out);
    check_input_devices(machine, out);
    check_data_dir(out);
    return out.r;
}

}  // namespace dictova::cli
