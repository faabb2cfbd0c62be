// Pasting through the real X11 clipboard into a real GTK client, which reads its text back and
// asks for the clipboard the way any application does.

#include <gtest/gtest.h>  // before the X headers, whose macros clash with it

#include "inject/inject.hpp"
#include "platform/x11/clipboard.hpp"
#include "platform/x11/key_synth.hpp"
#include "support/files.hpp"
#include "support/x11_harness.hpp"

#include <X11/Xatom.h>
#include <X11/keysym.h>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

namespace dictova::inject {
namespace {

using namespace dictova::test_support;
using Clock = std::chrono::steady_clock;

// Stands before g_injector, which is built from this and the key factory: globals of one file are
// constructed in order and destroyed in reverse.
platform::x11::SharedClipboard g_clipboard;
platform::x11::XTestKeySynthFactory g_keys;
// One per process, as in the app: the restore chain spans pastes and tests.
Injector g_injector(g_clipboard, g_keys);

// Tests poll this besides waiting for the restore's log line, because the chain closes a little
// after that line.
bool chain_closed() { return std::holds_alternative<NoChain>(g_injector.saved_clipboard()); }

// Two GTK client processes and a pool serve the whole suite, while the X connection and the log
// capture are new for each test. The clients take commands on their input and answer on their
// output. An answer has to be read before the next command is sent, or later answers would be
// taken for the wrong question.
class InjectX11 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pool_ = new boost::asio::thread_pool(2);
        // Another application, whose copies are the user's clipboard while the target is busy.
        owner_ = start_target();
        // Started before either client is waited for, so that their start-up times overlap.
        target_ = start_target();
        auto ready = target_->read_line(60s);
        ASSERT_TRUE(ready && ready->rfind("ready ", 0) == 0) << "the GTK paste target did not start";
        // The line is "ready " followed by the window's id, so the number begins at index 6.
        target_window_ = std::stoul(ready->substr(6));
        // The id is not needed here, but the line has to be read, or it would be taken for the
        // answer to the first command.
        ASSERT_TRUE(owner_->read_line(60s)) << "the second GTK client did not start";
    }
    static Child* start_target() {
        // The environment keeps the accessibility bridge out, makes GTK use X11 and turns the leak
        // check off in the child.
        return new Child({DICTOVA_PASTE_TARGET}, {"NO_AT_BRIDGE=1", "GDK_BACKEND=x11", "ASAN_OPTIONS=detect_leaks=0"});
    }
    static void TearDownTestSuite() {
        delete owner_;
        delete target_;
        // Waits for work still on the pool before deleting it; the injector itself lives until the
        // process ends.
        pool_->join();
        delete pool_;
    }

    void SetUp() override {
        // Pastes add to the text already in the window, so each test has to start from an empty
        // one.
        ASSERT_EQ(ask("clear"), "ok");
        focus_target();
    }

    void TearDown() override {
        // Leave no chain open for the next test.
        EXPECT_TRUE(wait_until(chain_closed)) << "the restore never came";
    }

    void focus_target() {
        ASSERT_TRUE(x_.focus(target_window_));
        // The X focus and GTK's own idea of an active window change at different moments. The
        // paste keys should be sent when both agree.
        ASSERT_TRUE(wait_until([&] { return ask("active") == "1"; })) << "the GTK window did not become active";
    }

    static std::string ask(const std::string& command) {
        target_->write(command + "\n");
        // A client that does not answer gives a readable text, which then shows up in the failed
        // comparison.
        return target_->read_line().value_or("<no answer>");
    }

    // A text answer of the target; none for "-1" (no text).
    static std::optional<std::string> ask_text(const std::string& command) {
        const std::string n = ask(command);
        if (n == "-1") return std::nullopt;
        // The answer is a byte count on a line of its own, then that many raw bytes, so texts with
        // line breaks arrive intact. The longer limit is for large texts.
        return target_->read_bytes(std::stoul(n), 60s);
    }

    // An answer without text counts as an empty window here, unlike in clipboard(), where the
    // difference matters.
    static std::string target_text() { return ask_text("text").value_or(""); }
    static std::optional<std::string> clipboard() { return ask_text("clipboard"); }
    static std::optional<std::string> primary() { return ask_text("get PRIMARY UTF8_STRING"); }
    static void select_on(Child& client, const std::string& text) {
        // The size is in bytes, not characters, and the text follows without a closing newline.
        client.write("primary " + std::to_string(text.size()) + "\n" + text);
        ASSERT_EQ(client.read_line(), "ok");
    }
    static void copy_on_target(const std::string& text) { copy_on(*target_, text); }
    static void copy_on(Child& client, const std::string& text) {
        client.write("copy " + std::to_string(text.size()) + "\n" + text);
        ASSERT_EQ(client.read_line(), "ok");
    }

