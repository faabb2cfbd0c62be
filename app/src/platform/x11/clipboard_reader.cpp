// Reading another owner's content: its text, or every form it offers (a snapshot), whole or in
// INCR chunks.

#include "platform/x11/clipboard_impl.hpp"

#include "voxlet_core/log.hpp"

#include <X11/Xatom.h>

#include <algorithm>
#include <cstring>

namespace dictova::platform::x11 {

using voxlet_core::Error;
using voxlet_core::Result;

// Reads text or a full snapshot from whichever client owns a selection, using our own items
// directly when we are the owner. fetch() performs one conversion into a property of the reader
// window, with take_property() collecting the result or each INCR chunk. read() tries the text
// targets in turn; snapshot_of() lists the owner's targets and fetches each form, falling back to
// text. Conversions share one window and property, so they must run one after another, and a
// window whose answer failed to arrive is replaced.
std::string latin1_to_utf8(const std::string& latin1) {
    std::string out;
    out.reserve(latin1.size());
    for (const char ch : latin1) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            // Two bytes cover everything from 0x80 to 0xFF: 0xE9 becomes 0xC0 | 3 = C3, then 0x80
            // | 0x29 = A9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Two passes make UTF-8 win wherever it stands in the list; STRING counts only when there is no
// UTF-8 item of format 8.
std::optional<std::string> X11Clipboard::Impl::text_of(const std::vector<Item>& items) const {
    for (const auto& i : items) {
        if (i.target == atoms.utf8 && i.format == 8) return *i.data;
    }
    for (const auto& i : items) {
        if (i.target == XA_STRING && i.format == 8) return latin1_to_utf8(*i.data);
    }
    return std::nullopt;
}

// Filters the owner's target list before snapshot_of() converts each entry. Converting DELETE, for
// example, would ask the owner to remove its selected content.
bool X11Clipboard::Impl::is_data(Atom target) const {
    return target != None && target != atoms.targets && target != atoms.timestamp && target != atoms.multiple &&
           target != atoms.delete_ && target != atoms.save_targets && target != atoms.insert_selection &&
           target != atoms.insert_property;
}

// An answer to the abandoned request still names the old window, so it no longer matches the waits
// in fetch(), which compare against reader.
void X11Clipboard::Impl::renew_reader() {
    XDestroyWindow(dpy, reader);
    reader = make_window(dpy);
    XFlush(dpy);
}

// Refused means the owner declined this target and another may still work; Failed means no answer,
// a broken transfer or too much data, and only then is why filled.
X11Clipboard::Impl::Fetch X11Clipboard::Impl::fetch(Atom selection, Atom target, Clock::time_point deadline,
                                                    std::size_t limit) {
    // Computed afresh for each wait: with 10 s left a step gets 2 s, with 1.2 s left it gets 1.2
    // s. Past the deadline it is negative, and wait_event() only goes through events already
    // pending.
    auto step = [&] { return std::min<Clock::duration>(kReplyLimit, deadline - Clock::now()); };
    // Clears any remains, so that what is found later was written for this request.
    XDeleteProperty(dpy, reader, atoms.read_prop);
    XConvertSelection(dpy, selection, target, atoms.read_prop, reader, CurrentTime);
    XFlush(dpy);
    auto ev = wait_event(
        [&](const XEvent& e) {
            return e.type == SelectionNotify && e.xselection.requestor == reader &&
                   e.xselection.selection == selection && e.xselection.target == target;
        },
        step());
    if (!ev) {
        // A late answer must not land in the next read.
        renew_reader();
        return {Fetch::Failed, {}, "剪贴板所有者没有应答"};
    }
    if (ev->xselection.property == None) return {Fetch::Refused, {}, {}};

    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* peek = nullptr;
    // A read of length zero fetches no content but reports the type and, in after, the size in
    // bytes, so an oversized form is turned down before it is copied.
    XGetWindowProperty(dpy, reader, atoms.read_prop, 0, 0, False, AnyPropertyType, &type, &format, &items, &after,
                       &peek);
    if (peek) XFree(peek);
    if (type == None) return {Fetch::Failed, {}, "剪贴板所有者没有写入内容"};
    // An INCR property holds only a size announcement; its limit is applied below as the chunks
    // add up.
    if (type != atoms.incr && after > limit) {
        XDeleteProperty(dpy, reader, atoms.read_prop);
        return {Fetch::Failed, {}, "内容超过上限"};
    }
    auto prop = take_property();  // for INCR, deleting it starts the transfer
    if (prop.type != atoms.incr) return {Fetch::Data, std::move(prop), {}};

    Property whole;
    for (;;) {
        // Only new values count, since our own deletions raise events on this window too. The
        // event for the INCR announcement came before the SelectionNotify and was consumed by the
        // first wait.
        auto chunk_ev = wait_event(
            [&](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.window == reader &&
                       e.xproperty.atom == atoms.read_prop && e.xproperty.state == PropertyNewValue;
            },
            step());
        if (!chunk_ev) {
            renew_reader();
            return {Fetch::Failed, {}, "剪贴板分段传输中断"};
        }
        auto chunk = take_property();
        // An empty chunk marks the end. type and format then come from the last chunk that held
        // data, or keep their defaults if none did.
        if (chunk.data.empty()) return {Fetch::Data, std::move(whole), {}};
        whole.type = chunk.type;
        whole.format = chunk.format;
        whole.data += chunk.data;
        // Checked after appending, so memory use can pass the limit by one chunk.
        if (whole.data.size() > limit) {
            // The sender waits for a deletion on a window that is gone.
            renew_reader();
            return {Fetch::Failed, {}, "内容超过上限"};
        }
    }
}

Result<std::string> X11Clipboard::Impl::read(Sel s, const SnapshotBudget& budget) {
    const Atom selection = selection_atom(s);
    // Our own content is answered from memory; if it has no text that is final, and no X request
    // is made.
    if (owned[s]) {
        if (auto text = text_of(*owned[s]->items)) return std::move(*text);
        return Error("剪贴板中没有文本");
    }
    if (XGetSelectionOwner(dpy, selection) == None) {
        return Error(s == kClipboard ? "剪贴板为空(CLIPBOARD 选区没有所有者)" : "PRIMARY 选区没有所有者");
    }
    // Within a budget: an owner that sends forever (an endless INCR) must not hold the caller nor
    // fill the memory.
    for (const Atom target : {atoms.utf8, XA_STRING}) {
        // Only a refusal moves on to STRING. A failure ends the read, so a silent owner is not
        // waited for a second time.
        auto got = fetch(selection, target, budget.deadline(), budget.bytes_left());
        if (got.outcome == Fetch::Refused) continue;
        if (got.outcome == Fetch::Failed) return Error(got.why);
        return target == XA_STRING ? latin1_to_utf8(got.prop.data) : std::move(got.prop.data);
    }
    return Error("剪贴板中没有文本");
}

ClipboardSnapshot X11Clipboard::Impl::snapshot() {
    ClipboardSnapshot snap;
    std::string why_not_primary;
    // One budget covers both selections, and CLIPBOARD goes first, so PRIMARY gets only the time
    // and bytes left over.
    SnapshotBudget budget(limits);
    snap.clipboard = snapshot_of(kClipboard, snap.clipboard_missing, budget);
    // The reason for a missing PRIMARY is dropped; only the one for CLIPBOARD reaches the
    // snapshot.
    snap.primary = snapshot_of(kPrimary, why_not_primary, budget);
    if (snap.clipboard) {
        const auto& items = *snap.clipboard;
        const auto text = std::find_if(items.begin(), items.end(), [](const ClipboardItem& i) {
            return i.target == "UTF8_STRING" && i.format == 8;
        });
        if (text != items.end()) snap.clipboard_text_item = static_cast<std::size_t>(text - items.begin());
    }
    return snap;
}

// On nullopt, why holds the reason. Content we own is copied from memory and uses none of the
// budget.
std::optional<ClipboardContent> X11Clipboard::Impl::snapshot_of(Sel s, std::string& why, SnapshotBudget& budget) {
    if (owned[s]) return content_of(*owned[s]->items);
    const Atom selection = selection_atom(s);
    if (XGetSelectionOwner(dpy, selection) == None) {
        why = s == kClipboard ? "剪贴板为空(CLIPBOARD 选区没有所有者)" : "PRIMARY 选区没有所有者";
        return std::nullopt;
    }
    auto text_only = [&]() -> std::optional<ClipboardContent> {
        auto text = read(s, budget);
        if (!text) {
            why = text.error().chain();
            return std::nullopt;
        }
        // Rebuilding through text_items() gives the saved text the usual set of text targets,
        // although the owner supplied just one form.
        return content_of(text_items(std::move(*text)));
    };

    if (budget.spent()) {
        why = "快照的时间或大小预算已用完";
        voxlet_core::log::out("[clipboard] 旧{}内容没有保存(时间或大小预算已用完)", s == kClipboard ? "剪贴板" : " PRIMARY 选区");
        return std::nullopt;
    }
    const auto deadline = budget.deadline();
    // PRIMARY is a convenience: an owner that is slow to answer (a busy application holding a
    // selection) must not hold up the paste for long.
    auto listed = fetch(selection, atoms.targets, s == kPrimary ? std::min(deadline, Clock::now() + kPrimaryLimit) : deadline,
                        64 * 1024);
    // An owner that failed to list its targets is not asked for text either, which would only add
    // another wait.
    if (listed.outcome == Fetch::Failed) {
        why = listed.why;
        return std::nullopt;
    }
    // An owner from before TARGETS: its text, as ever.
    if (listed.outcome != Fetch::Data || listed.prop.format != 32) return text_only();
    std::vector<Atom> targets;
    // take_property() delivers atoms as longs, so 24 bytes hold three where a long has 8; an
    // incomplete tail is ignored.
    for (std::size_t i = 0; i + sizeof(long) <= listed.prop.data.size(); i += sizeof(long)) {
        long a = 0;
        std::memcpy(&a, listed.prop.data.data() + i, sizeof a);
        const auto t = static_cast<Atom>(a);
        if (is_data(t) && std::find(targets.begin(), targets.end(), t) == targets.end()) targets.push_back(t);
    }
    // The text first: what stays when the rest does not fit.
    std::stable_partition(targets.begin(), targets.end(), [&](Atom t) { return t == atoms.utf8; });
    // Stable steps keep the owner's order otherwise: [image/png, STRING, text/html, UTF8_STRING]
    // becomes [UTF8_STRING, image/png, STRING, text/html], then [UTF8_STRING, STRING, image/png,
    // text/html].
    std::stable_partition(targets.begin(), targets.end(), [&](Atom t) { return t == atoms.utf8 || t == XA_STRING; });

    std::vector<Item> items;
    for (const Atom t : targets) {
        // The text first, within the same budget: an owner sending it forever is given up on too.
        auto got = fetch(selection, t, deadline, budget.bytes_left());
        // Owners may list a form and still decline it; that one is skipped and the rest is kept.
        if (got.outcome == Fetch::Refused) continue;
        if (got.outcome == Fetch::Failed) {
            // After a failure the other forms fetched so far are given up and only the text
            // survives. If UTF8_STRING arrived and image/png then exceeds the budget, the snapshot
            // holds text alone.
            auto kept = text_of(items);
            voxlet_core::log::out("[clipboard] 旧{}内容没能完整保存({}),{}",
                                  s == kClipboard ? "剪贴板" : " PRIMARY 选区", got.why,
                                  kept ? "只保存其中的文本" : "其中没有文本,不保存");
            if (!kept) {
                why = got.why;
                return std::nullopt;
            }
            return content_of(text_items(std::move(*kept)));
        }
        // Must come before the data is moved into the item below, after which its size is no
        // longer reliable.
        budget.spend(got.prop.data.size());
        items.push_back(
            Item{t, got.prop.type, got.prop.format, std::make_shared<const std::string>(std::move(got.prop.data))});
    }
    // Reached when the owner listed nothing but non-content targets or refused every form.
    if (items.empty()) {
        why = "剪贴板中没有可保存的内容";
        return std::nullopt;
    }
    return content_of(items);
}

// Reads and deletes our read property; deleting is what asks an INCR sender for more.
X11Clipboard::Impl::Property X11Clipboard::Impl::take_property() {
    Property out;
    // Counted in 32-bit units, as XGetWindowProperty expects, whatever the property's format.
    long offset = 0;
    for (;;) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // Each round reads up to 1 << 20 units, 4 MiB. Deletion is left to the end, so an INCR
        // sender cannot write the next chunk while this one is still being read.
        if (XGetWindowProperty(dpy, reader, atoms.read_prop, offset, 1 << 20, False, AnyPropertyType, &type, &format,
                               &items, &after, &data) != Success) {
            break;
        }
        out.type = type;
        out.format = format;
        if (data) {
            // Format 32 items come back as longs.
            const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
            out.data.append(reinterpret_cast<const char*>(data), items * unit);
            XFree(data);
        }
        // Format 0 means the property does not exist; type then stays None and data empty.
        if (after == 0 || format == 0) break;
        // A full round of format 8 returns 4194304 items, and 4194304 * 8 / 32 advances the offset
        // by 1048576 units.
        offset += static_cast<long>(items * static_cast<unsigned long>(format) / 32);
    }
    XDeleteProperty(dpy, reader, atoms.read_prop);
    XFlush(dpy);
    return out;
}

}  // namespace dictova::platform::x11
