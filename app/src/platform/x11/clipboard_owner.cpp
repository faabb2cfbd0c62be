// Serving our content to other clients: TARGETS, each form we hold, large ones in INCR chunks.

#include "platform/x11/clipboard_impl.hpp"

#include <X11/Xatom.h>

#include <algorithm>

namespace dictova::platform::x11 {

using voxlet_core::Error;
using voxlet_core::Result;

// Serves our CLIPBOARD and PRIMARY content to other X clients. own() stores one shared item list
// with its server timestamp, dispatch() routes each event, and serve() checks ownership and time,
// lets answer() write the requested form into the requestor's property, then notifies it. Forms
// above kChunk wait in transfers, which next_chunk() advances whenever the requestor deletes the
// property. server_time() and hand_over() wait through wait_event(), which passes other events to
// dispatch(), so owned and transfers can change during those calls.
std::optional<std::string> to_latin1(const std::string& utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
            // The two low bits of the lead byte become the top bits of the result: C3 A9 gives
            // 0xC0 | 0x29 = 0xE9.
            out.push_back(static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F)));
            i += 2;
        } else {
            // One character above U+00FF refuses the whole text, so text_items() leaves STRING out
            // instead of offering a lossy form.
            return std::nullopt;
        }
    }
    return out;
}

// Xlib passes format 32 items as C longs, which are 8 bytes on 64-bit Linux, not 4. Buffer sizes
// must be divided by this to get the element count XChangeProperty expects.
std::size_t unit_size(int format) { return format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1; }

void X11Clipboard::Impl::dispatch(const XEvent& ev) {
    switch (ev.type) {
        case SelectionRequest: serve(ev.xselectionrequest); break;
        case SelectionClear:
            // Only the lost selection is dropped; the other stays served. Transfers under way hold
            // their own pointer to the data and carry on.
            if (auto s = sel_of(ev.xselectionclear.selection)) owned[*s].reset();
            break;
        case PropertyNotify:
            // Our own chunk writes also raise PropertyNotify, as PropertyNewValue; reacting to
            // those would send chunks before the requestor fetched the last one.
            if (ev.xproperty.state == PropertyDelete) next_chunk(ev.xproperty.window, ev.xproperty.atom);
            break;
        default: break;
    }
}

// Every request gets a SelectionNotify, even a refused one, whose property stays None; without it
// the requestor would wait for its own timeout.
void X11Clipboard::Impl::serve(const XSelectionRequestEvent& req) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = dpy;
    reply.xselection.requestor = req.requestor;
    reply.xselection.selection = req.selection;
    reply.xselection.target = req.target;
    reply.xselection.time = req.time;
    reply.xselection.property = None;
    // Clients from before ICCCM name no property: the target is used instead.
    const Atom prop = req.property == None ? req.target : req.property;
    const auto s = sel_of(req.selection);
    // A request stamped before our claim is meant for the previous owner: with since = 5000, time
    // 4990 is refused and 5000 accepted. CurrentTime carries no moment to compare, so it passes.
    const bool ours = s && owned[*s] && (req.time == CurrentTime || req.time >= owned[*s]->since);
    // The property is written before the notification is sent, because the requestor reads it as
    // soon as that arrives.
    if (ours && answer(*owned[*s], req.requestor, prop, req.target)) reply.xselection.property = prop;
    XSendEvent(dpy, req.requestor, False, NoEventMask, &reply);
    XFlush(dpy);
    const auto now = Clock::now();
    // Runs after the reply is flushed, and for refused requests and type lists too.
    fire_deferred([&](const Deferred& d) { return d.earliest <= now; });
    // Asking for the list of types is not taking the content: a target that restores the old
    // clipboard between the two would receive the old one.
    if (reply.xselection.property != None && req.target != atoms.targets && req.target != atoms.timestamp) {
        // A large form counts as taken once its INCR announcement is accepted, before the chunks
        // are fetched.
        taken_at = now;
        fire_waiters(now);
    }
}

// Returns true once something was written to prop; on false, serve() refuses the request and
// answer_each() marks the pair None.
bool X11Clipboard::Impl::answer(const Owned& ours, Window requestor, Atom prop, Atom target) {
    if (target == atoms.targets) {
        std::vector<Atom> offered = {atoms.targets, atoms.timestamp};
        for (const auto& item : *ours.items) {
            // A target held twice is listed once; the loop at the end likewise sends the first
            // match.
            if (std::find(offered.begin(), offered.end(), item.target) == offered.end()) offered.push_back(item.target);
        }
        XChangeProperty(dpy, requestor, prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered.data()), static_cast<int>(offered.size()));
        return true;
    }
    if (target == atoms.multiple) return answer_each(ours, requestor, prop);
    if (target == atoms.timestamp) {
        const long t = static_cast<long>(ours.since);
        XChangeProperty(dpy, requestor, prop, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&t), 1);
        return true;
    }
    // Only exact targets match. Nothing is converted on request, so each form offered must already
    // be an item of its own.
    for (const auto& item : *ours.items) {
        if (item.target == target) {
            send(requestor, prop, item);
            return true;
        }
    }
    return false;
}

