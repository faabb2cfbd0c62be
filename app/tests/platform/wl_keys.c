/* Presses keys in a wlroots or KDE Plasma session as a person's keyboard would, through a virtual
 * keyboard of its own with the default XKB keymap (or KWin's fake input, where a desktop entry grants
 * it): the compositor sees them, matches its bindings against them and sends the rest to the focused
 * window. Tests only.
 *   dictova_wl_keys KEYSYM[:MS]...   each key down, 60 ms (or MS), up, 150 ms; exit 0 when all were sent */

#include "fake-input-client-protocol.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <sys/mman.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// Filled in by on_global during the first round trip in main and null until then. A null
// afterwards means the compositor did not announce that interface in a usable version.
static struct wl_seat* seat;
static struct zwp_virtual_keyboard_manager_v1* manager;
static struct org_kde_kwin_fake_input* fake_input;

// Runs once for each global the compositor announces. The first seat wins, so a second one does
// not replace it.
static void on_global(void* data, struct wl_registry* registry, uint32_t name, const char* interface,
                      uint32_t version) {
    (void)data;
    if (strcmp(interface, wl_seat_interface.name) == 0 && !seat) {
        seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
    } else if (strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
        manager = wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1);
    } else if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4) {
        // Version 4 is the first with the keyboard_key request that press_through_kwin sends, so
        // an older fake input is passed over.
        fake_input = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4);
    }
}
// Does nothing, but must exist: libwayland aborts when an event arrives for a null listener entry.
static void on_global_remove(void* data, struct wl_registry* registry, uint32_t name) {
    (void)data;
    (void)registry;
    (void)name;
}
static const struct wl_registry_listener kRegistry = {on_global, on_global_remove};

// Carries the wanted symbol into find and the keycode out of it; found stays 0 when no key
// matches.
struct Lookup {
    xkb_keysym_t sym;
    xkb_keycode_t found;
};
// Called for each key of the keymap, which cannot be left early, so once a key is found the later
// calls return at once and the first match stays. Only the first layout's unshifted level is
// searched: on a US layout "a" is found, but "A" is not.
static void find(struct xkb_keymap* map, xkb_keycode_t code, void* data) {
    struct Lookup* l = data;
    const xkb_keysym_t* syms;
    if (l->found) return;
    int n = xkb_keymap_key_get_syms_by_level(map, code, 0, 0, &syms);
    for (int i = 0; i < n; i++)
        if (syms[i] == l->sym) l->found = code;
}

// Milliseconds on the monotonic clock: 12 s and 345000000 ns give 12345. The cast wraps after
// about 49 days, which is fine for event times that are compared by difference.
static uint32_t now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint32_t)(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

// The protocol carries modifiers in a request separate from the keys, so the local XKB state is
// serialized and sent after each key change.
static void send_mods(struct zwp_virtual_keyboard_v1* kb, struct xkb_state* state) {
    zwp_virtual_keyboard_v1_modifiers(kb, xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED),
                                      xkb_state_serialize_mods(state, XKB_STATE_MODS_LATCHED),
                                      xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED),
                                      xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE));
}

/* How long ARG's key stays down: ":MS" after the key name, else 60 ms. */
static unsigned held_ms(const char* arg) {
    const char* colon = strchr(arg, ':');
    // "F9:500" gives 500 and "F9" gives 60; a colon with no number after it gives 0, a release
    // with no hold.
    return colon ? (unsigned)strtoul(colon + 1, NULL, 10) : 60;
}

// Returns the XKB keycode, or 0 after printing an error, so callers must check for 0 before
// subtracting 8.
static xkb_keycode_t key_for(struct xkb_keymap* keymap, const char* arg) {
    char name[64];
    // Copies only what stands before the colon: "Control_R:200" becomes the nine characters
    // "Control_R".
    snprintf(name, sizeof name, "%.*s", (int)strcspn(arg, ":"), arg);
    struct Lookup l = {xkb_keysym_from_name(name, XKB_KEYSYM_NO_FLAGS), 0};
    if (l.sym != XKB_KEY_NoSymbol) xkb_keymap_key_for_each(keymap, find, &l);
    if (!l.found) fprintf(stderr, "wl_keys: no key produces %s\n", name);
    return l.found;
}

