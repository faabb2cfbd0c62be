/* A real GTK client for paste tests: one window with a text view. Commands on standard input,
 * one per line; answers on standard output, texts as "<byte count>\n<bytes>":
 *   text          the text view's content
 *   clear         empties the text view                      -> ok
 *   copy N\n<N bytes>  puts the bytes on CLIPBOARD (GTK owns it) -> ok
 *   clipboard     CLIPBOARD's text as GTK reads it, or "-1" when it has none
 *   active        1 when the window has keyboard focus, else 0
 *   stall N       -> ok, then the main loop is blocked for N ms, as in a busy application: key
 *                 strokes wait, and the clipboard is asked for only after
 *   primary N\n<N bytes>  puts the bytes on PRIMARY -> ok
 *   get SEL TARGET  the bytes SEL (CLIPBOARD or PRIMARY) holds as TARGET, or "-1"
 *   targets       CLIPBOARD's targets, one line, separated by spaces
 *   copyrich      puts on CLIPBOARD what a rich application offers: text (all text targets),
 *                 text/html, image/png, text/uri-list and a password manager's hint -> ok
 *   copyslow MS   text, and application/x-slow whose data takes MS ms to produce -> ok
 *   copybig N     text, and application/x-big of N bytes -> ok
 *   escapes       how many Esc presses reached the window
 *   retitle N     sets the window's title N times, as a busy terminal or browser does -> ok
 * On start it prints "ready <X window id>" ("ready 0" as a native Wayland window, with --wayland).
 * With --terminal NAME it is a terminal emulator to the desktop (application id NAME) and pastes as
 * one: Ctrl+Shift+V pastes, Ctrl+V is a control character that pastes nothing. */

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static GtkWidget *window;
static GtkTextBuffer *buffer;
static int escapes;
static gboolean terminal;

/* The rich content of copyrich; the test knows the same bytes. */
static const char kRichText[] = "富文本里的文字 rich";
static const char kHtml[] = "<b>富文本</b> rich";
static const char kUris[] = "file:///tmp/a%20b.txt\r\nfile:///tmp/c.png\r\n";
static const char kHint[] = "secret";
static guint slow_ms;
static gsize big_size;

enum { INFO_TEXT, INFO_HTML, INFO_PNG, INFO_URIS, INFO_HINT, INFO_SLOW, INFO_BIG };

static void get_rich(GtkClipboard *cb, GtkSelectionData *sd, guint info, gpointer data) {
    (void)cb;
    (void)data;
    GdkAtom target = gtk_selection_data_get_target(sd);
    switch (info) {
        case INFO_TEXT: gtk_selection_data_set_text(sd, kRichText, -1); break;
        case INFO_HTML: gtk_selection_data_set(sd, target, 8, (const guchar *)kHtml, (gint)strlen(kHtml)); break;
        case INFO_URIS: gtk_selection_data_set(sd, target, 8, (const guchar *)kUris, (gint)strlen(kUris)); break;
        case INFO_HINT: gtk_selection_data_set(sd, target, 8, (const guchar *)kHint, (gint)strlen(kHint)); break;
        case INFO_PNG: {
            /* A 3x2 image, the same bytes every time. */
            GdkPixbuf *pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 3, 2);
            gdk_pixbuf_fill(pb, 0x3366ccff);
            gchar *png = NULL;
            gsize n = 0;
            gdk_pixbuf_save_to_buffer(pb, &png, &n, "png", NULL, NULL);
            gtk_selection_data_set(sd, target, 8, (const guchar *)png, (gint)n);
            g_free(png);
            g_object_unref(pb);
            break;
        }
        case INFO_SLOW:
            g_usleep((gulong)slow_ms * 1000);
            gtk_selection_data_set(sd, target, 8, (const guchar *)"late", 4);
            break;
        case INFO_BIG: {
            guchar *bytes = g_malloc(big_size);
            for (gsize i = 0; i < big_size; ++i) bytes[i] = (guchar)(i * 7);
            gtk_selection_data_set(sd, target, 8, bytes, (gint)big_size);
            g_free(bytes);
            break;
        }
    }
}

