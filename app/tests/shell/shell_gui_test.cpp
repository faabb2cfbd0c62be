// The shell with real GTK windows and real WebKit pages, under the private X session with a
// window manager (tests/env/with-x11-session.sh).

#include "gui_support.hpp"

#include "shell/embedded.hpp"
#include "shell/gtk_shell.hpp"
#include "support/keyring.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using dictova::commands::ArgType;
using dictova::commands::Command;
using dictova::commands::Json;
using dictova::commands::Kind;
using dictova::shell::GtkShell;
using namespace std::chrono_literals;

// Everything the test commands were asked to do, and on which thread.
struct Calls {
    // Guards both fields below: async commands write them from another thread while the tests read
    // them on the GUI thread.
    std::mutex mu;
    std::vector<std::string> names;
    std::thread::id last_async_thread;
    void add(const std::string& name) {
        std::lock_guard lk(mu);
        names.push_back(name);
    }
    // Returns the log and empties it under one lock, so each check sees only the calls made since
    // the previous take.
    std::vector<std::string> take() {
        std::lock_guard lk(mu);
        return std::exchange(names, {});
    }
};
Calls calls;

// Holds several ways to break out of a script: a closing script tag, a quote with a parenthesis, a
// U+2028 line separator and a double quote. If any part of it were run as code in a page,
// window.__pwned would be set, and a test checks that it is not.
const std::string kScriptText = "</script><script>window.__pwned=1</script>'); window.__pwned=1; ('\u2028\"";

// Makes a fake command that logs its name and then answers by name: get_config returns the hostile
// text as a result, clear_history returns it as an error, the two credit commands return a
// balance, and the rest return null. The name is captured by value because the table outlives this
// call.
Command command(std::string name, Kind kind, std::vector<dictova::commands::Arg> args = {}) {
    return {name, kind, std::move(args), [name, kind](const nlohmann::json&) -> voxlet_core::Result<Json> {
                calls.add(name);
                if (kind == Kind::Async) {
                    // add() has already released this mutex. It is not recursive, so calling add()
                    // while holding it would deadlock.
                    std::lock_guard lk(calls.mu);
                    calls.last_async_thread = std::this_thread::get_id();
                }
                if (name == "get_config") return Json{{"note", kScriptText}};
                if (name == "clear_history") return voxlet_core::Error("清空历史失败:" + kScriptText);
                if (name == "get_credits" || name == "redeem_invite") return Json{{"balance", 42}};
                // Null still reaches the page as a value, so invoke() below reports {"ok":null}
                // and the check for an "ok" prefix holds.
                return Json(nullptr);
            }};
}

// The table is static because the shell options take its address, which has to stay valid for as
// long as the shell lives.
const std::vector<Command>& test_table() {
    static const std::vector<Command> table = {
        command("get_config", Kind::Sync),
        command("set_config", Kind::Sync,
                {{"doubaoAppKey", ArgType::String},
                 {"doubaoAccessKey", ArgType::String},
                 {"arkApiKey", ArgType::String},
                 {"launchAtLogin", ArgType::Boolean}}),
        command("import_zshrc", Kind::Sync),
        command("get_stats", Kind::Sync),
        command("clear_history", Kind::Sync),
        command("open_keyboard_settings", Kind::Sync),
        command("redeem_invite", Kind::Async, {{"code", ArgType::String}}),
        command("get_credits", Kind::Async),
    };
    return table;
}

// Stand-ins for the settings and statistics pages: a page of the app that records "hud" events and
// carries an inline script that the page policy must stop. The HUD page is the real one.
std::optional<std::string> test_pages(std::string_view path) {
    // Both labels share one page with two scripts. The external one sets __external and the inline
    // one sets __inline, so a test can tell a blocked inline script from a page where no script
    // ran.
    if (path == "settings.html" || path == "stats.html")
        return R"(<!doctype html><html><head><meta charset="utf-8"><script src="stub.js"></script>
<script>window.__inline = 1;</script></head><body><h1>stub</h1></body></html>)";
    if (path == "stub.js")
        return "window.__external = 1; window.__events = [];\n"
               "window.dictova.listen('hud', (p) => window.__events.push(p));\n";
    // Other paths come from the app's embedded files, which is how settings.css loads in the
    // policy test. A name found nowhere, such as nope.js, gives nullopt and the load fails.
    if (auto bytes = dictova::shell::find_file(dictova::shell::page_files(), path)) return std::string(*bytes);
    return std::nullopt;
}

