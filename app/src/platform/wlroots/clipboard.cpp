// The data-control clipboard's reading and writing: text, and snapshots of every type the
// selection's owner offers, read through pipes on the caller's thread within the snapshot's budget.

#include "platform/wlroots/clipboard_impl.hpp"

#include "voxlet_core/log.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <variant>

namespace dictova::platform::wlroots {

using voxlet_core::Error;
using voxlet_core::Result;
namespace log = voxlet_core::log;

namespace {

// X11's selection-protocol requests, which GTK lists among a Wayland selection's types but never
// answers: reading one only waits out the time limit.
constexpr std::array<std::string_view, 7> kProtocolTypes = {
    "TARGETS", "TIMESTAMP", "MULTIPLE", "DELETE", "SAVE_TARGETS", "INSERT_SELECTION", "INSERT_PROPERTY"};

}  // namespace

namespace {

// Reads a pipe to its end, within the budget's time and bytes.
Result<std::string> read_whole(int in, const SnapshotBudget& budget) {
    std::string data;
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(budget.deadline() - std::chrono::steady_clock::now());
        pollfd p{in, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            close(in);
            return Error("读取剪贴板超时(剪贴板的主人没有及时交出内容)");
        }
        char buf[65536];
        const auto n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (static_cast<std::size_t>(n) > budget.bytes_left() - std::min(data.size(), budget.bytes_left())) {
            close(in);
            return Error("内容超过上限");
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    close(in);
    return data;
}

// The order to read an owner's types in: the text types first, in order of preference, then the
// rest as offered; the selection-protocol names are no content.
std::vector<std::string> read_order(const std::vector<std::string>& offered) {
    std::vector<std::string> order;
    for (auto text : kTextTypes) {
        if (std::find(offered.begin(), offered.end(), text) != offered.end()) order.emplace_back(text);
    }
    for (const auto& type : offered) {
        const bool known = std::find(order.begin(), order.end(), type) != order.end() ||
                           std::find(kProtocolTypes.begin(), kProtocolTypes.end(), type) != kProtocolTypes.end();
        if (!known) order.push_back(type);
    }
    return order;
}

// The item that is the plain UTF-8 text: X11's name for it first, which XWayland's owners offer.
std::optional<std::size_t> plain_text_item(const ClipboardContent& content) {
    for (std::string_view type : {kTextTypes[1], kTextTypes[0]}) {
        const auto it =
            std::find_if(content.begin(), content.end(), [&](const ClipboardItem& i) { return i.target == type; });
        if (it != content.end()) return static_cast<std::size_t>(it - content.begin());
    }
    return std::nullopt;
}

ClipboardContent text_items(std::string_view text) {
    ClipboardContent items;
    for (auto type : kTextTypes) items.push_back({std::string(type), std::string(type), 8, std::string(text)});
    return items;
}

}  // namespace

Result<std::string> DataControlClipboard::read_text() {
    auto impl = connection();
    if (!impl) return std::move(impl).error();
    // Our own content is answered here: the connection's thread cannot serve and read at once.
    auto fd = (*impl)->run<std::variant<int, std::string>>([](Impl& self) -> Result<std::variant<int, std::string>> {
        if (self.own_source && self.own_items && self.selection) {
            for (const auto& item : *self.own_items) {
                if (item.target == kTextTypes[0]) return item.data;
            }
        }
        auto received = self.receive_text();
        if (!received) return std::move(received).error();
        return *received;
    });
    if (!fd) return std::move(fd).error().context("读取剪贴板");
    if (auto* own = std::get_if<std::string>(&*fd)) return std::move(*own);
    return read_whole(std::get<int>(*fd), SnapshotBudget(limits_));
}

Result<void> DataControlClipboard::write_text(std::string_view text) {
    auto impl = connection();
    if (!impl) return std::move(impl).error();
    auto items = std::make_shared<const ClipboardContent>(text_items(text));
    return (*impl)->run<void>([items](Impl& self) { return self.set_items(items); });
}

Result<void> DataControlClipboard::write_paste(std::string_view text) { return write_text(text); }

ClipboardSnapshot DataControlClipboard::snapshot() {
    ClipboardSnapshot snap;
    auto impl = connection();
    if (!impl) {
        snap.clipboard_missing = fmt::format("{:#}", impl.error());
        return snap;
    }
    struct Offered {
        std::optional<ClipboardContent> own;
        std::vector<std::string> types;
    };
    auto offered = (*impl)->run<Offered>([](Impl& self) -> Result<Offered> {
        if (self.own_source && self.own_items && self.selection) return Offered{*self.own_items, {}};
        if (!self.selection) return Error("剪贴板是空的");
        return Offered{std::nullopt, self.offers[self.selection]};
    });
    if (!offered) {
        snap.clipboard_missing = fmt::format("{:#}", offered.error());
        return snap;
    }
    if (offered->own) {
        snap.clipboard = std::move(*offered->own);
        snap.clipboard_text_item = plain_text_item(*snap.clipboard);
        return snap;
    }
    // Every type within one budget, the text first; once something does not fit, the text alone.
    SnapshotBudget budget(limits_);
    ClipboardContent content;
    for (const auto& type : read_order(offered->types)) {
        Result<std::string> data = Error("时间或大小预算已用完");
        if (!budget.spent()) {
            auto fd = (*impl)->run<int>([type](Impl& self) { return self.receive(type); });
            data = fd ? read_whole(*fd, budget) : Result<std::string>(std::move(fd).error());
        }
        if (!data) {
            const auto is_text = [](const ClipboardItem& i) {
                return std::find(kTextTypes.begin(), kTextTypes.end(), i.target) != kTextTypes.end();
            };
            std::erase_if(content, [&](const ClipboardItem& i) { return !is_text(i); });
            log::out("[clipboard] 旧剪贴板内容没能完整保存({}:{:#}),{}", type, data.error(),
                     content.empty() ? "其中没有文本,不保存" : "只保存其中的文本");
            break;
        }
        budget.spend(data->size());
        content.push_back({type, type, 8, std::move(*data)});
    }
    if (content.empty()) {
        snap.clipboard_missing = "剪贴板的主人没有交出任何内容";
    } else {
        snap.clipboard = std::move(content);
        snap.clipboard_text_item = plain_text_item(*snap.clipboard);
    }
    return snap;
}

Result<void> DataControlClipboard::restore(const ClipboardSnapshot& snapshot) {
    if (!snapshot.clipboard) return voxlet_core::ok();
    auto impl = connection();
    if (!impl) return std::move(impl).error();
    auto items = std::make_shared<const ClipboardContent>(*snapshot.clipboard);
    return (*impl)->run<void>([items](Impl& self) { return self.set_items(items); });
}

void DataControlClipboard::after_taken(std::chrono::steady_clock::time_point since, std::chrono::milliseconds limit,
                                       std::function<void(bool taken)> done) {
    auto impl = connection();
    if (!impl) return done(false);
    // Exactly once, even when the job outlives the wait for it.
    auto shared = std::make_shared<std::function<void(bool)>>(
        [done = std::move(done), called = std::make_shared<std::atomic<bool>>(false)](bool taken) {
            if (!called->exchange(true)) done(taken);
        });
    auto queued = (*impl)->run<void>([since, limit, shared](Impl& self) -> Result<void> {
        self.waiters.push_back({since, std::chrono::steady_clock::now() + limit, [shared](bool t) { (*shared)(t); }});
        self.settle_waiters(false);
        return voxlet_core::ok();
    });
    if (!queued) (*shared)(false);
}

Result<bool> DataControlClipboard::hand_over() {
    return Error("Wayland 剪贴板控制协议没有剪贴板管理器可以接手,退出后剪贴板内容随之消失");
}

}  // namespace dictova::platform::wlroots
