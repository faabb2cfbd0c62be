/*
 * Shows a native save dialog on the GUI thread and hands the chosen path back to the thread that
 * asked. choose posts the work with run_on_main and blocks on a future; on_response fulfils the
 * promise when the user answers. It must not be called on the GUI thread, which would then wait
 * for a response that its own loop has to deliver.
 */
#include "shell/save_dialog.hpp"

#include "shell/main_queue.hpp"
#include "ui/app_manifest.hpp"

#include <gtk/gtk.h>

#include <future>
#include <memory>
#include <string>

namespace dictova::shell {

namespace {

// The statistics window, when it is open: the dialog belongs to it.
GtkWindow* stats_window() {
    GList* toplevels = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* l = toplevels; l && !found; l = l->next) {
        auto* w = GTK_WINDOW(l->data);
        const char* role = gtk_window_get_role(w);
        if (role && std::string_view(role) == ui::kStatsLabel && gtk_widget_get_visible(GTK_WIDGET(w))) found = w;
    }
    // GTK owns the windows; just the list itself is freed.
    g_list_free(toplevels);
    return found;
}

// Lives on the heap between the two threads. Once the dialog is shown, on_response owns and
// deletes it.
struct Pending {
    std::promise<std::optional<std::filesystem::path>> answer;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    std::optional<std::filesystem::path> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        // Null when the choice has no local path; the answer is then empty, as for a cancel.
        if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = name;
            g_free(name);
        }
    }
    pending->answer.set_value(std::move(chosen));
    // Gives up the reference from gtk_file_chooser_native_new, which had kept the dialog alive
    // while it was shown.
    g_object_unref(dialog);
}

}  // namespace

std::optional<std::filesystem::path> GtkSaveDialog::choose(std::string_view title, std::string_view suggested_name) {
    auto* pending = new Pending;
    auto answer = pending->answer.get_future();
    auto shown = run_on_main([pending, title = std::string(title), name = std::string(suggested_name)] {
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), stats_window(),
                                                                   GTK_FILE_CHOOSER_ACTION_SAVE, "保存", "取消");
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name.c_str());
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
    // No dialog means no response to free `pending` or answer, so waiting here would never end.
    if (!shown) {
        delete pending;
        return std::nullopt;
    }
    return answer.get();
}

}  // namespace dictova::shell