// Starts at -1 so that an exit with code 0 can be told from no exit at all.
int exits = -1;
GtkShell* shell = nullptr;
std::optional<dictova::hud::Hud> hud;
std::atomic<int> copied{0};
// Atomic because the install action runs off the GUI thread. The action stores its thread id
// before raising the count, so a test that has seen the count reach 1 can read install_thread
// without a race; retries and retry_thread work the same way.
std::atomic<int> installs{0};
std::thread::id install_thread;
std::atomic<int> retries{0};
std::thread::id retry_thread;

// Short enough to wait out in a test. The flash tests express their waits as multiples and
// fractions of it, so they keep their meaning if it changes.
constexpr auto kFlash = 600ms;

// Builds the one shell, HUD and tray that most tests here share. Windows, tray state and counters
// carry over from test to test, so a test that changes them has to restore what later ones rely
// on.
class GuiEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display: run under tests/env/with-x11-session.sh";
        dictova::shell::ShellOptions options;
        options.commands = &test_table();
        options.pages = test_pages;
        // Only records the code, so choosing the quit item in the tray does not end the test
        // program.
        options.on_exit = [](int code) { exits = code; };
        shell = new GtkShell(std::move(options));
        auto h = shell->create_hud({.flash = kFlash});
        ASSERT_TRUE(h) << h.error().chain();
        hud = *h;
        auto tray = shell->create_tray({[] { ++copied; },
                                        [](dictova::platform::Shell&) {
                                            install_thread = std::this_thread::get_id();
                                            ++installs;
                                        },
                                        [] {
                                            retry_thread = std::this_thread::get_id();
                                            ++retries;
                                        }});
        ASSERT_TRUE(tray) << tray.error().chain();
        shell->open_window("settings");
        shell->open_window("stats");
        // Scripts can be run in the pages only once they have loaded, and the tests start calling
        // into them right away.
        for (const char* label : {"settings", "stats"}) ASSERT_TRUE(gui::wait_loaded(shell->web_view(label))) << label;
        // Drops whatever was logged during setup, so the first test to read the log finds only its
        // own calls.
        calls.take();
    }
    void TearDown() override {
        // The HUD handle came from the shell, so it goes first.
        hud.reset();
        delete shell;
        shell = nullptr;
    }
};
// Registration happens during static initialisation, before the tests run. GoogleTest takes
// ownership of the object, so nothing here deletes it.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

// Calls a command the way a page does. The name is quoted as a JavaScript string, but args is
// pasted in as source, so {code: 7} with a bare key is valid. A resolved promise becomes
// {"ok":...} and a rejected one {"err":...}; both are strings, so js() hands them back without
// further quoting.
std::string invoke(std::string_view label, const std::string& name, const std::string& args = "{}") {
    return gui::js(shell->web_view(label), "return window.dictova.invoke(" + nlohmann::json(name).dump() + ", " + args +
                                               ").then(v => JSON.stringify({ok: v}), e => JSON.stringify({err: e}));");
}

// The exact answer for a call the page has no right to make: for stats and set_config it is
// {"err":"stats 页面无权调用命令 set_config"}.
std::string refused(std::string_view label, const std::string& name) {
    return nlohmann::json({{"err", std::string(label) + " 页面无权调用命令 " + name}}).dump();
}

