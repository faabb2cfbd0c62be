/* Owns the Wayland clipboard through the data-control protocol as an ordinary or a misbehaving
 * program might, without a window or focus. Tests only.
 *   dictova_wl_clipboard_owner TEXT [stall|big:N|slow:MS]...
 * Offers TEXT as text/plain;charset=utf-8 and, per further argument, one more type:
 *   stall   application/x-stall-<i>, whose pipe is taken and never written to nor closed
 *   big:N   application/x-big-<i>, N bytes
 *   slow:MS application/x-slow-<i>, "late" after MS ms (the owner answers nothing else meanwhile)
 * Prints "ready" once the selection is set, "sent <type>" after each answer, and runs until killed.
 *   dictova_wl_clipboard_owner --hoard N
 * Instead asks N times for the clipboard's text and never reads any answer; prints "asked N". */

#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <fcntl.h>
#include <signal.h>
#include <wayland-client.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static struct wl_seat* seat;
static struct zwlr_data_control_manager_v1* manager;
static char** args;
static int count;

static void on_global(void* data, struct wl_registry* registry, uint32_t name, const char* interface,
                      uint32_t version) {
    (void)data;
    (void)version;
    if (strcmp(interface, wl_seat_interface.name) == 0 && !seat) {
        seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
    } else if (strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
        manager = wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1);
    }
}
static void on_global_remove(void* data, struct wl_registry* registry, uint32_t name) {
    (void)data;
    (void)registry;
    (void)name;
}
static const struct wl_registry_listener kRegistry = {on_global, on_global_remove};

static void write_all(int fd, const char* bytes, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, bytes, n);
        if (w <= 0) return;
        bytes += w;
        n -= (size_t)w;
    }
}

static void on_send(void* data, struct zwlr_data_control_source_v1* source, const char* type, int32_t fd) {
    (void)data;
    (void)source;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (strcmp(type, "text/plain;charset=utf-8") == 0) {
        write_all(fd, args[0], strlen(args[0]));
    } else if (strncmp(type, "application/x-stall-", 20) == 0) {
        return; /* kept open, never answered */
    } else if (strncmp(type, "application/x-big-", 18) == 0) {
        int i = atoi(type + 18);
        size_t n = strtoul(args[i] + 4, NULL, 10);
        char chunk[65536];
        memset(chunk, 'b', sizeof chunk);
        while (n > 0) {
            size_t part = n < sizeof chunk ? n : sizeof chunk;
            ssize_t w = write(fd, chunk, part);
            if (w <= 0) break;
            n -= (size_t)w;
        }
    } else if (strncmp(type, "application/x-slow-", 19) == 0) {
        int i = atoi(type + 19);
        usleep((useconds_t)atoi(args[i] + 5) * 1000);
        write_all(fd, "late", 4);
    }
    close(fd);
    printf("sent %s\n", type);
    fflush(stdout);
}
static void on_cancelled(void* data, struct zwlr_data_control_source_v1* source) {
    (void)data;
    (void)source;
    exit(0);
}
static const struct zwlr_data_control_source_v1_listener kSource = {on_send, on_cancelled};

static struct zwlr_data_control_offer_v1* selection;
static void on_offer(void* data, struct zwlr_data_control_v1* control, struct zwlr_data_control_offer_v1* offer) {
    (void)data;
    (void)control;
    (void)offer;
}
static void on_selection(void* data, struct zwlr_data_control_v1* control, struct zwlr_data_control_offer_v1* offer) {
    (void)data;
    (void)control;
    selection = offer;
}
static void on_finished(void* data, struct zwlr_data_control_v1* control) {
    (void)data;
    (void)control;
}
static const struct zwlr_data_control_v1_listener kControl = {on_offer, on_selection, on_finished};

/* A reader that asks and never reads: each answer's pipe stays full. */
static int hoard(struct wl_display* display, int n) {
    struct zwlr_data_control_v1* control = zwlr_data_control_manager_v1_get_data_control(manager, seat);
    zwlr_data_control_v1_add_listener(control, &kControl, NULL);
    wl_display_roundtrip(display);
    if (!selection) {
        fprintf(stderr, "wl_clipboard_owner: the clipboard is empty\n");
        return 1;
    }
    for (int i = 0; i < n; ++i) {
        int fds[2];
        if (pipe(fds) != 0) return 1;
        zwlr_data_control_offer_v1_receive(selection, "text/plain;charset=utf-8", fds[1]);
        close(fds[1]);
    }
    wl_display_roundtrip(display);
    printf("asked %d\n", n);
    fflush(stdout);
    while (wl_display_dispatch(display) >= 0) {
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: dictova_wl_clipboard_owner TEXT [stall|big:N|slow:MS]...\n");
        return 2;
    }
    args = argv + 1;
    count = argc - 1;
    signal(SIGPIPE, SIG_IGN); /* a reader that gives up closes its end */
    struct wl_display* display = wl_display_connect(NULL);
    if (!display) {
        fprintf(stderr, "wl_clipboard_owner: no Wayland display\n");
        return 1;
    }
    struct wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &kRegistry, NULL);
    wl_display_roundtrip(display);
    if (!seat || !manager) {
        fprintf(stderr, "wl_clipboard_owner: the compositor offers no seat or no data control\n");
        return 1;
    }
    if (strcmp(args[0], "--hoard") == 0) return hoard(display, count > 1 ? atoi(args[1]) : 1);
    struct zwlr_data_control_source_v1* source = zwlr_data_control_manager_v1_create_data_source(manager);
    zwlr_data_control_source_v1_add_listener(source, &kSource, NULL);
    zwlr_data_control_source_v1_offer(source, "text/plain;charset=utf-8");
    for (int i = 1; i < count; ++i) {
        char type[64];
        if (strcmp(args[i], "stall") == 0) {
            snprintf(type, sizeof type, "application/x-stall-%d", i);
        } else if (strncmp(args[i], "big:", 4) == 0) {
            snprintf(type, sizeof type, "application/x-big-%d", i);
        } else if (strncmp(args[i], "slow:", 5) == 0) {
            snprintf(type, sizeof type, "application/x-slow-%d", i);
        } else {
            fprintf(stderr, "wl_clipboard_owner: unknown type %s\n", args[i]);
            return 2;
        }
        zwlr_data_control_source_v1_offer(source, type);
    }
    struct zwlr_data_control_v1* control = zwlr_data_control_manager_v1_get_data_control(manager, seat);
    zwlr_data_control_v1_set_selection(control, source);
    wl_display_roundtrip(display);
    printf("ready\n");
    fflush(stdout);
    while (wl_display_dispatch(display) >= 0) {
    }
    return 0;
}