static void set_rich(const char **names, const guint *infos, int n) {
    GtkTargetList *list = gtk_target_list_new(NULL, 0);
    gtk_target_list_add_text_targets(list, INFO_TEXT);
    for (int i = 0; i < n; ++i) gtk_target_list_add(list, gdk_atom_intern(names[i], FALSE), 0, infos[i]);
    gint count = 0;
    GtkTargetEntry *entries = gtk_target_table_new_from_list(list, &count);
    gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), entries, (guint)count, get_rich, NULL, NULL);
    gtk_target_table_free(entries, count);
    gtk_target_list_unref(list);
}

static gchar *read_bytes(GIOChannel *in, gsize n) {
    gsize got = 0;
    gchar *bytes = g_malloc(n + 1);
    while (got < n) {
        gsize r = 0;
        if (g_io_channel_read_chars(in, bytes + got, n - got, &r, NULL) != G_IO_STATUS_NORMAL) break;
        got += r;
    }
    bytes[got] = 0;
    return bytes;
}

static gboolean stall(gpointer ms) {
    g_usleep((gulong)GPOINTER_TO_UINT(ms) * 1000);
    return G_SOURCE_REMOVE;
}

static void answer_text(const char *text) {
    if (!text) {
        printf("-1\n");
    } else {
        printf("%zu\n", strlen(text));
        fwrite(text, 1, strlen(text), stdout);
    }
    fflush(stdout);
}

static gboolean on_command(GIOChannel *in, GIOCondition cond, gpointer data) {
    (void)data;
    if (cond & (G_IO_HUP | G_IO_ERR)) {
        gtk_main_quit();
        return FALSE;
    }
    gchar *line = NULL;
    if (g_io_channel_read_line(in, &line, NULL, NULL, NULL) != G_IO_STATUS_NORMAL || !line) {
        gtk_main_quit();
        return FALSE;
    }
    g_strchomp(line);
    if (strcmp(line, "text") == 0) {
        GtkTextIter start, end;
        gtk_text_buffer_get_bounds(buffer, &start, &end);
        gchar *text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
        answer_text(text);
        g_free(text);
    } else if (strcmp(line, "clear") == 0) {
        gtk_text_buffer_set_text(buffer, "", 0);
        printf("ok\n");
        fflush(stdout);
    } else if (strncmp(line, "copy ", 5) == 0 || strncmp(line, "primary ", 8) == 0) {
        const gboolean primary = line[0] == 'p';
        gsize n = strtoul(line + (primary ? 8 : 5), NULL, 10);
        gchar *bytes = read_bytes(in, n);
        gtk_clipboard_set_text(gtk_clipboard_get(primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD), bytes,
                               (gint)n);
        g_free(bytes);
        printf("ok\n");
        fflush(stdout);
    } else if (strncmp(line, "get ", 4) == 0) {
        gchar **words = g_strsplit(line + 4, " ", 2);
        GtkClipboard *cb = gtk_clipboard_get(gdk_atom_intern(words[0], FALSE));
        GtkSelectionData *sd = words[1] ? gtk_clipboard_wait_for_contents(cb, gdk_atom_intern(words[1], FALSE)) : NULL;
        gint n = sd ? gtk_selection_data_get_length(sd) : -1;
        if (n < 0) {
            printf("-1\n");
        } else {
            printf("%d\n", n);
            fwrite(gtk_selection_data_get_data(sd), 1, (size_t)n, stdout);
        }
        fflush(stdout);
        if (sd) gtk_selection_data_free(sd);
        g_strfreev(words);
    } else if (strcmp(line, "targets") == 0) {
        GdkAtom *targets = NULL;
        gint n = 0;
        gtk_clipboard_wait_for_targets(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), &targets, &n);
        for (gint i = 0; i < n; ++i) {
            gchar *name = gdk_atom_name(targets[i]);
            printf("%s%s", i ? " " : "", name);
            g_free(name);
        }
        printf("\n");
        fflush(stdout);
        g_free(targets);
    } else if (strcmp(line, "copyrich") == 0) {
        const char *names[] = {"text/html", "image/png", "text/uri-list", "x-kde-passwordManagerHint"};
        const guint infos[] = {INFO_HTML, INFO_PNG, INFO_URIS, INFO_HINT};
        set_rich(names, infos, 4);
        printf("ok\n");
        fflush(stdout);
    } else if (strncmp(line, "copyslow ", 9) == 0) {
        slow_ms = (guint)strtoul(line + 9, NULL, 10);
        const char *names[] = {"application/x-slow"};
        const guint infos[] = {INFO_SLOW};
        set_rich(names, infos, 1);
        printf("ok\n");
        fflush(stdout);
    } else if (strncmp(line, "copybig ", 8) == 0) {
        big_size = strtoul(line + 8, NULL, 10);
        const char *names[] = {"application/x-big"};
        const guint infos[] = {INFO_BIG};
        set_rich(names, infos, 1);
        printf("ok\n");
        fflush(stdout);
    } else if (strcmp(line, "clipboard") == 0) {
        gchar *text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        answer_text(text);
        g_free(text);
    } else if (strcmp(line, "escapes") == 0) {
        printf("%d\n", escapes);
        fflush(stdout);
    } else if (strncmp(line, "stall ", 6) == 0) {
        printf("ok\n");
        fflush(stdout);
        g_idle_add(stall, GUINT_TO_POINTER((guint)strtoul(line + 6, NULL, 10)));
    } else if (strncmp(line, "retitle ", 8) == 0) {
        const unsigned long n = strtoul(line + 8, NULL, 10);
        for (unsigned long i = 0; i < n; i++) {
            char title[64];
            snprintf(title, sizeof title, "build progress %lu of %lu", i, n);
            gtk_window_set_title(GTK_WINDOW(window), title);
            /* Each title reaches the compositor as it would from a program doing work between them. */
            if (i % 64 == 0) gdk_display_flush(gdk_display_get_default());
        }
        gdk_display_flush(gdk_display_get_default());
        printf("ok\n");
        fflush(stdout);
    } else if (strcmp(line, "active") == 0) {
        printf("%d\n", gtk_window_is_active(GTK_WINDOW(window)) ? 1 : 0);
        fflush(stdout);
    }
    g_free(line);
    return TRUE;
}