TEST(PageBridgeTest, EachPageCanCallOnlyItsOwnCommands) {
    // Complete and correctly typed, so when the statistics page is refused the reason can only be
    // the page and not the arguments.
    const std::string set_args = R"({doubaoAppKey: "", doubaoAccessKey: "", arkApiKey: "", launchAtLogin: true})";
    struct Case {
        std::string label, name, args;
        bool allowed;
    };
    std::vector<Case> cases = {
        {"stats", "set_config", set_args, false},
        {"settings", "clear_history", "{}", false},
        {"stats", "get_config", "{}", false},
        {"settings", "get_stats", "{}", false},
        {"settings", "set_config", set_args, true},
        {"stats", "get_stats", "{}", true},
        {"stats", "get_credits", "{}", true},
        {"settings", "get_credits", "{}", true},
        {"settings", "redeem_invite", R"({code: "INVITE"})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label + " -> " + c.name);
        const auto answer = invoke(c.label, c.name, c.args);
        if (c.allowed) {
            EXPECT_THAT(answer, ::testing::StartsWith(R"({"ok":)"));
            // The log is emptied for each case, so this also shows that the command ran exactly
            // once.
            EXPECT_THAT(calls.take(), ::testing::ElementsAre(c.name));
        } else {
            EXPECT_EQ(answer, refused(c.label, c.name));
            EXPECT_THAT(calls.take(), ::testing::IsEmpty());
        }
    }
}

TEST(PageBridgeTest, UnknownCommandsAndBadArgumentsAreRejectedWithATextAndRunNothing) {
    // Each row fails a different check: an unknown name, a missing argument, text where a boolean
    // is due, a number where text is due, and arguments that are not an object.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"no_such_command", "{}", "未知命令:no_such_command"},
        {"set_config", R"({doubaoAppKey: "", doubaoAccessKey: "", arkApiKey: ""})",
         "命令 set_config 缺少参数 launchAtLogin 或类型不对(应为布尔值)"},
        {"set_config", R"({doubaoAppKey: "", doubaoAccessKey: "", arkApiKey: "", launchAtLogin: "yes"})",
         "命令 set_config 缺少参数 launchAtLogin 或类型不对(应为布尔值)"},
        {"redeem_invite", "{code: 7}", "命令 redeem_invite 缺少参数 code 或类型不对(应为文本)"},
        {"get_config", "42", "命令 get_config 的参数必须是对象"},
    };
    for (const auto& [name, args, error] : cases) {
        SCOPED_TRACE(name + " " + args);
        EXPECT_EQ(invoke("settings", name, args), nlohmann::json({{"err", error}}).dump());
    }
    // A message that does not come through invoke() at all.
    EXPECT_EQ(gui::js(shell->web_view("settings"),
                      "return window.webkit.messageHandlers.dictova.postMessage({name: 'get_config'})"),
              R"({"ok":false,"error":"无效的命令调用"})");
    // Checked once at the end: a command run by any of the calls above would still be in the log.
    EXPECT_THAT(calls.take(), ::testing::IsEmpty());
}

TEST(PageBridgeTest, ScriptTextInResultsAndErrorsArrivesAsData) {
    // The result and the error travel separately, so both are compared with the original text.
    // Equality shows that no character was lost or escaped twice on the way.
    EXPECT_EQ(invoke("settings", "get_config"), nlohmann::json({{"ok", {{"note", kScriptText}}}}).dump());
    EXPECT_EQ(invoke("stats", "clear_history"), nlohmann::json({{"err", "清空历史失败:" + kScriptText}}).dump());
    for (const char* label : {"settings", "stats"})
        EXPECT_EQ(gui::js(shell->web_view(label), "return typeof window.__pwned"), "undefined");
}

TEST(PageBridgeTest, AsyncCommandsRunOffTheGuiThread) {
    EXPECT_EQ(invoke("stats", "get_credits"), R"({"ok":{"balance":42}})");
    // The field is guarded by this mutex. A default thread id would mean that no async command has
    // run yet, so the id must differ from that as well as from this thread's.
    std::lock_guard lk(calls.mu);
    EXPECT_NE(calls.last_async_thread, std::thread::id());
    EXPECT_NE(calls.last_async_thread, std::this_thread::get_id());
}

