// Reading another owner's content: its text, whole or in INCR chunks; a snapshot of a selection.

#include "platform/x11/clipboard_impl.hpp"

#include <X11/Xatom.h>

namespace dictova::platform::x11 {

using voxlet_core::Error;
using voxlet_core::Result;

std::string latin1_to_utf8(const std::string& latin1) {
    std::string out;
    out.reserve(latin1.size());
    for (const char ch : latin1) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

namespace {

std::optional<std::string> utf8_of(const std::vector<X11Clipboard::Impl::Item>& items, Atom utf8) {
    for (const auto& i : items) {
        if (i.target == utf8 && i.format == 8) return *i.data;
    }
    return std::nullopt;
}

}  // namespace

Result<std::string> X11Clipboard::Impl::read(Sel s) {
    const Atom selection = selection_atom(s);
    if (owned[s]) {
        if (auto text = utf8_of(*owned[s]->items, atoms.utf8)) return std::move(*text);
        return Error("剪贴板中没有文本");
    }
    if (XGetSelectionOwner(dpy, selection) == None) {
        return Error(s == kClipboard ? "剪贴板为空(CLIPBOARD 选区没有所有者)" : "PRIMARY 选区没有所有者");
    }
    for (const Atom target : {atoms.utf8, XA_STRING}) {
        XDeleteProperty(dpy, win, atoms.read_prop);
        XConvertSelection(dpy, selection, target, atoms.read_prop, win, CurrentTime);
        XFlush(dpy);
        auto ev = wait_event(
            [&](const XEvent& e) {
                return e.type == SelectionNotify && e.xselection.requestor == win &&
                       e.xselection.selection == selection && e.xselection.target == target;
            },
            kReplyLimit);
        if (!ev) return Error("剪贴板所有者没有应答");
        if (ev->xselection.property == None) continue;  // refused this target
        auto prop = take_property();
        if (prop.type == atoms.incr) {
            auto whole = read_incremental();
            if (!whole) return std::move(whole).error();
            prop.data = std::move(*whole);
        } else if (prop.type == None) {
            return Error("剪贴板所有者没有写入内容");
        }
        return target == XA_STRING ? latin1_to_utf8(prop.data) : std::move(prop.data);
    }
    return Error("剪贴板中没有文本");
}

ClipboardSnapshot X11Clipboard::Impl::snapshot() {
    ClipboardSnapshot snap;
    std::string why_not_primary;
    snap.clipboard = snapshot_of(kClipboard, snap.clipboard_missing);
    snap.primary = snapshot_of(kPrimary, why_not_primary);
    return snap;
}

std::optional<ClipboardContent> X11Clipboard::Impl::snapshot_of(Sel s, std::string& why) {
    if (owned[s]) return content_of(*owned[s]->items);
    auto text = read(s);
    if (!text) {
        why = text.error().chain();
        return std::nullopt;
    }
    return content_of(text_items(std::move(*text)));
}

Result<std::string> X11Clipboard::Impl::read_incremental() {
    std::string whole;
    for (;;) {
        auto ev = wait_event(
            [&](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.window == win &&
                       e.xproperty.atom == atoms.read_prop && e.xproperty.state == PropertyNewValue;
            },
            kReplyLimit);
        if (!ev) return Error("剪贴板分段传输中断");
        auto chunk = take_property();
        if (chunk.data.empty()) return whole;
        whole += chunk.data;
    }
}

// Reads and deletes our read property; deleting is what asks an INCR sender for more.
X11Clipboard::Impl::Property X11Clipboard::Impl::take_property() {
    Property out;
    long offset = 0;
    for (;;) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy, win, atoms.read_prop, offset, 1 << 20, False, AnyPropertyType, &type, &format,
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
        if (after == 0 || format == 0) break;
        offset += static_cast<long>(items * static_cast<unsigned long>(format) / 32);
    }
    XDeleteProperty(dpy, win, atoms.read_prop);
    XFlush(dpy);
    return out;
}

}  // namespace dictova::platform::x11
