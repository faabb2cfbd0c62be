// Paste failures, which a real X server does not produce on demand: a key synthesiser that fails
// at a chosen key event, over an in-memory clipboard.

#include "inject/inject.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace dictova::inject {
namespace {

using namespace std::chrono_literals;
using platform::Key;
using voxlet_core::Error;
using voxlet_core::Result;

// Spells keys the way Desk::keys and Desk::fail_once do, so the rows' event strings have to use
// the same names.
const char* name(Key k) {
    switch (k) {
        case Key::Control: return "Control";
        case Key::Shift: return "Shift";
        case Key::V: return "V";
        case Key::Insert: return "Insert";
    }
    return "?";
}

// The state that the fake clipboard, the synthesisers and the test share. The mutex guards all of
// it, because the restore works on the clipboard from a pool thread while the test looks on.
struct Desk {
    std::mutex mu;
    // Empty means that there is no text to read, which read_text reports as an error and a
    // snapshot as a reason.
    std::optional<std::string> clipboard;
    std::vector<std::string> keys;  // "down Control", "up V", ...
    std::string fail_once;          // the key event that fails the first time it is posted
};

class FakeClipboard final : public platform::Clipboard {
public:
    explicit FakeClipboard(std::shared_ptr<Desk> d) : d_(std::move(d)) {}
    Result<std::string> read_text() override {
        std::lock_guard lk(d_->mu);
        if (!d_->clipboard) return Error("剪贴板里没有文本");
        return *d_->clipboard;
    }
    Result<void> write_text(std::string_view text) override {
        std::lock_guard lk(d_->mu);
        d_->clipboard = std::string(text);
        return voxlet_core::ok();
    }
    // Pasted text lands in the same field as any other write, so the test can see it there after a
    // failure.
    Result<void> write_paste(std::string_view text) override { return write_text(text); }
    platform::ClipboardSnapshot snapshot() override {
        std::lock_guard lk(d_->mu);
        platform::ClipboardSnapshot s;
        if (d_->clipboard) {
            // The snapshot has one item, in 8-bit units, and the index below points at it as the
            // text. That index is what lets clipboard_text() find it again in restore.
            s.clipboard = platform::ClipboardContent{{"UTF8_STRING", "UTF8_STRING", 8, *d_->clipboard}};
            s.clipboard_text_item = 0;
        } else {
            s.clipboard_missing = "剪贴板里没有文本";
        }
        return s;
    }
    Result<void> restore(const platform::ClipboardSnapshot& s) override {
        // A snapshot without text leaves the clipboard as it is and still counts as a success.
        if (auto text = s.clipboard_text()) return write_text(*text);
        return voxlet_core::ok();
    }
    Result<bool> hand_over() override { return false; }
    void after_taken(std::chrono::steady_clock::time_point, std::chrono::milliseconds,
                     std::function<void(bool)> done) override {
        // Calls back at once on the caller's thread, so these tests do not depend on a target
        // fetching the text.
        done(true);
    }

private:
    std::shared_ptr<Desk> d_;
};

// Keeps track of the keys that are down, so that giving up on a synthesiser releases them. A key
// enters the list after its press was posted and leaves it after its release was, so a failed
// event never changes it.
class FakeSynth final : public platform::KeySynth {
public:
    explicit FakeSynth(std::shared_ptr<Desk> d) : d_(std::move(d)) {}
    ~FakeSynth() override {
        // Best effort: results are dropped. A release that failed earlier is tried again here and
        // now goes through, as fail_once has been used up.
        for (Key k : held_) (void)post("up", k);
    }
    Result<void> press(Key k) override {
        if (auto r = post("down", k); !r) return r;
        held_.push_back(k);
        return voxlet_core::ok();
    }
    Result<void> release(Key k) override {
        if (auto r = post("up", k); !r) return r;
        std::erase(held_, k);
        return voxlet_core::ok();
    }
    Result<void> click(Key k) override {
        if (auto r = press(k); !r) return r;
        return release(k);
    }
    std::optional<platform::AppIdentity> focused_app() override { return std::nullopt; }

private:
    Result<void> post(const char* what, Key k) {
        std::lock_guard lk(d_->mu);
        const std::string event = std::string(what) + " " + name(k);
        // The failing event is not recorded, and clearing the field makes its next attempt
        // succeed. An event name is never empty, so an empty field matches nothing.
        if (event == d_->fail_once) {
            d_->fail_once.clear();
            return Error("XTest 报错");
        }
        d_->keys.push_back(event);
        return voxlet_core::ok();
    }
    std::shared_ptr<Desk> d_;
    std::vector<Key> held_;
};

class FakeKeys final : public platform::KeySynthFactory {
public:
    explicit FakeKeys(std::shared_ptr<Desk> d) : d_(std::move(d)) {}
    const char* name() const override { return "XTest"; }
    Result<std::unique_ptr<platform::KeySynth>> open() override {
        // A new synthesiser for each call, all posting to the same desk. The keys it holds are its
        // own and are let go when it is destroyed.
        return std::unique_ptr<platform::KeySynth>(std::make_unique<FakeSynth>(d_));
    }

private:
    std::shared_ptr<Desk> d_;
};

// Terminals are known by any of the names their desktop gives them, in any letter case.
TEST(Inject, TerminalsAreKnownByAnyOfTheirNames) {
    // The rows with primary set are terminals as well; the others among the terminals take the
    // ordinary clipboard.
    const struct Row {
        const char* name;
        platform::AppIdentity app;
        bool terminal;
        bool primary;
    } rows[] = {
        {"X11 class and instance", {{"XTerm", "xterm"}}, true, true},
        {"X11 instance alone names it", {{"SomeWrapper", "urxvt"}}, true, true},
        {"Wayland application id", {{"org.gnome.Ptyxis"}}, true, false},
        {"a terminal's class", {{"Gnome-terminal", "gnome-terminal-server"}}, true, false},
        {"an editor", {{"Gedit", "gedit"}}, false, false},
        {"nothing known of it", {{}}, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(is_terminal(row.app), row.terminal);
        EXPECT_EQ(pastes_primary(row.app), row.primary);
    }
    // The name shown is the first of the list, and an application without names is shown as an
    // empty string.
    EXPECT_EQ((platform::AppIdentity{{"XTerm", "xterm"}}).shown(), "XTerm");
    EXPECT_EQ(platform::AppIdentity{}.shown(), "");
}

TEST(Inject, AFailedPasteReleasesCtrlStartsNoRestoreAndKeepsTheChainOpen) {
    struct Row {
        const char* fail_once;
        const char* context;
        std::vector<std::string> keys;  // as posted by the failed paste
    };
    // When Control itself fails there is nothing to release, so the list is empty. With "up V" the
    // first release of V fails, Control is released, and V follows on a second attempt.
    const Row rows[] = {
        {"down Control", "[inject] 模拟修饰键按下失败(XTest)", {}},
        {"down V", "[inject] 模拟 V 点击失败", {"down Control", "up Control"}},
        {"up V", "[inject] 模拟 V 点击失败", {"down Control", "down V", "up Control", "up V"}},
        // The first release fails, the best-effort one goes through.
        {"up Control", "[inject] 模拟修饰键释放失败", {"down Control", "down V", "up V", "up Control"}},
    };
    boost::asio::thread_pool pool(1);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fail_once);
        // A new capture for each row, so the counts below start from zero.
        test_support::LogCapture log;
        auto desk = std::make_shared<Desk>();
        desk->clipboard = "用户原来的文本";
        desk->fail_once = row.fail_once;
        FakeClipboard clipboard(desk);
        FakeKeys keys(desk);
        Injector injector(clipboard, keys);

        auto failed = injector.paste("失败的那次", pool.get_executor());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), row.context);
        // The deepest cause is still the synthesiser's own error, under the context that the
        // injector put on top.
        EXPECT_EQ(failed.error().causes().back(), "XTest 报错");
        {
            std::lock_guard lk(desk->mu);
            EXPECT_EQ(desk->keys, row.keys);
            EXPECT_EQ(desk->clipboard, "失败的那次") << "the text stays on the clipboard for a manual paste";
            // Emptied so that the next paste's events can be compared on their own. The lock ends
            // with this block, because that paste needs it for the clipboard and the keys.
            desk->keys.clear();
        }

        // The next paste belongs to the same chain and restores the text from before the failed one.
        ASSERT_TRUE(injector.paste("成功的这次", pool.get_executor()));
        ASSERT_TRUE(log.wait_for("[inject] 旧剪贴板已恢复"));
        // The restore closes the chain right after its log line; the injector must outlive it.
        for (int i = 0; i < 2000 && !std::holds_alternative<NoChain>(injector.saved_clipboard()); ++i)
            std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(std::holds_alternative<NoChain>(injector.saved_clipboard()));
        std::unique_lock lk(desk->mu);
        EXPECT_EQ(desk->clipboard, "用户原来的文本");
        EXPECT_EQ(log.count("[inject] 旧剪贴板已恢复"), 1u) << "the failed paste must not start a restore";
        // The failure was a single one, so the second paste posts the full sequence.
        EXPECT_EQ(desk->keys, (std::vector<std::string>{"down Control", "down V", "up V", "up Control"}));
        lk.unlock();
        // The restore closes the chain after logging; the injector must outlive it.
        while (!std::holds_alternative<NoChain>(injector.saved_clipboard())) std::this_thread::sleep_for(5ms);
    }
    // Lets the pool finish before it goes out of scope.
    pool.join();
}

}  // namespace
}  // namespace dictova::inject
