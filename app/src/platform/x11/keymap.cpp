/*
 * Searches a client-side copy of the server's XKB map for key codes. load() fetches the copy and
 * the searches run on it without a round trip, so a later layout change is seen only after another
 * load(). Returning 0 for "not found" is unambiguous because X key codes start at 8.
 * active_group() supplies the group number find_unshifted() expects.
 */
#include "platform/x11/keymap.hpp"

namespace dictova::platform::x11 {
namespace {

// The group a key really uses when the keyboard is in `group`: keys with fewer groups wrap,
// clamp or redirect as their own setting says.
int effective_group(XkbDescPtr d, KeyCode kc, int group) {
    const int n = XkbKeyNumGroups(d, kc);
    // A key without groups has nothing to look up; leaving here also keeps the modulo below from
    // dividing by zero.
    if (n <= 0) return -1;
    if (group < n) return group;
    const unsigned char info = XkbKeyGroupInfo(d, kc);
    switch (XkbOutOfRangeGroupAction(info)) {
        // With n = 2 and group = 2, clamping gives 1 while the default wrap gives 2 % 2 = 0.
        case XkbClampIntoRange: return n - 1;
        case XkbRedirectIntoRange: {
            const int g = XkbOutOfRangeGroupNumber(info);
            return g < n ? g : 0;
        }
        default: return group % n;
    }
}

}  // namespace

bool has_xkb(Display* dpy) {
    int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    return XkbQueryExtension(dpy, &opcode, &event, &error, &major, &minor);
}

voxlet_core::Result<Keymap> Keymap::load(Display* dpy) {
    XkbDescPtr d = XkbGetMap(dpy, XkbKeySymsMask | XkbKeyTypesMask, XkbUseCoreKbd);
    if (!d || !d->map) {
        // No Keymap owns the description yet, so it must be freed by hand.
        if (d) XkbFreeKeyboard(d, 0, True);
        return voxlet_core::Error("读取键盘映射失败(XkbGetMap)");
    }
    Keymap k;
    k.desc_.reset(d);
    return k;
}

KeyCode Keymap::find(KeySym sym) const {
    XkbDescPtr d = desc_.get();
    for (int kc = d->min_key_code; kc <= d->max_key_code; ++kc) {
        const int groups = XkbKeyNumGroups(d, kc);
        const int width = XkbKeyGroupsWidth(d, kc);
        for (int g = 0; g < groups; ++g) {
            for (int level = 0; level < width; ++level) {
                // The lowest key code wins, even if it yields the symbol only with Shift or in an
                // inactive group.
                if (XkbKeySymEntry(d, kc, level, g) == sym) return static_cast<KeyCode>(kc);
            }
        }
    }
    return 0;
}

KeyCode Keymap::find_unshifted(KeySym sym, int group) const {
    XkbDescPtr d = desc_.get();
    for (int kc = d->min_key_code; kc <= d->max_key_code; ++kc) {
        const int g = effective_group(d, static_cast<KeyCode>(kc), group);
        if (g < 0 || XkbKeyGroupsWidth(d, kc) < 1) continue;
        if (XkbKeySymEntry(d, kc, 0, g) == sym) return static_cast<KeyCode>(kc);
    }
    return 0;
}

KeyCode Keymap::unused() const {
    XkbDescPtr d = desc_.get();
    for (int kc = d->max_key_code; kc >= d->min_key_code; --kc) {
        const KeySym* syms = XkbKeySymsPtr(d, kc);
        const int n = XkbKeyNumSyms(d, kc);
        bool empty = true;
        // A key with no symbol entries skips this loop and counts as empty too.
        for (int i = 0; i < n && empty; ++i) empty = syms[i] == NoSymbol;
        if (empty) return static_cast<KeyCode>(kc);
    }
    return 0;
}

int active_group(Display* dpy) {
    XkbStateRec st{};
    if (XkbGetState(dpy, XkbUseCoreKbd, &st) != Success) return 0;
    return st.group;
}

}  // namespace dictova::platform::x11