    bool target_shows(const std::string& text, std::chrono::milliseconds limit = kPatience) {
        // Asks for the whole text again on each poll, because a long paste may be only partly
        // there at first.
        return wait_until([&] { return target_text() == text; }, limit);
    }

    // The result covers the paste alone. The restore runs later on the pool and is seen through
    // the log and chain_closed().
    voxlet_core::Result<void> paste(std::string_view text) { return g_injector.paste(text, pool_->get_executor()); }

    static inline boost::asio::thread_pool* pool_ = nullptr;
    static inline Child* target_ = nullptr;
    static inline Child* owner_ = nullptr;
    static inline Window target_window_ = None;
    XClient x_;
    LogCapture log_;
};

// A clipboard manager as desktops run one: it owns CLIPBOARD_MANAGER and, asked to SAVE_TARGETS,
// fetches every form CLIPBOARD offers (one by one, or all in one MULTIPLE request) before it
// answers.
class ClipboardManager {
public:
    // Opens a connection of its own. After the constructor it is used by the thread alone until
    // the destructor has joined that thread, so the two never work on it at the same time.
    explicit ClipboardManager(bool multiple) : multiple_(multiple), dpy_(XOpenDisplay(nullptr)) {
        win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(dpy_, atom("CLIPBOARD_MANAGER"), win_, CurrentTime);
        // Makes sure that the server knows the new owner before the constructor returns, as a test
        // may start the hand-over straight away.
        XSync(dpy_, False);
        thread_ = std::thread([this] { run(); });
    }
    ~ClipboardManager() {
        // next() looks at the flag between its short sleeps and returns nothing, which ends run()
        // and lets the join succeed.
        stop_ = true;
        thread_.join();
        XCloseDisplay(dpy_);
    }
    // Each form it saved, by target.
    std::map<std::string, std::string> saved() {
        std::lock_guard lk(mu_);
        return saved_;
    }

private:
    Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }
    std::string name(Atom a) {
        char* n = XGetAtomName(dpy_, a);
        std::string s = n ? n : "";
        if (n) XFree(n);
        return s;
    }
    // Returns the first event the predicate accepts and drops those before it, so one request is
    // handled at a time. Nothing comes back after ten seconds or once the manager is stopping, and
    // for run() that is the end of its loop.
    std::optional<XEvent> next(const std::function<bool(const XEvent&)>& pred) {
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline && !stop_) {
            while (XPending(dpy_) > 0) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                if (pred(ev)) return ev;
            }
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }
    std::optional<std::string> take(Atom prop) {
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        // Deletes the property as it is read, which lets convert() use the same one for the next
        // form.
        XGetWindowProperty(dpy_, win_, prop, 0, 1 << 24, True, AnyPropertyType, &type, &format, &n, &after, &data);
        // No type means that the property does not exist, for example because the owner refused
        // that form.
        if (type == None) return std::nullopt;
        // Xlib hands over 32-bit items as longs, so three atoms fill 24 bytes where a long has 8.
        // For format 8 the count is the number of bytes.
        std::string bytes(reinterpret_cast<char*>(data), n * (format == 32 ? sizeof(long) : format / 8));
        XFree(data);
        return bytes;
    }
    std::optional<std::string> convert(Atom target, Atom prop) {
        XConvertSelection(dpy_, atom("CLIPBOARD"), target, prop, win_, CurrentTime);
        XFlush(dpy_);
        // Matching the target keeps an answer to some other conversion from being taken for this
        // one.
        auto ev = next([&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.target == target; });
        // A notification without a property is the owner's refusal.
        if (!ev || ev->xselection.property == None) return std::nullopt;
        return take(prop);
    }
    void run() {
        while (auto req = next([](const XEvent& e) { return e.type == SelectionRequest; })) {
            const auto& r = req->xselectionrequest;
            // The answer goes out after save() has returned, so the requestor learns of the end
            // when the fetching is over. It may not give up the clipboard before that.
            if (r.target == atom("SAVE_TARGETS")) save();
            XEvent reply{};
            // The fields are in the order of XSelectionEvent. The property is echoed for
            // SAVE_TARGETS and set to None for other targets, which refuses them.
            reply.xselection = {
                SelectionNotify, 0,           True,     dpy_,
                r.requestor,     r.selection, r.target, r.target == atom("SAVE_TARGETS") ? r.property : None,
                r.time};
            XSendEvent(dpy_, r.requestor, False, NoEventMask, &reply);
            XFlush(dpy_);
        }
    }
    void save() {
        auto list = convert(atom("TARGETS"), atom("MANAGER_TARGETS"));
        if (!list) return;
        std::vector<Atom> targets;
        // The list is a row of longs, and the bound leaves out an incomplete one at the end.
        for (std::size_t i = 0; i + sizeof(long) <= list->size(); i += sizeof(long)) {
            Atom a = 0;
            // Copied byte by byte, as the string's buffer is not an array of atoms.
            std::memcpy(&a, list->data() + i, sizeof a);
            // These three belong to the protocol and carry no content to save.
            if (name(a) != "TARGETS" && name(a) != "TIMESTAMP" && name(a) != "MULTIPLE") targets.push_back(a);
        }
        std::map<std::string, std::string> got;
        if (multiple_) {
            std::vector<Atom> pairs;
            // Builds target and property in turn: for two forms the list is form 0, MANAGER_0,
            // form 1, MANAGER_1. Form i is later read from position 2i + 1, so form 1 is found at
            // 3.
            for (std::size_t i = 0; i < targets.size(); ++i) {
                pairs.push_back(targets[i]);
                pairs.push_back(atom(("MANAGER_" + std::to_string(i)).c_str()));
            }
            // The owner reads the pairs from this property, so it has to be set before the
            // conversion is asked for.
            XChangeProperty(dpy_, win_, atom("MANAGER_PAIRS"), atom("ATOM_PAIR"), 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
            // One answer covers all pairs. The value it returns is the pair list itself and is not
            // used; the forms lie in the properties named by the pairs.
            if (!convert(atom("MULTIPLE"), atom("MANAGER_PAIRS"))) return;
            for (std::size_t i = 0; i < targets.size(); ++i) {
                if (auto bytes = take(pairs[2 * i + 1])) got[name(targets[i])] = *bytes;
            }
        } else {
            for (Atom t : targets) {
                // A refused form is left out and the others are still fetched.
                if (auto bytes = convert(t, atom("MANAGER_FORM"))) got[name(t)] = *bytes;
            }
        }
        // The map is swapped in whole after the fetching, so saved() cannot see it half filled.
        // The lock is not held while waiting for the owner.
        std::lock_guard lk(mu_);
        saved_ = std::move(got);
    }

    bool multiple_;
    Display* dpy_;
    Window win_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::map<std::string, std::string> saved_;
};