TEST(PagePolicyTest, OnlyTheAppsOwnScriptsRunAndNavigationStaysOnTheAppScheme) {
    auto* view = shell->web_view("settings");
    // Shows that scripts run in this page at all; without it, the missing __inline below would
    // prove nothing.
    EXPECT_EQ(gui::js(view, "return String(window.__external)"), "1");
    EXPECT_EQ(gui::js(view, "return typeof window.__inline"), "undefined");
    const std::string start = webkit_web_view_get_uri(view);
    EXPECT_EQ(start, "dictova://app/settings.html");
    for (const char* target : {"https://example.com/", "file:///etc/passwd", "about:blank", "data:text/html,hi"}) {
        SCOPED_TRACE(target);
        // Assigning the location only asks for a navigation, so the script still returns its 1 and
        // js() gets an answer.
        gui::js(view, std::string("window.location.href = ") + nlohmann::json(target).dump() + "; return 1");
        // Leaves time for the navigation to go through if it were allowed. Read at once, the
        // address could still be the old one and the check would pass for the wrong reason.
        gui::pump_for(300ms);
        EXPECT_EQ(webkit_web_view_get_uri(view), start);
        EXPECT_EQ(gui::js(view, "return String(window.__external)"), "1");  // same document, state kept
    }
    EXPECT_EQ(gui::js(view, "return String(window.open('https://example.com/'))"), "null");
    // The page's own files load; anything else on the scheme is not found.
    EXPECT_EQ(gui::js(view, "return fetch('dictova://app/settings.css').then(r => String(r.ok), () => 'failed')"),
              "true");
    // A missing file makes fetch itself reject, so the answer is "failed" and not "false".
    EXPECT_EQ(gui::js(view, "return fetch('dictova://app/nope.js').then(r => String(r.ok), () => 'failed')"), "failed");
}

TEST(HudEventTest, NoPageReceivesIt) {
    // Sending succeeds even though no page gets the event. Each stub page listens for "hud" and
    // would have added it to __events.
    ASSERT_TRUE(shell->emit("hud", {{"mode", "flash"}, {"msg", "<b>粗体</b>"}}));
    gui::pump_for(300ms);
    for (const char* label : {"settings", "stats"})
        EXPECT_EQ(gui::js(shell->web_view(label), "return JSON.stringify(window.__events)"), "[]");
}

TEST(WindowsTest, OpenedOnceHiddenOnCloseAndReopenedWithTheSamePage) {
    struct Case {
        const char* label;
        const char* title;
        int width, height;
    };
    for (const Case c : {Case{"settings", "Dictova - 设置", 480, 560}, Case{"stats", "Dictova - 用量统计", 560, 640}}) {
        SCOPED_TRACE(c.label);
        // Setup already opened both windows, so this must show the existing one.
        shell->open_window(c.label);
        GtkWindow* window = shell->window(c.label);
        ASSERT_NE(window, nullptr);
        EXPECT_STREQ(gtk_window_get_title(window), c.title);
        int w = 0, h = 0;
        gtk_window_get_size(window, &w, &h);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        auto* view = shell->web_view(c.label);
        // The marker lives only in the loaded document. A reload or a new view would lose it, so
        // finding it later proves the page was kept.
        gui::js(view, "window.__marker = 'kept'; return 1");

        gtk_window_close(window);  // what the window manager's close button does
        ASSERT_TRUE(gui::pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(window)); }));
        // A closed window stays registered under its label with the same pointer, which is what
        // lets the next opening reuse it.
        EXPECT_EQ(shell->window(c.label), window);

        shell->open_window(c.label);
        EXPECT_EQ(shell->window(c.label), window);
        EXPECT_EQ(shell->web_view(c.label), view);
        EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
        EXPECT_EQ(gui::js(view, "return window.__marker"), "kept");
    }
    GdkGeometry hints{};
    (void)hints;
    // An unknown label gives null and creates no window.
    EXPECT_EQ(shell->window("nonexistent"), nullptr);
}

// The WebKit processes below this one (the sandbox launcher in between).
int webkit_processes() {
    // All of /proc is read into these maps before any ancestry is followed, because a parent may
    // be listed after its child.
    std::map<int, int> parent;
    std::map<int, std::string> name;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process can end between the listing and the read; it is then left out.
        if (!std::getline(stat, line)) continue;
        // The command name sits in parentheses and may itself contain one, so the last ")" ends
        // it. For "412 (a) b) S 400" the name is "a) b", the text two characters further on starts
        // at "S 400", and the parent is 400.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        int ppid = 0;
        rest >> state >> ppid;
        parent[std::stoi(pid)] = ppid;
        name[std::stoi(pid)] = line.substr(line.find('(') + 1, close - line.find('(') - 1);
    }
    int count = 0;
    for (const auto& [pid, comm] : name) {
        if (!comm.starts_with("WebKit")) continue;
        // Climbs from parent to parent until it meets this process. An unknown pid reads as 0 from
        // the map, so the climb ends there as it does at pid 1.
        for (int p = parent[pid]; p > 1; p = parent[p])
            if (p == ::getpid()) {
                ++count;
                break;
            }
    }
    return count;
}