/* KWin reads fake keys through its own keymap, the default one here. */
static int press_through_kwin(struct wl_display* display, struct wl_registry* registry, int argc, char** argv) {
    // Has to come before the first key, because KWin takes fake input only from a client that has
    // introduced itself.
    org_kde_kwin_fake_input_authenticate(fake_input, "dictova_wl_keys", "test key presses");
    struct xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    struct xkb_keymap* keymap = xkb_keymap_new_from_names(ctx, NULL, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) {
        fprintf(stderr, "wl_keys: no XKB keymap\n");
        return 1;
    }
    wl_display_roundtrip(display);
    int status = 0;
    for (int i = 1; i < argc && status == 0; i++) {
        xkb_keycode_t code = key_for(keymap, argv[i]);
        if (!code) {
            status = 1;
            break;
        }
        for (int down = 1; down >= 0; down--) {
            // XKB keycodes are the kernel's evdev codes plus 8, and the request takes the evdev
            // one: Escape is 9 in XKB and 1 here.
            org_kde_kwin_fake_input_keyboard_key(fake_input, code - 8, down ? 1 : 0);
            // Waits until the compositor has handled the event, so the hold time below starts from
            // there. On failure the break leaves only the inner loop; status ends the outer one.
            if (wl_display_roundtrip(display) < 0) {
                fprintf(stderr, "wl_keys: the compositor closed the connection\n");
                status = 1;
                break;
            }
            usleep((down ? held_ms(argv[i]) : 150) * 1000);
        }
    }
    org_kde_kwin_fake_input_destroy(fake_input);
    wl_display_roundtrip(display);
    wl_seat_destroy(seat);
    wl_registry_destroy(registry);
    xkb_keymap_unref(keymap);
    xkb_context_unref(ctx);
    wl_display_disconnect(display);
    return status;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s KEYSYM...\n", argv[0]);
        return 2;
    }
    struct wl_display* display = wl_display_connect(NULL);
    if (!display) {
        fprintf(stderr, "wl_keys: no Wayland display\n");
        return 1;
    }
    struct wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &kRegistry, NULL);
    // The globals are announced during this round trip, so the check below must come after it.
    wl_display_roundtrip(display);
    if (!seat || (!manager && !fake_input)) {
        fprintf(stderr, "wl_keys: the compositor offers no virtual keyboard\n");
        return 1;
    }
    // The virtual keyboard is preferred when both interfaces are offered.
    if (!manager) return press_through_kwin(display, registry, argc, argv);
    struct xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    struct xkb_keymap* keymap = xkb_keymap_new_from_names(ctx, NULL, XKB_KEYMAP_COMPILE_NO_FLAGS);
    struct xkb_state* state = keymap ? xkb_state_new(keymap) : NULL;
    if (!state) {
        fprintf(stderr, "wl_keys: no XKB keymap\n");
        return 1;
    }
    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    // The size includes the terminating null, as the keymap format expects a null-terminated
    // string.
    size_t size = strlen(text) + 1;
    int fd = memfd_create("wl-keys-keymap", MFD_CLOEXEC);
    if (fd < 0 || write(fd, text, size) != (ssize_t)size) {
        fprintf(stderr, "wl_keys: cannot hand over the keymap\n");
        return 1;
    }
    struct zwp_virtual_keyboard_v1* kb = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, seat);
    // The keymap must be sent before any key, or the compositor answers with a protocol error.
    zwp_virtual_keyboard_v1_keymap(kb, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, (uint32_t)fd, (uint32_t)size);
    wl_display_roundtrip(display);
    usleep(200 * 1000);  // the compositor and the focused window take in the new keyboard

    for (int i = 1; i < argc; i++) {
        xkb_keycode_t code = key_for(keymap, argv[i]);
        if (!code) return 1;
        // Each key is released before the next argument is pressed, so "Shift_L a" types a plain
        // "a", not a chord.
        for (int down = 1; down >= 0; down--) {
            zwp_virtual_keyboard_v1_key(kb, now_ms(), code - 8,
                                        down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
            // The local state takes the XKB code, without the subtraction. Pressing Shift_L sets
            // the Shift bit that send_mods then reports, and its release clears it again.
            xkb_state_update_key(state, code, down ? XKB_KEY_DOWN : XKB_KEY_UP);
            send_mods(kb, state);
            if (wl_display_roundtrip(display) < 0) {
                fprintf(stderr, "wl_keys: the compositor closed the connection\n");
                return 1;
            }
            usleep((down ? held_ms(argv[i]) : 150) * 1000);
        }
    }
    zwp_virtual_keyboard_v1_destroy(kb);
    // Flushes the destroy request, so the compositor drops the keyboard before the connection
    // closes.
    wl_display_roundtrip(display);
    zwp_virtual_keyboard_manager_v1_destroy(manager);
    wl_seat_destroy(seat);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    close(fd);
    free(text);
    xkb_state_unref(state);
    xkb_keymap_unref(keymap);
    xkb_context_unref(ctx);
    return 0;
}
