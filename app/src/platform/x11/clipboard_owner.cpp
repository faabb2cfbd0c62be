// Serving our text to other clients: TARGETS, the text types, large texts in INCR chunks.

#include "platform/x11/clipboard_impl.hpp"

#include <X11/Xatom.h>

#include <algorithm>

namespace dictova::platform::x11 {

using voxlet_core::Error;
using voxlet_core::Result;

std::optional<std::string> to_latin1(const std::string& utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
            out.push_back(static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F)));
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

void X11Clipboard::Impl::dispatch(const XEvent& ev) {
    switch (ev.type) {
        case SelectionRequest: serve(ev.xselectionrequest); break;
        case SelectionClear:
            if (ev.xselectionclear.selection == atoms.clipboard) owned.reset();
            break;
        case PropertyNotify:
            if (ev.xproperty.state == PropertyDelete) next_chunk(ev.xproperty.window, ev.xproperty.atom);
            break;
        default: break;
    }
}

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
    const bool ours = req.selection == atoms.clipboard && owned &&
                      (req.time == CurrentTime || req.time >= owned->since);
    if (ours && answer(req.requestor, prop, req.target)) reply.xselection.property = prop;
    XSendEvent(dpy, req.requestor, False, NoEventMask, &reply);
    XFlush(dpy);
    const auto now = Clock::now();
    fire_deferred([&](const Deferred& d) { return d.earliest <= now; });
    // Asking for the list of types is not taking the content: a target that restores the old
    // clipboard between the two would receive the old one.
    if (reply.xselection.property != None && req.target != atoms.targets && req.target != atoms.timestamp) {
        taken_at = now;
        fire_waiters(now);
    }
}

bool X11Clipboard::Impl::answer(Window requestor, Atom prop, Atom target) {
    if (target == atoms.targets) {
        std::vector<Atom> offered = {atoms.targets, atoms.timestamp, atoms.utf8, atoms.mime_utf8, atoms.text};
        if (owned->latin1) offered.push_back(XA_STRING);
        XChangeProperty(dpy, requestor, prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered.data()), static_cast<int>(offered.size()));
        return true;
    }
    if (target == atoms.timestamp) {
        const long t = static_cast<long>(owned->since);
        XChangeProperty(dpy, requestor, prop, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&t), 1);
        return true;
    }
    if (target == atoms.utf8 || target == atoms.mime_utf8 || target == atoms.text) {
        send(requestor, prop, target == atoms.text ? atoms.utf8 : target, owned->text);
        return true;
    }
    if (target == XA_STRING && owned->latin1) {
        send(requestor, prop, XA_STRING, owned->latin1);
        return true;
    }
    return false;
}

void X11Clipboard::Impl::send(Window requestor, Atom prop, Atom type, std::shared_ptr<const std::string> data) {
    if (data->size() <= kChunk) {
        XChangeProperty(dpy, requestor, prop, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
        return;
    }
    // Large text: announce INCR; each time the requestor deletes the property, the next chunk.
    XSelectInput(dpy, requestor, PropertyChangeMask);
    const long size = static_cast<long>(data->size());
    XChangeProperty(dpy, requestor, prop, atoms.incr, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    std::erase_if(transfers, [&](const Transfer& t) { return t.requestor == requestor && t.property == prop; });
    transfers.push_back({requestor, prop, type, std::move(data), 0, Clock::now()});
}

void X11Clipboard::Impl::next_chunk(Window requestor, Atom prop) {
    auto it = std::find_if(transfers.begin(), transfers.end(),
                           [&](const Transfer& t) { return t.requestor == requestor && t.property == prop; });
    if (it == transfers.end()) return;
    const std::size_t n = std::min(kChunk, it->data->size() - it->offset);
    XChangeProperty(dpy, requestor, prop, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data->data() + it->offset), static_cast<int>(n));
    it->offset += n;
    it->last_step = Clock::now();
    if (n == 0) {
        // The empty chunk ends the transfer.
        transfers.erase(it);
        const bool more = std::any_of(transfers.begin(), transfers.end(),
                                      [&](const Transfer& t) { return t.requestor == requestor; });
        if (!more) XSelectInput(dpy, requestor, NoEventMask);
    }
    XFlush(dpy);
}

// A server timestamp, from a no-op change to our own window (ICCCM: never claim at CurrentTime).
Time X11Clipboard::Impl::server_time() {
    XChangeProperty(dpy, win, atoms.stamp_prop, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    XFlush(dpy);
    auto ev = wait_event(
        [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == win && e.xproperty.atom == atoms.stamp_prop;
        },
        kReplyLimit);
    return ev ? ev->xproperty.time : CurrentTime;
}

Result<void> X11Clipboard::Impl::write(std::string text) {
    const Time t = server_time();
    XSetSelectionOwner(dpy, atoms.clipboard, win, t);
    if (XGetSelectionOwner(dpy, atoms.clipboard) != win) return Error("未能取得 CLIPBOARD 选区的所有权");
    std::shared_ptr<const std::string> latin1;
    if (auto l = to_latin1(text)) latin1 = std::make_shared<const std::string>(std::move(*l));
    owned = Owned{std::make_shared<const std::string>(std::move(text)), std::move(latin1), t};
    taken_at.reset();
    return voxlet_core::ok();
}

}  // namespace dictova::platform::x11