TEST(WindowsTest, ClosedPagesLetGoOfTheirWebProcessesUnlessTextWasTypedAndComeBack) {
    dictova::shell::ShellOptions options;
    options.commands = &dictova::test_support::command_table();
    options.page_release_delay = 300ms;
    // Declared before the shell, so it outlives the callback that refers to it.
    int released = 0;
    options.on_pages_released = [&released] { ++released; };
    // The shared shell has web processes of its own, so the counts below are compared with this
    // number and not with zero.
    const int before = webkit_processes();
    GtkShell own(std::move(options));
    for (const char* label : {"settings", "stats"}) {
        own.open_window(label);
        ASSERT_TRUE(gui::wait_loaded(own.web_view(label)));
    }
    ASSERT_TRUE(gui::pump_until([&] { return webkit_processes() > before; }));
    gui::js(own.web_view("settings"), "document.getElementById('ark-api-key').value = 'typed, not saved'; return 1");

    // Both closed: the typed key keeps the pages (asked again each time the delay passes).
    for (const char* label : {"settings", "stats"}) gtk_window_close(own.window(label));
    // Four times the 300 ms delay, so several checks come due and each has to find the typed text
    // and keep the pages.
    gui::pump_for(1200ms);
    EXPECT_EQ(released, 0);
    ASSERT_NE(own.web_view("settings"), nullptr);
    EXPECT_EQ(gui::js(own.web_view("settings"), "return document.getElementById('ark-api-key').value"),
              "typed, not saved");

    // Saved (here: emptied), the next check lets them go, and their processes end.
    gui::js(own.web_view("settings"), "document.getElementById('ark-api-key').value = ''; return 1");
    // One release covers both windows, so the count is 1 and not 2.
    ASSERT_TRUE(gui::pump_until([&] { return released == 1; }, 5s));
    // After a release the shell forgets window and view alike. Pointers taken earlier must not be
    // used again; the labels have to be looked up anew.
    EXPECT_EQ(own.window("settings"), nullptr);
    EXPECT_EQ(own.web_view("stats"), nullptr);
    // Web processes end some time after their views are gone, so this waits instead of checking at
    // once.
    EXPECT_TRUE(gui::pump_until([&] { return webkit_processes() == before; }, 10s)) << webkit_processes();

    // Opened again: a fresh page that works; reopening cancels a release still pending.
    own.open_window("stats");
    ASSERT_TRUE(gui::wait_loaded(own.web_view("stats")));
    EXPECT_EQ(gui::js(own.web_view("stats"), "return typeof window.dictova.invoke"), "function");
    gtk_window_close(own.window("stats"));
    // Reopened 100 ms after closing, well inside the 300 ms delay. The check below comes about 700
    // ms after the close, when an uncancelled release would have raised the count to 2.
    gui::pump_for(100ms);
    own.open_window("stats");
    gui::pump_for(600ms);
    EXPECT_EQ(released, 1);
    EXPECT_NE(own.web_view("stats"), nullptr);
    gtk_widget_hide(GTK_WIDGET(own.window("stats")));
}