bool X11Clipboard::Impl::answer_each(const Owned& ours, Window requestor, Atom prop) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so at most 4096 atoms (2048 pairs) are read. The list is not
    // deleted, as it is written back below.
    if (XGetWindowProperty(dpy, requestor, prop, 0, 4096, False, AnyPropertyType, &type, &format, &n, &after, &data) !=
            Success ||
        !data) {
        return false;
    }
    std::vector<Atom> pairs;
    if (format == 32) pairs.assign(reinterpret_cast<const Atom*>(data), reinterpret_cast<const Atom*>(data) + n);
    XFree(data);
    if (pairs.size() < 2) return false;
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
        // Refusing a nested MULTIPLE keeps answer() and answer_each() from recursing into each
        // other. With only text held, [UTF8_STRING, A, image/png, B] comes back as [UTF8_STRING,
        // A, image/png, None].
        if (pairs[i] == atoms.multiple || !answer(ours, requestor, pairs[i + 1], pairs[i])) pairs[i + 1] = None;
    }
    XChangeProperty(dpy, requestor, prop, atoms.atom_pair, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
    return true;
}

// Gives false when we hold no CLIPBOARD content, true once the manager confirms, and an error when
// there is no manager, no reply or a refusal.
Result<bool> X11Clipboard::Impl::hand_over() {
    if (!owned[kClipboard]) return false;
    if (XGetSelectionOwner(dpy, atoms.clipboard_manager) == None) return Error("桌面没有运行剪贴板管理器");
    // The forms to keep: all of ours.
    std::vector<Atom> keep;
    // The targets are copied before server_time() waits, since a SelectionClear handled during
    // that wait would empty owned[kClipboard].
    for (const auto& item : *owned[kClipboard]->items) keep.push_back(item.target);
    XChangeProperty(dpy, win, atoms.save_prop, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(keep.data()), static_cast<int>(keep.size()));
    // save_prop carries the list to the manager and is also named as the place for its reply, so
    // it must be filled before this request.
    XConvertSelection(dpy, atoms.clipboard_manager, atoms.save_targets, atoms.save_prop, win, server_time());
    XFlush(dpy);
    // Meanwhile the manager's requests for our content are served.
    auto ev = wait_event(
        [&](const XEvent& e) {
            return e.type == SelectionNotify && e.xselection.requestor == win &&
                   e.xselection.selection == atoms.clipboard_manager;
        },
        kHandOverLimit);
    XDeleteProperty(dpy, win, atoms.save_prop);
    if (!ev) return Error("剪贴板管理器没有答复");
    if (ev->xselection.property == None) return Error("剪贴板管理器没有接收");
    return true;
}

// Up to and including kChunk bytes the form goes out in one write. Beyond that, property events
// are selected on the requestor before INCR is announced, so that its first deletion cannot be
// missed.
void X11Clipboard::Impl::send(Window requestor, Atom prop, const Item& item) {
    const std::size_t unit = unit_size(item.format);
    if (item.data->size() <= kChunk) {
        XChangeProperty(dpy, requestor, prop, item.type, item.format, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(item.data->data()),
                        static_cast<int>(item.data->size() / unit));
        return;
    }
    // Large: announce INCR; each time the requestor deletes the property, the next chunk.
    XSelectInput(dpy, requestor, PropertyChangeMask);
    // The announced size counts format / 8 bytes per element, not the buffer's: 80000 longs fill
    // 640000 bytes where a long has 8, but are announced as 320000.
    const long size = static_cast<long>(item.data->size() / unit * static_cast<std::size_t>(item.format / 8));
    XChangeProperty(dpy, requestor, prop, atoms.incr, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    // next_chunk() finds a transfer by window and property, so a leftover with the same pair would
    // be continued in place of the new one.
    std::erase_if(transfers, [&](const Transfer& t) { return t.requestor == requestor && t.property == prop; });
    // The offset starts at 0 because INCR itself carries no content; the shared data outlives a
    // later own().
    transfers.push_back({requestor, prop, item.type, item.format, item.data, 0, Clock::now()});
}

void X11Clipboard::Impl::next_chunk(Window requestor, Atom prop) {
    auto it = std::find_if(transfers.begin(), transfers.end(),
                           [&](const Transfer& t) { return t.requestor == requestor && t.property == prop; });
    // Deletions that belong to no transfer, such as a requestor removing a small form it has read,
    // end here.
    if (it == transfers.end()) return;
    const std::size_t unit = unit_size(it->format);
    // For 150000 bytes successive calls send 65536, 65536, 18928 and then 0. kChunk is a multiple
    // of every unit size, so no element is split.
    const std::size_t n = std::min(kChunk, it->data->size() - it->offset);
    XChangeProperty(dpy, requestor, prop, it->type, it->format, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data->data() + it->offset), static_cast<int>(n / unit));
    it->offset += n;
    it->last_step = Clock::now();
    if (n == 0) {
        // The empty chunk ends the transfer.
        transfers.erase(it);
        // The event mask covers the whole window, and one requestor can have several transfers,
        // for instance through MULTIPLE; it is cleared only after the last.
        const bool more = std::any_of(transfers.begin(), transfers.end(),
                                      [&](const Transfer& t) { return t.requestor == requestor; });
        if (!more) XSelectInput(dpy, requestor, NoEventMask);
    }
    XFlush(dpy);
}

