/*
 * Ties a drawing area to an accessible object that exposes the pill's text to screen readers. The
 * widget class names the accessible type, so GTK creates that object when the widget's accessible
 * is asked for. Reads are pulled: the text callbacks fetch the current reading from pill_text and
 * keep no copy. Changes are pushed: pill_accessible_changed, given the old and new readings, emits
 * the signals that tell readers to look again or to speak.
 */
#include "shell/pill_accessible.hpp"

#include "shell/pill.hpp"

#include <gtk/gtk-a11y.h>

#include <algorithm>
#include <array>
#include <utility>

namespace dictova::shell {

namespace {

struct PillAccessible {
    GtkWidgetAccessible parent;
};
struct PillAccessibleClass {
    GtkWidgetAccessibleClass parent_class;
};
struct PillWidget {
    GtkDrawingArea parent;
};
struct PillWidgetClass {
    GtkDrawingAreaClass parent_class;
};

void pill_accessible_text_init(AtkTextIface* iface);

G_DEFINE_TYPE_WITH_CODE(PillAccessible, pill_accessible, GTK_TYPE_WIDGET_ACCESSIBLE,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_TEXT, pill_accessible_text_init))
G_DEFINE_TYPE(PillWidget, pill_widget, GTK_TYPE_DRAWING_AREA)

std::string reading_of(AtkText* text) {
    // A reader can hold the accessible after its widget is destroyed; GTK then gives null here and
    // the text reads as empty.
    GtkWidget* widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(text));
    return widget ? pill_text(widget) : std::string();
}

gint character_count(const std::string& s) { return static_cast<gint>(g_utf8_strlen(s.c_str(), -1)); }

gchar* get_text(AtkText* text, gint start, gint end) {
    const auto reading = reading_of(text);
    const gint count = character_count(reading);
    if (end < 0 || end > count) end = count;
    // The end is settled first because std::clamp needs its lower bound not above its upper. With
    // "正在听 0:05" (8 characters), start 4 and end -1 give "0:05".
    start = std::clamp(start, 0, end);
    // ATK offsets count characters, while the string is UTF-8 bytes, so both ends are turned into
    // pointers before copying. The caller frees the copy.
    const char* from = g_utf8_offset_to_pointer(reading.c_str(), start);
    const char* to = g_utf8_offset_to_pointer(reading.c_str(), end);
    return g_strndup(from, static_cast<gsize>(to - from));
}

gint get_character_count(AtkText* text) { return character_count(reading_of(text)); }

gunichar get_character_at_offset(AtkText* text, gint offset) {
    const auto reading = reading_of(text);
    if (offset < 0 || offset >= character_count(reading)) return 0;
    return g_utf8_get_char(g_utf8_offset_to_pointer(reading.c_str(), offset));
}

gint get_caret_offset(AtkText*) { return -1; }  // nothing to edit, no caret

void pill_accessible_text_init(AtkTextIface* iface) {
    iface->get_text = get_text;
    iface->get_character_count = get_character_count;
    iface->get_character_at_offset = get_character_at_offset;
    iface->get_caret_offset = get_caret_offset;
}

void pill_accessible_initialize(AtkObject* object, gpointer data) {
    ATK_OBJECT_CLASS(pill_accessible_parent_class)->initialize(object, data);
    atk_object_set_role(object, ATK_ROLE_STATUSBAR);
    atk_object_set_name(object, "Dictova");
}

// What a screen reader looks for in a status indicator: a polite live region.
AtkAttributeSet* pill_accessible_attributes(AtkObject* object) {
    AtkAttributeSet* set = ATK_OBJECT_CLASS(pill_accessible_parent_class)->get_attributes(object);
    constexpr std::array<std::pair<const char*, const char*>, 4> kLive{
        {{"live", "polite"}, {"container-live", "polite"}, {"atomic", "true"}, {"container-atomic", "true"}}};
    for (const auto& [name, value] : kLive) {
        // The caller frees the set with its names and values, so the literals must be duplicated.
        auto* attribute = g_new(AtkAttribute, 1);
        attribute->name = g_strdup(name);
        attribute->value = g_strdup(value);
        set = g_slist_prepend(set, attribute);
    }
    return set;
}

// Never a focus target, whatever the widget's defaults.
AtkStateSet* pill_accessible_states(AtkObject* object) {
    AtkStateSet* states = ATK_OBJECT_CLASS(pill_accessible_parent_class)->ref_state_set(object);
    atk_state_set_remove_state(states, ATK_STATE_FOCUSABLE);
    atk_state_set_remove_state(states, ATK_STATE_FOCUSED);
    return states;
}

void pill_accessible_class_init(PillAccessibleClass* klass) {
    AtkObjectClass* object = ATK_OBJECT_CLASS(klass);
    object->initialize = pill_accessible_initialize;
    object->get_attributes = pill_accessible_attributes;
    object->ref_state_set = pill_accessible_states;
}

void pill_accessible_init(PillAccessible*) {}

void pill_widget_class_init(PillWidgetClass* klass) {
    // Must happen in class setup, before an instance's accessible is created.
    gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), pill_accessible_get_type());
}

void pill_widget_init(PillWidget* self) { gtk_widget_set_can_focus(GTK_WIDGET(self), FALSE); }

}  // namespace

GtkWidget* pill_widget_new() { return GTK_WIDGET(g_object_new(pill_widget_get_type(), nullptr)); }

void pill_accessible_changed(GtkWidget* pill, const std::string& before, const std::string& after, bool announce) {
    AtkObject* object = gtk_widget_get_accessible(pill);
    if (!object || before == after) return;
    // Set on both paths, so the description follows even a silent transcript update.
    atk_object_set_description(object, after.c_str());
    if (!announce) {
        g_signal_emit_by_name(object, "visible-data-changed");
        return;
    }
    // A whole replacement: the old text goes, then the new one comes, both at offset 0 with
    // lengths in characters. The old string has to be passed in, since pill_text reports the
    // current state.
    g_signal_emit_by_name(object, "text-remove", 0, character_count(before), before.c_str());
    g_signal_emit_by_name(object, "text-insert", 0, character_count(after), after.c_str());
}

}  // namespace dictova::shell