TEST(TrayTest, MenuItemsInOrderAndTheirActions) {
    // Reads the menu afresh on every call, so it can be used after each rebuild. Separators appear
    // as "---".
    const auto labels = [] {
        std::vector<std::string> out;
        GList* items = gtk_container_get_children(GTK_CONTAINER(shell->tray_menu()));
        for (GList* l = items; l; l = l->next)
            out.emplace_back(GTK_IS_SEPARATOR_MENU_ITEM(l->data) ? "---"
                                                                 : gtk_menu_item_get_label(GTK_MENU_ITEM(l->data)));
        // Frees only the list; the items still belong to the menu.
        g_list_free(items);
        return out;
    };
    EXPECT_THAT(labels(), ::testing::ElementsAre("用量统计", "打开设置", "复制上次结果", "退出"));
    ASSERT_TRUE(shell->rebuild_tray_menu("2.12.0"));
    EXPECT_THAT(labels(),
                ::testing::ElementsAre("升级到 v2.12.0", "---", "用量统计", "打开设置", "复制上次结果", "退出"));

    // Activates the item with exactly this label. A label that is not in the menu does nothing,
    // and the check after it then fails.
    const auto activate = [](const std::string& label) {
        GList* items = gtk_container_get_children(GTK_CONTAINER(shell->tray_menu()));
        for (GList* l = items; l; l = l->next)
            if (!GTK_IS_SEPARATOR_MENU_ITEM(l->data) && label == gtk_menu_item_get_label(GTK_MENU_ITEM(l->data)))
                gtk_menu_item_activate(GTK_MENU_ITEM(l->data));
        g_list_free(items);
    };
    activate("复制上次结果");
    // The copy action runs inside the activation, so its count can be read at once. The install
    // and retry actions run on another thread and have to be waited for.
    EXPECT_EQ(copied.load(), 1);
    activate("升级到 v2.12.0");
    ASSERT_TRUE(gui::pump_until([] { return installs.load() == 1; }));
    EXPECT_NE(install_thread, std::this_thread::get_id());
    // Hidden first, so that the window being visible afterwards is the menu item's doing.
    gtk_widget_hide(GTK_WIDGET(shell->window("stats")));
    activate("用量统计");
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(shell->window("stats"))));
    activate("退出");
    EXPECT_EQ(exits, 0);
    ASSERT_TRUE(shell->rebuild_tray_menu(std::nullopt));
    // Without an update both the upgrade item and its separator go, leaving the four fixed items.
    EXPECT_EQ(labels().size(), 4u);

    // Failed takes waiting: the retry item leads, counts them, keeps its place across an update,
    // runs off the GUI thread, and goes when none are left.
    ASSERT_TRUE(shell->set_failed_takes(2));
    EXPECT_THAT(labels(), ::testing::ElementsAre("重试失败的听写(2)", "用量统计", "打开设置", "复制上次结果", "退出"));
    // The rebuild is given only the version, so the failed count of 2 must be remembered from the
    // earlier call.
    ASSERT_TRUE(shell->rebuild_tray_menu("2.12.0"));
    EXPECT_THAT(labels(), ::testing::ElementsAre("升级到 v2.12.0", "---", "重试失败的听写(2)", "用量统计", "打开设置",
                                                 "复制上次结果", "退出"));
    activate("重试失败的听写(2)");
    ASSERT_TRUE(gui::pump_until([] { return retries.load() == 1; }));
    EXPECT_NE(retry_thread, std::this_thread::get_id());
    ASSERT_TRUE(shell->set_failed_takes(0));
    EXPECT_THAT(labels(),
                ::testing::ElementsAre("升级到 v2.12.0", "---", "用量统计", "打开设置", "复制上次结果", "退出"));
    // Puts the shared tray back to its plain menu.
    ASSERT_TRUE(shell->rebuild_tray_menu(std::nullopt));
}