const std::string kOriginal = "剪贴板里原来的内容 (A)";
const std::string kDictated = "今天天气不错,我们去公园散步吧。";

TEST_F(InjectX11, PastesIntoTheFocusedClientAndRestoresThePreviousText) {
    copy_on_target(kOriginal);
    // Taken before the paste, so the measured time includes the paste itself and cannot come out
    // shorter than the restore's delay.
    const auto before = Clock::now();
    ASSERT_TRUE(paste(kDictated));
    ASSERT_TRUE(target_shows(kDictated));

    // Until the restore, the clipboard holds the dictation (only checked when asked in time).
    auto soon = clipboard();
    if (Clock::now() - before < 800ms) {
        EXPECT_EQ(soon, kDictated);
    }

    ASSERT_TRUE(log_.wait_for("[inject] 旧剪贴板已恢复"));
    // Compares with 900 ms as a lower limit only, since a slow machine may take longer.
    EXPECT_GE(Clock::now() - before, 900ms);
    EXPECT_EQ(clipboard(), kOriginal);
}

TEST_F(InjectX11, APasteWithin900msRestoresTheTextFromBeforeTheFirst) {
    copy_on_target(kOriginal);
    const auto first = Clock::now();
    ASSERT_TRUE(paste("第一句。"));
    // Counts from the start of the first paste and not from its return. The second then comes at
    // about 500 ms, some 400 ms before the first restore is due.
    std::this_thread::sleep_until(first + 500ms);
    const auto second = Clock::now();
    ASSERT_TRUE(paste("第二句。"));
    // The window is not cleared between the pastes, so both sentences stand in it one after the
    // other.
    ASSERT_TRUE(target_shows("第一句。第二句。"));

    ASSERT_TRUE(log_.wait_for("[inject] 旧剪贴板已恢复"));
    EXPECT_EQ(clipboard(), kOriginal) << "the chain must restore the text from before its first paste";
    EXPECT_EQ(log_.count("[inject] 旧剪贴板已恢复"), 1u);
    // If the machine was slow, the second paste may have started too close to the first restore
    // for it to give way, so the line is expected only below 850 ms.
    if (second - first < 850ms) {
        EXPECT_TRUE(log_.wait_for("已过期),放弃本次恢复,交给最后一次注入负责"))
            << "the first paste's restore should have given way";
    }
}