static gboolean on_mapped(GtkWidget *w, GdkEvent *ev, gpointer data) {
    (void)ev;
    (void)data;
    GdkWindow *gw = gtk_widget_get_window(w);
    printf("ready %lu\n", GDK_IS_X11_WINDOW(gw) ? (unsigned long)gdk_x11_window_get_xid(gw) : 0UL);
    fflush(stdout);
    return FALSE;
}

static gboolean on_key(GtkWidget *w, GdkEventKey *ev, gpointer data) {
    (void)w;
    (void)data;
    if (ev->keyval == GDK_KEY_Escape) escapes++;
    const gboolean ctrl = (ev->state & GDK_CONTROL_MASK) != 0, shift = (ev->state & GDK_SHIFT_MASK) != 0;
    if (terminal && ctrl && (ev->keyval == GDK_KEY_v || ev->keyval == GDK_KEY_V)) {
        if (shift) {
            gtk_text_buffer_paste_clipboard(buffer, gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), NULL, TRUE);
        }
        return TRUE;
    }
    return FALSE;
}

int main(int argc, char **argv) {
    gdk_set_allowed_backends(argc > 1 && strcmp(argv[1], "--wayland") == 0 ? "wayland" : "x11");
    for (int i = 1; i + 1 < argc; i++) {
        if (strcmp(argv[i], "--terminal") == 0) {
            terminal = TRUE;
            g_set_prgname(argv[i + 1]);
        }
    }
    gtk_init(&argc, &argv);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 600, 400);
    GtkWidget *scroll = gtk_scrolled_window_new(NULL, NULL);
    GtkWidget *view = gtk_text_view_new();
    buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    gtk_container_add(GTK_CONTAINER(scroll), view);
    gtk_container_add(GTK_CONTAINER(window), scroll);
    g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), NULL);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(view);

    GIOChannel *in = g_io_channel_unix_new(0);
    g_io_channel_set_encoding(in, NULL, NULL);
    g_io_add_watch(in, G_IO_IN | G_IO_HUP | G_IO_ERR, on_command, NULL);
    gtk_main();
    return 0;
}