// A server timestamp, from a no-op change to our own window (ICCCM: never claim at CurrentTime).
Time X11Clipboard::Impl::server_time() {
    // Appending nothing leaves the property as it is, yet the server still reports a
    // PropertyNotify carrying its time. make_window() selected those events on win.
    XChangeProperty(dpy, win, atoms.stamp_prop, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    XFlush(dpy);
    auto ev = wait_event(
        [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == win && e.xproperty.atom == atoms.stamp_prop;
        },
        kReplyLimit);
    return ev ? ev->xproperty.time : CurrentTime;
}

// The first three items share one string; only the ISO 8859-1 form has its own buffer.
std::vector<X11Clipboard::Impl::Item> X11Clipboard::Impl::text_items(std::string utf8) {
    auto text = std::make_shared<const std::string>(std::move(utf8));
    // The order of the offer: UTF-8 first, ISO 8859-1 last and only where every character fits.
    std::vector<Item> items = {
        {atoms.utf8, atoms.utf8, 8, text},
        {atoms.mime_utf8, atoms.mime_utf8, 8, text},
        {atoms.text, atoms.utf8, 8, text},
    };
    // Converted once per write, not per request.
    if (auto latin1 = to_latin1(*text)) {
        items.push_back({XA_STRING, XA_STRING, 8, std::make_shared<const std::string>(std::move(*latin1))});
    }
    return items;
}

// Interns the names into this server's atoms and copies the bytes, so the content passed in stays
// independent. Format 32 data must be laid out as longs, as take_property() delivers it.
std::vector<X11Clipboard::Impl::Item> X11Clipboard::Impl::items_of(const ClipboardContent& content) {
    std::vector<Item> items;
    items.reserve(content.size());
    for (const auto& c : content) {
        items.push_back({intern(dpy, c.target.c_str()), intern(dpy, c.type.c_str()), c.format,
                         std::make_shared<const std::string>(c.data)});
    }
    return items;
}

// The reverse of items_of(): names replace atoms, whose numbers mean nothing outside this server's
// session.
ClipboardContent X11Clipboard::Impl::content_of(const std::vector<Item>& items) {
    auto name = [&](Atom a) {
        char* n = XGetAtomName(dpy, a);
        std::string out = n ? n : "";
        if (n) XFree(n);
        return out;
    };
    ClipboardContent content;
    content.reserve(items.size());
    for (const auto& i : items) content.push_back({name(i.target), name(i.type), i.format, *i.data});
    return content;
}

Result<void> X11Clipboard::Impl::own(std::vector<Item> items, std::initializer_list<Sel> which) {
    // One timestamp serves all selections and is also stored as since, so serve() and TIMESTAMP
    // agree with the actual claim.
    const Time t = server_time();
    auto shared = std::make_shared<const std::vector<Item>>(std::move(items));
    for (const Sel s : which) {
        XSetSelectionOwner(dpy, selection_atom(s), win, t);
        // XSetSelectionOwner reports no outcome and the server ignores an outdated claim, so
        // ownership is asked back before owned is filled. If a later selection fails, earlier ones
        // stay ours with the new items.
        if (XGetSelectionOwner(dpy, selection_atom(s)) != win) {
            return Error(s == kClipboard ? "未能取得 CLIPBOARD 选区的所有权" : "未能取得 PRIMARY 选区的所有权");
        }
        owned[s] = Owned{shared, t};
    }
    taken_at.reset();
    return voxlet_core::ok();
}

}  // namespace dictova::platform::x11