TEST_F(InjectX11, AClipboardWithoutTextKeepsTheInjectedText) {
    // With None as the owner the selection belongs to nobody, and a request for it finds no text.
    XSetSelectionOwner(x_.dpy(), XInternAtom(x_.dpy(), "CLIPBOARD", False), None, CurrentTime);
    // The target asks over another connection, so the server must have handled the change before
    // the question is sent.
    XSync(x_.dpy(), False);
    ASSERT_FALSE(clipboard());

    ASSERT_TRUE(paste(kDictated));
    ASSERT_TRUE(target_shows(kDictated));
    ASSERT_TRUE(log_.wait_for("[inject] 原始剪贴板非文本内容(或读取失败),无需恢复"));
    EXPECT_EQ(log_.count("[inject] 旧剪贴板读不出文本内容"), 1u);
    EXPECT_EQ(clipboard(), kDictated);

    // That leftover is our own output: the next chain does not take it for the user's text.
    ASSERT_TRUE(wait_until(chain_closed));
    ASSERT_TRUE(paste("再来一句。"));
    ASSERT_TRUE(log_.wait_for("[inject] 剪贴板内容等于上次注入的文本(自家输出残留),不当作原始值恢复"));
    // The window still holds the first dictation, since only the clipboard is replaced by the
    // second paste.
    ASSERT_TRUE(target_shows(kDictated + "再来一句。"));
    EXPECT_TRUE(wait_until(chain_closed));
    EXPECT_EQ(clipboard(), "再来一句。");
}

TEST_F(InjectX11, ABusyTargetGetsTheDictationNotThePreviousClipboard) {
    // The other client owns the text because the target cannot answer requests while it is
    // stalled, and the injector has to read the clipboard before it pastes.
    copy_on(*owner_, kOriginal);
    // Its main loop is blocked well past the 900 ms: it reads the paste keys, and asks for the
    // clipboard, only afterwards.
    ASSERT_EQ(ask("stall 2500"), "ok");
    ASSERT_TRUE(paste(kDictated));
    EXPECT_TRUE(target_shows(kDictated)) << "the busy target pasted \"" << target_text() << "\"";
    ASSERT_TRUE(log_.wait_for("[inject] 旧剪贴板已恢复"));
    // The stall of 2.5 s is longer than the usual 900 ms but shorter than the five-second limit,
    // so the restore must have waited for the fetch and not for the limit.
    EXPECT_EQ(log_.count("没有来取粘贴的文本"), 0u);
    EXPECT_EQ(clipboard(), kOriginal);
}

TEST_F(InjectX11, ATargetThatNeverAsksGetsThePreviousClipboardBackAtTheLimit) {
    copy_on_target(kOriginal);
    // This window takes the focus and the keys but never asks for the clipboard, so only the time
    // limit can bring the restore.
    KeyWindow plain("plain");
    ASSERT_TRUE(x_.focus(plain.id()));
    const auto before = Clock::now();
    ASSERT_TRUE(paste(kDictated));
    ASSERT_TRUE(log_.wait_for("[inject] 旧剪贴板已恢复"));
    EXPECT_GE(Clock::now() - before, 5s) << "restored before the target could have asked";
    EXPECT_EQ(log_.count("[inject] 前台应用 5 秒内没有来取粘贴的文本,照常恢复"), 1u);
    EXPECT_EQ(clipboard(), kOriginal);
}

