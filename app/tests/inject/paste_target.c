/* A real GTK client for paste tests: one window with a text view. Commands on standard input,
 * one per line; answers on standard output, texts as "<byte count>\n<bytes>":
 *   text          the text view's content
 *   clear         empties the text view                      -> ok
 *   copy N\n<N bytes>  puts the bytes on CLIPBOARD (GTK owns it) -> ok
 *   clipboard     CLIPBOARD's text as GTK reads it, or "-1" when it has none
 *   active        1 when the window has keyboard focus, else 0
 *   escapes       how many Esc presses reached the window
 * On start it prints "ready <X window id>" ("ready 0" as a native Wayland window, with --wayland). */

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static GtkWidget *window;
static GtkTextBuffer *buffer;
static int escapes;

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
    } else if (strncmp(line, "copy ", 5) == 0) {
        gsize n = strtoul(line + 5, NULL, 10), got = 0;
        gchar *bytes = g_malloc(n + 1);
        while (got < n) {
            gsize r = 0;
            if (g_io_channel_read_chars(in, bytes + got, n - got, &r, NULL) != G_IO_STATUS_NORMAL) break;
            got += r;
        }
        bytes[got] = 0;
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), bytes, (gint)got);
        g_free(bytes);
        printf("ok\n");
        fflush(stdout);
    } else if (strcmp(line, "clipboard") == 0) {
        gchar *text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        answer_text(text);
        g_free(text);
    } else if (strcmp(line, "escapes") == 0) {
        printf("%d\n", escapes);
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
    return FALSE;
}

int main(int argc, char **argv) {
    gdk_set_allowed_backends(argc > 1 && strcmp(argv[1], "--wayland") == 0 ? "wayland" : "x11");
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