// The HUD must never take the keyboard focus from the application being dictated into.
class HudPanelTest : public ::testing::Test {
protected:
    // Starts a terminal to stand for the application being dictated into. Its window appears some
    // time after the spawn, so the search repeats until it gives an id, and then the window is
    // given the focus.
    static void SetUpTestSuite() {
        GError* e = nullptr;
        gchar* argv[] = {
            const_cast<gchar*>("xterm"), const_cast<gchar*>("-title"),    const_cast<gchar*>("dictova-focus-target"),
            const_cast<gchar*>("-e"),    const_cast<gchar*>("sleep 120"), nullptr};
        ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &xterm, &e))
            << (e ? e->message : "");
        ASSERT_TRUE(gui::pump_until(
            [] { return !(target = gui::sh("xdotool search --name '^dictova-focus-target$'")).empty(); }));
        gui::sh("xdotool windowactivate --sync " + target);
        ASSERT_TRUE(gui::pump_until([] { return focused() == expected(); })) << "focus: " << focused();
    }
    static void TearDownTestSuite() {
        // The pid is 0 if the terminal never started, and kill with pid 0 would signal this
        // program's whole process group.
        if (xterm) kill(xterm, SIGTERM);
        g_spawn_close_pid(xterm);
    }
    // Joins the window manager's active window and the X server's input focus, as in "123/123".
    // Both have to name the terminal, because either one could move without the other.
    static std::string focused() {
        return gui::sh("xdotool getactivewindow 2>/dev/null") + "/" + gui::sh("xdotool getwindowfocus -f 2>/dev/null");
    }
    void SetUp() override {
        // Hides the page windows that exist so that they do not compete for the focus. The comma
        // expression only gives the && a bool to work with.
        shell->window("settings") && (gtk_widget_hide(GTK_WIDGET(shell->window("settings"))), true);
        shell->window("stats") && (gtk_widget_hide(GTK_WIDGET(shell->window("stats"))), true);
        gui::sh("xdotool windowactivate --sync " + target);
        // Every test starts with the terminal focused; otherwise a later focus check would say
        // nothing about the HUD.
        ASSERT_TRUE(gui::pump_until([] { return focused() == expected(); })) << "focus: " << focused();
    }
    static std::string expected() { return target + "/" + target; }
    static bool shown() { return gtk_widget_get_visible(GTK_WIDGET(shell->window("hud"))); }
    static std::string pill() { return shell->hud_text(); }
    // How many pixels of the picture are the recording dot's red (at any point of its blinking).
    static int red_pixels(const std::string& picture) {
        // An unreadable picture gives -1, which fails both the "more than 20" and the "exactly 0"
        // checks instead of passing as a picture without red.
        GdkPixbuf* shot = gdk_pixbuf_new_from_file(picture.c_str(), nullptr);
        if (!shot) return -1;
        // Rows may be padded, so the next row is found by the stride and not by width times
        // channels.
        const int n = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
        const guchar* px = gdk_pixbuf_get_pixels(shot);
        int red = 0;
        for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y)
            for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
                const guchar* p = px + y * stride + x * n;
                // Red has to exceed green and blue by more than 40 each: (200, 60, 60) counts,
                // while white and (120, 100, 90) do not.
                red += p[0] > p[1] + 40 && p[0] > p[2] + 40;
            }
        g_object_unref(shot);
        return red;
    }

    static inline GPid xterm = 0;
    static inline std::string target;
};

TEST_F(HudPanelTest, ShownAtItsPlaceWithoutTakingFocusEvenWhenClicked) {
    GtkWindow* panel = shell->window("hud");
    ASSERT_NE(panel, nullptr);
    EXPECT_FALSE(shown());
    hud->show_recording();
    ASSERT_TRUE(gui::pump_until([] { return shown() && pill().find("正在听") != std::string::npos; }));
    // Gives a late focus change time to happen before the check.
    gui::pump_for(300ms);
    EXPECT_EQ(focused(), expected());

    const auto geometry = gui::sh("xdotool getwindowgeometry --shell " + std::to_string(gui::xid(panel)));
    EXPECT_THAT(geometry, ::testing::HasSubstr("X=605\nY=740\nWIDTH=230\nHEIGHT=52"));
    const auto state =
        gui::sh("xprop -id " + std::to_string(gui::xid(panel)) + " _NET_WM_STATE _NET_WM_DESKTOP WM_HINTS");
    EXPECT_THAT(state, ::testing::HasSubstr("_NET_WM_STATE_ABOVE"));
    EXPECT_THAT(state, ::testing::HasSubstr("_NET_WM_DESKTOP(CARDINAL) = 4294967295"));  // every workspace
    EXPECT_THAT(state, ::testing::HasSubstr("_NET_WM_STATE_SKIP_TASKBAR"));
    EXPECT_THAT(state, ::testing::HasSubstr("Client accepts input or input focus: False"));
    // Drawn, not only mapped: the dot is on the screen (an 8 px disc).
    EXPECT_GT(red_pixels(gui::screenshot(panel, "hud-recording")), 20);

    // The centre of the panel by the geometry above: 605 + 230 / 2 = 720 and 740 + 52 / 2 = 766.
    gui::sh("xdotool mousemove 720 766 click 1");
    gui::pump_for(300ms);
    EXPECT_EQ(focused(), expected());

    hud->hide();
    ASSERT_TRUE(gui::pump_until([] { return !shown(); }));
    EXPECT_EQ(focused(), expected());
}