TEST_F(InjectX11, AHundredThousandCharactersPasteWhole) {
    const std::string pattern = "语音输入测试 dictation 123,";  // 22 characters
    std::string big;
    std::size_t chars = 0;
    while (chars < 100'000) {
        big += chars % 880 == 858 ? std::string("\n") : pattern;
        chars += chars % 880 == 858 ? 1 : 22;
    }
    big.resize(big.size() - (chars - 100'000));  // cut back to exactly 100,000 (the tail is ASCII)
    copy_on_target(kOriginal);

    ASSERT_TRUE(paste(big));
    EXPECT_TRUE(target_shows(big, 120s)) << "the pasted text arrived cut or not at all";

    // Another connection reads it in INCR chunks too, while it is still ours.
    auto reader = platform::x11::X11Clipboard::open("");
    ASSERT_TRUE(reader);
    auto read = (*reader)->read_text();
    // The log is looked at after the read. If no restore had been logged by then, the reader must
    // have met the dictation; otherwise it may have read the old text, and nothing is checked.
    if (!log_.count("[inject] 旧剪贴板已恢复")) {
        ASSERT_TRUE(read) << read.error().chain();
        EXPECT_EQ(read->size(), big.size());
        // Compared as a bool so that a mismatch does not print both long texts.
        EXPECT_TRUE(*read == big);
    }
    ASSERT_TRUE(log_.wait_for("[inject] 旧剪贴板已恢复"));
    EXPECT_EQ(clipboard(), kOriginal);
}

TEST_F(InjectX11, PastesUnderDvorakAndCyrillicLayouts) {
    struct Row {
        const char* name;
        std::vector<std::string> setxkbmap;
        // Whether some key of the layout gives a v. The Russian layout has none, so the injector
        // has to bind one for the paste.
        bool v_on_keyboard;
    };
    const Row rows[] = {
        {"Dvorak", {"setxkbmap", "-layout", "us", "-variant", "dvorak"}, true},
        {"Cyrillic only", {"setxkbmap", "-layout", "ru"}, false},
    };
    // Puts the US layout back when the test ends, also when a failed assertion leaves it early.
    // Later tests would otherwise run under the wrong layout.
    struct Reset {
        ~Reset() { run({"setxkbmap", "-layout", "us"}); }
    } reset;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(ask("clear"), "ok");
        ASSERT_EQ(run(row.setxkbmap), 0);
        // Confirms that the new layout has reached the server before the paste relies on it.
        ASSERT_EQ(x_.keysym_on_keyboard(XK_v), row.v_on_keyboard);
        copy_on_target(kOriginal);
        log_.clear();

        ASSERT_TRUE(paste(kDictated));
        EXPECT_TRUE(target_shows(kDictated));
        if (!row.v_on_keyboard) {
            EXPECT_EQ(log_.count("[inject] 当前键盘布局中没有产生 v 的按键,临时把空闲键码"), 1u);
            // The binding is temporary: after the paste no key may give a v again, as before.
            EXPECT_TRUE(wait_until([&] { return !x_.keysym_on_keyboard(XK_v); }))
                << "the bound key code was not given back";
        }
        ASSERT_TRUE(log_.wait_for("[inject] 旧剪贴板已恢复"));
        EXPECT_EQ(clipboard(), kOriginal);
        // Called by hand to wait until the chain is closed, so the next row begins a new one. The
        // framework calls it once more at the end.
        TearDown();
    }
}

TEST_F(InjectX11, TerminalsGetCtrlShiftV) {
    KeyWindow terminal("kitty");
    ASSERT_TRUE(x_.focus(terminal.id()));
    ASSERT_TRUE(paste("ls -l"));

    bool saw_paste_key = false;
    // Goes through the modifier presses and the releases until the V press comes, or until five
    // seconds pass without a key.
    while (auto ev = terminal.next_key(5s)) {
        // Index 0 is the keysym without Shift, so the key is still found as a small v while Shift
        // is down.
        if (ev->type != KeyPress || XLookupKeysym(&*ev, 0) != XK_v) continue;
        // The state holds the modifiers that were down just before this event, so both must have
        // been pressed before V.
        EXPECT_EQ(ev->state & (ControlMask | ShiftMask), unsigned(ControlMask | ShiftMask));
        saw_paste_key = true;
        break;
    }
    EXPECT_TRUE(saw_paste_key);
    EXPECT_TRUE(log_.wait_for("[inject] 前台窗口是终端(kitty),改用 Ctrl+Shift+V 粘贴"));
}

// A rich application's copy: formatted text, an image, files, and a password manager's hint
// that the copy must not be kept in a history.
TEST_F(InjectX11, EveryFormOfThePreviousClipboardComesBack) {
    const std::vector<std::string> forms = {"text/html",   "image/png", "text/uri-list", "x-kde-passwordManagerHint",
                                            "UTF8_STRING", "STRING"};
    owner_->write("copyrich\n");
    ASSERT_EQ(owner_->read_line(), "ok");
    std::map<std::string, std::string> before;
    // Reads the forms from the owner before the paste, as the reference for the comparison after
    // the restore.
    for (const auto& form : forms) {
        auto bytes = ask_text("get CLIPBOARD " + form);
        ASSERT_TRUE(bytes) << form;
        before[form] = *bytes;
    }
    ASSERT_EQ(before["x-kde-passwordManagerHint"], "secret");
    // A PNG file starts with one non-ASCII byte followed by these three letters, so the comparison
    // begins at index 1.
    ASSERT_EQ(before["image/png"].substr(1, 3), "PNG");

    ASSERT_TRUE(paste(kDictated));
    ASSERT_TRUE(target_shows(kDictated));
    ASSERT_TRUE(log_.wait_for("[inject] 旧剪贴板已恢复"));
    for (const auto& form : forms) EXPECT_EQ(ask_text("get CLIPBOARD " + form), before[form]) << form;

    std::istringstream listed(ask("targets"));
    std::vector<std::string> targets{std::istream_iterator<std::string>(listed), {}};
    for (const auto& form : forms) EXPECT_NE(std::find(targets.begin(), targets.end(), form), targets.end()) << form;
    // These targets ask the owner to do something and hold no content. Reading them for a snapshot
    // would trigger the action, so they must not be offered after the restore.
    for (const char* meta : {"SAVE_TARGETS", "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY"}) {
        EXPECT_EQ(std::find(targets.begin(), targets.end(), meta), targets.end()) << meta << " was copied as content";
    }
    // The restored owner answers TARGETS itself; a second entry would mean that the old owner's
    // list had been copied as a form.
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "TARGETS"), 1);
}