TEST_F(HudPanelTest, FlashThenHideUnlessOvertaken) {
    // A flash alone hides itself.
    hud->flash("没听到 <i>x</i>");
    // The tags have to come back as plain characters, since the message is text and not markup.
    ASSERT_TRUE(gui::pump_until([] { return shown() && pill() == "没听到 <i>x</i>"; }));
    gui::screenshot(shell->window("hud"), "hud-flash");
    EXPECT_EQ(focused(), expected());
    ASSERT_TRUE(gui::pump_until([] { return !shown(); }));

    // Flash, then recording: the pill stays after the flash time.
    hud->flash("A");
    hud->show_recording();
    // The flash alone would have hidden the pill after 600 ms; at 1200 ms it must still show the
    // recording.
    gui::pump_for(kFlash * 2);
    EXPECT_TRUE(shown());
    EXPECT_THAT(pill(), ::testing::HasSubstr("正在听"));

    // Flash, then flash: the second one's timer hides it.
    hud->flash("A");
    gui::pump_for(kFlash / 2);
    hud->flash("B");
    // Now 750 ms after A and 450 ms after B. A's timer would have fired at 600 ms, while B's is
    // due at 900 ms, so the pill must still be up and show B.
    gui::pump_for(kFlash * 3 / 4);
    EXPECT_TRUE(shown());
    EXPECT_EQ(pill(), "B");
    ASSERT_TRUE(gui::pump_until([] { return !shown(); }));

    // Hide during a flash: hidden at once, and stays hidden.
    hud->flash("C");
    ASSERT_TRUE(gui::pump_until(shown));
    hud->hide();
    ASSERT_TRUE(gui::pump_until([] { return !shown(); }));
    // Runs past the time C's timer was due, to see that nothing brings the pill back.
    gui::pump_for(kFlash * 2);
    EXPECT_FALSE(shown());
    EXPECT_EQ(focused(), expected());
}

TEST_F(HudPanelTest, RecordingClockCountsFromEachShowAndOtherModesDropIt) {
    hud->show_recording();
    ASSERT_TRUE(gui::pump_until([] { return pill() == "正在听 0:00"; }));
    ASSERT_TRUE(gui::pump_until([] { return pill() == "正在听 0:01"; }, 3s));
    // Showing the recording again while it is already up restarts the clock from 0:00.
    hud->show_recording();
    ASSERT_TRUE(gui::pump_until([] { return pill() == "正在听 0:00"; }));
    hud->show_thinking();
    ASSERT_TRUE(gui::pump_until([] { return pill() == "润色中…"; }));
    // The dot belongs to recording alone, so not one red pixel may remain.
    EXPECT_EQ(red_pixels(gui::screenshot(shell->window("hud"), "hud-thinking")), 0);
    hud->hide();
    // Hiding also empties the text, so no old reading is left behind.
    ASSERT_TRUE(gui::pump_until([] { return !shown() && pill().empty(); }));
}

TEST(ScreenshotTest, RealPagesWithTheRealCommands) {
    // The program's own pages and commands, in a shell of their own (the data folders are the
    // session's private ones).
    dictova::shell::ShellOptions options;
    // No page source is set, so this shell uses its default pages and not the stubs.
    options.commands = &dictova::test_support::command_table();
    GtkShell real(std::move(options));
    for (const char* label : {"settings", "stats"}) {
        SCOPED_TRACE(label);
        real.open_window(label);
        ASSERT_TRUE(gui::wait_loaded(real.web_view(label)));
        EXPECT_EQ(gui::js(real.web_view(label), "return typeof window.dictova.invoke"), "function");
        // Lets the page fill in its data and paint, since the picture is taken from the screen.
        gui::pump_for(1500ms);
        EXPECT_FALSE(gui::screenshot(real.window(label), std::string("window-") + label).empty());
        // A screen copy shows whatever lies on top, so this window is put away before the next one
        // is pictured.
        gtk_widget_hide(GTK_WIDGET(real.window(label)));
    }
}

}  // namespace