TEST_F(InjectX11, ASnapshotPastItsLimitsKeepsTheText) {
    using platform::x11::SnapshotLimits;
    struct Row {
        const char* name;
        std::string copy;
        SnapshotLimits limits;
        const char* extra;  // the form beside the text
        bool kept;
    };
    // The form of 3,000,000 bytes fits in 8 MiB (8,388,608) but not in 1 MiB (1,048,576). The slow
    // row allows 64 MiB, so its 500 ms are what stops the reading.
    const Row rows[] = {
        {"within the limits", "copybig 3000000", {8u << 20, 20s}, "application/x-big", true},
        {"larger than the limit", "copybig 3000000", {1u << 20, 20s}, "application/x-big", false},
        {"slower than the limit", "copyslow 3000", {64u << 20, 500ms}, "application/x-slow", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        log_.clear();
        // An owner of its own: the one given up on may still be sending.
        std::unique_ptr<Child> owner(start_target());
        // The new client's ready line has to be out of the way before the answer to the copy
        // command can be read.
        ASSERT_TRUE(owner->read_line(60s));
        owner->write(row.copy + "\n");
        ASSERT_EQ(owner->read_line(), "ok");

        auto reader = platform::x11::X11Clipboard::open("", row.limits);
        ASSERT_TRUE(reader);
        const auto snap = (*reader)->snapshot();
        ASSERT_TRUE(snap.clipboard) << snap.clipboard_missing;
        // The text must be there in each row, also when the other form was given up.
        EXPECT_EQ(snap.clipboard_text(), "富文本里的文字 rich");
        auto extra = std::find_if(snap.clipboard->begin(), snap.clipboard->end(),
                                  [&](const auto& item) { return item.target == row.extra; });
        EXPECT_EQ(extra != snap.clipboard->end(), row.kept);
        if (row.kept && extra != snap.clipboard->end()) {
            EXPECT_EQ(extra->data.size(), 3000000u);
        }
        EXPECT_EQ(log_.count("[clipboard] 旧剪贴板内容没能完整保存("), row.kept ? 0u : 1u);
        if (!row.kept) {
            EXPECT_TRUE(log_.count("),只保存其中的文本")) << "the text was not kept";
        }
    }
}

// An owner that sends its text in INCR chunks forever: what a snapshot reads of it is bounded in
// time and bytes, and the paste goes on without the old clipboard.
class EndlessTextOwner {
public:
    EndlessTextOwner() : dpy_(XOpenDisplay(nullptr)) {
        // The reader gives up by destroying its window: the next chunk's write is an error here.
        owner_display = dpy_;
        // The handler applies to the whole process and must be a plain function, so it finds its
        // data in static members, and one such owner may exist at a time. Errors on this
        // connection are ignored and others are passed on. Xlib's default handler would end the
        // process.
        previous_handler = XSetErrorHandler([](Display* d, XErrorEvent* e) {
            return d == owner_display ? 0 : (previous_handler ? previous_handler(d, e) : 0);
        });
        win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
        clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
        targets_ = XInternAtom(dpy_, "TARGETS", False);
        utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
        incr_ = XInternAtom(dpy_, "INCR", False);
        XSetSelectionOwner(dpy_, clipboard_, win_, CurrentTime);
        XSync(dpy_, False);
        thread_ = std::thread([this] { serve(); });
    }
    ~EndlessTextOwner() {
        stop_ = true;
        // The thread has to be gone before this one uses the connection again.
        thread_.join();
        XDestroyWindow(dpy_, win_);
        XCloseDisplay(dpy_);
        // Put back after the connection is closed, since errors from the last writes may still
        // arrive while it closes.
        XSetErrorHandler(previous_handler);
        owner_display = nullptr;
    }
    std::size_t sent() const { return sent_; }

private:
    static inline Display* owner_display = nullptr;
    static inline XErrorHandler previous_handler = nullptr;

    // Serves one transfer at a time: a new request for text replaces the requestor and property
    // that chunks are sent to.
    void serve() {
        Window requestor = None;
        Atom property = None;
        const std::string chunk(64 * 1024, 'x');
        while (!stop_) {
            if (!XPending(dpy_)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            XEvent e;
            XNextEvent(dpy_, &e);
            if (e.type == SelectionRequest) {
                const auto& r = e.xselectionrequest;
                XSelectionEvent answer{SelectionNotify, 0, True, dpy_, r.requestor, r.selection, r.target, r.property, r.time};
                if (r.target == targets_) {
                    const Atom list[] = {targets_, utf8_};
                    XChangeProperty(dpy_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(list), 2);
                } else if (r.target == utf8_) {
                    // INCR: the reader deletes the property for each next chunk.
                    requestor = r.requestor;
                    property = r.property;
                    // Asks for property events before the first write, or the reader's first
                    // deletion could go unnoticed and the transfer would never start.
                    XSelectInput(dpy_, requestor, PropertyChangeMask);
                    // With INCR the property announces a size first, here 1 GiB, and the data
                    // follows in pieces. It is a long because Xlib takes 32-bit items in that
                    // form.
                    const long size = 1L << 30;
                    XChangeProperty(dpy_, r.requestor, r.property, incr_, 32, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(&size), 1);
                } else {
                    // Other targets are refused, so the text is the one form this owner can
                    // deliver.
                    answer.property = None;
                }
                XSendEvent(dpy_, r.requestor, False, 0, reinterpret_cast<XEvent*>(&answer));
                XFlush(dpy_);
            } else if (e.type == PropertyNotify && e.xproperty.window == requestor && e.xproperty.atom == property &&
                       e.xproperty.state == PropertyDelete) {
                // A deleted property means that the reader is ready for more. An empty chunk would
                // end the transfer, and this loop never sends one.
                XChangeProperty(dpy_, requestor, property, utf8_, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(chunk.data()), static_cast<int>(chunk.size()));
                XFlush(dpy_);
                sent_ += chunk.size();
            }
        }
    }

    Display* dpy_;
    Window win_;
    Atom clipboard_, targets_, utf8_, incr_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> sent_{0};
    std::thread thread_;
};

TEST_F(InjectX11, AnOwnerSendingForeverIsGivenUpOnWithinTheBudget) {
    EndlessTextOwner owner;
    // Allows 4 MiB and 500 ms, and either of the two may end the reading first.
    auto reader = platform::x11::X11Clipboard::open("", {.bytes = 4u << 20, .time = 500ms});
    ASSERT_TRUE(reader);
    const auto begun = Clock::now();
    // Runs on another thread so that the time it takes can be checked from here.
    auto snapped = std::async(std::launch::async, [&] { return (*reader)->snapshot(); });
    ASSERT_EQ(snapped.wait_for(20s), std::future_status::ready) << "the snapshot still reads after 20 s";
    const auto snap = snapped.get();
    EXPECT_LT(Clock::now() - begun, 3s);
    EXPECT_FALSE(snap.clipboard);
    EXPECT_EQ(log_.count("[clipboard] 旧剪贴板内容没能完整保存("), 1u);
    // The slack of 128 KiB is two chunks of 64 KiB: a chunk may already have been sent when the
    // reader stops.
    EXPECT_LE(owner.sent(), (4u << 20) + (128u << 10)) << "read on past the byte budget";

    // The text alone, read the same way.
    const auto text_begun = Clock::now();
    // The second read uses the same reader, so giving up once must not have left it unable to
    // start and give up again.
    auto text = std::async(std::launch::async, [&] { return (*reader)->read_text(); });
    ASSERT_EQ(text.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(text.get());
    EXPECT_LT(Clock::now() - text_begun, 3s);
}

TEST_F(InjectX11, OnExitTheClipboardGoesToTheDesktopsClipboardManager) {
    struct Row {
        const char* name;
        bool multiple;
        bool restore_pending;  // the exit comes before the chain's restore
    };
    const Row rows[] = {
        {"form by form, after the restore", false, false},
        {"with MULTIPLE, after the restore", true, false},
        {"while the restore is pending", false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        log_.clear();
        owner_->write("copyrich\n");
        ASSERT_EQ(owner_->read_line(), "ok");
        std::map<std::string, std::string> before;
        for (const char* form : {"text/html", "image/png", "x-kde-passwordManagerHint", "UTF8_STRING"}) {
            // A form that could not be read gets a marker, which then shows up as a difference
            // instead of being passed over.
            before[form] = ask_text(std::string("get CLIPBOARD ") + form).value_or("<none>");
        }

        ASSERT_TRUE(paste(kDictated));
        if (!row.restore_pending) {
            ASSERT_TRUE(log_.wait_for("[inject] 旧剪贴板已恢复"));
        }
        // Lives for one row and starts after the paste. Its connection closes at the end of the
        // row, which gives up the selection, so the last hand-over below finds no manager.
        ClipboardManager manager(row.multiple);
        g_injector.hand_over_on_exit();
        // Checked without waiting, so the hand-over must be finished when the call returns.
        EXPECT_EQ(log_.count("[inject] 剪贴板内容已交给剪贴板管理器"), 1u);
        // The count is one for the pending row too: there the exit itself has to do the restore,
        // so that the manager gets the old content and not the dictation.
        EXPECT_EQ(log_.count("[inject] 旧剪贴板已恢复"), 1u);
        EXPECT_TRUE(chain_closed());
        const auto saved = manager.saved();
        for (const auto& [form, bytes] : before) {
            auto it = saved.find(form);
            ASSERT_NE(it, saved.end()) << form << " was not handed over";
            EXPECT_EQ(it->second, bytes) << form;
        }
    }
    // A restore that was still pending must not come after the exit.
    std::this_thread::sleep_for(1s);
    // The second just waited is longer than the 900 ms of the last row's restore. The log was
    // cleared at the start of that row, so the one line counted is the restore made on exit.
    EXPECT_EQ(log_.count("[inject] 旧剪贴板已恢复"), 1u);

    log_.clear();
    g_injector.hand_over_on_exit();
    EXPECT_EQ(log_.count("[inject] 剪贴板内容未能交给剪贴板管理器(桌面没有运行剪贴板管理器),将随 Dictova 退出而消失"),
              1u);
}

// xterm has no clipboard paste key by default: Shift+Insert pastes PRIMARY.
TEST_F(InjectX11, XtermPastesPrimaryWithShiftInsertAndGetsItsSelectionBack) {
    const std::string selected = "终端里选中的文字";
    copy_on_target(kOriginal);
    // The selection belongs to another client, so it can be told apart from the dictation that
    // takes its place during the paste.
    select_on(*owner_, selected);
    // The process id in the name keeps runs at the same time from sharing files.
    const auto dir = std::filesystem::temp_directory_path() / ("dictova-xterm-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The first file tells when the shell is running and which window to focus, the second
    // collects the terminal's input. Raw mode without echo passes the bytes on unchanged and
    // without waiting for a line end.
    const auto id_file = dir / "window", typed = dir / "typed";
    // The shell inside reports the window and writes every byte that reaches the terminal.
    Child xterm({"xterm", "-u8", "-e", "sh", "-c",
                 "stty raw -echo; printf %s \"$WINDOWID\" > " + id_file.string() + "; exec cat > " + typed.string()},
                {"LC_ALL=C.UTF-8"});
    // The id is written after the terminal has been set to raw mode, so a file with content also
    // means that the mode is in force.
    ASSERT_TRUE(wait_until([&] { return !test_support::read_file(id_file).empty(); }, 60s)) << "xterm did not start";
    ASSERT_TRUE(x_.focus(std::stoul(test_support::read_file(id_file))));

    ASSERT_TRUE(paste(kDictated));
    EXPECT_TRUE(wait_until([&] { return test_support::read_file(typed) == kDictated; }))
        << "xterm received \"" << test_support::read_file(typed) << "\"";
    EXPECT_TRUE(log_.wait_for("[inject] 前台窗口是终端(XTerm),改用 Shift+Insert 粘贴(PRIMARY 选区)"));
    ASSERT_TRUE(log_.wait_for("[inject] 旧剪贴板已恢复"));
    EXPECT_EQ(clipboard(), kOriginal);
    // Both selections must be as before: the clipboard with the copied text, and PRIMARY with what
    // was selected.
    EXPECT_EQ(primary(), selected);
    std::filesystem::remove_all(dir);
}

TEST_F(InjectX11, CopyLastResultPutsItOnTheClipboard) {
    copy_on_target(kOriginal);
    LastResult last;
    g_injector.copy_last_result(last);
    // With no result stored yet the call logs that and leaves the clipboard alone, which the next
    // check confirms.
    EXPECT_TRUE(log_.wait_for("[inject] 托盘「复制上次结果」:暂无上次结果,忽略"));
    EXPECT_EQ(clipboard(), kOriginal);

    last.set(kDictated);
    g_injector.copy_last_result(last);
    EXPECT_TRUE(log_.wait_for("[inject] 托盘「复制上次结果」:已写入剪贴板"));
    // Read through the GTK client, so the text is known to reach other applications and not just
    // the injector's own state.
    EXPECT_EQ(clipboard(), kDictated);
}

}  // namespace
}  // namespace dictova::inject
